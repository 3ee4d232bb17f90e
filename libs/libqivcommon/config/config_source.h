// Where a configuration record (Config) or the install information
// (AppSetup) reads from, as their constructors name it: a storage type, the
// files, and whether the key-table check runs. Both classes hold one and
// share its constructor forms, their error texts and the reading of the INI
// files. Not thread-safe.
#ifndef QIV_CONFIG_CONFIG_SOURCE_H
#define QIV_CONFIG_CONFIG_SOURCE_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "config/config_ini.h"
#include "config/schema.h"

namespace QivConfig {

class ConfigSource {
public:
    // The path forms require storage type 0; the four-text form requires 1 (a
    // storage nothing implements). A mismatch throws code 9 "wrong number of
    // params in constructor". Nothing is read.
    ConfigSource(int32_t storage_type, const std::string& path, bool check);
    ConfigSource(int32_t storage_type, const std::list<std::string>& paths, bool check);
    ConfigSource(int32_t storage_type, const std::string& location, const std::string& text2,
                 const std::string& text3, const std::string& text4, bool check);

    // An INI source over the files, already read (later files merged over
    // earlier ones). Throws code 9 "This type of storage in unimplemented"
    // unless the storage type is 0, and the reader's errors (code 7 for a file
    // that cannot be opened).
    std::unique_ptr<ConfigIni> read() const;
    // The key-table check of `params` against `table`, when the table is not
    // empty and the check flag is set; throws the check's ConfigError.
    void check(VRPARAM::Params& params, const KeyTable& table) const;

    int32_t storage_type() const { return storage_type_; }
    const std::list<std::string>& files() const { return files_; }
    bool check_flag() const { return check_; }

private:
    int32_t storage_type_ = 0;
    std::list<std::string> files_;
    std::string text2_, text3_, text4_;
    bool check_ = false;
};

}  // namespace QivConfig

#endif  // QIV_CONFIG_CONFIG_SOURCE_H
