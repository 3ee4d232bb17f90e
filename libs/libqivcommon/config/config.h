// The configuration record of a program: one member per key that the
// program reads from its configuration files, plus the machinery that loads
// and checks them. Each program derives its own record (MonitorConfig,
// ScannerConfig) and, in its constructor, binds every key of its table to a
// member with the key's kind, default and mandatory flag:
//
//   class ScannerConfig : public QivConfig::Config {
//   public:
//       explicit ScannerConfig(const std::list<std::string>& files)
//           : Config(0, files, true) {
//           bind_bool("scanner.options", "cure", true, "no", cure);
//           bind_enum("scanner.options", "useavbasesset", false,
//                     {{"standard", 0}, {"extended", 1}}, "standard", bases_set);
//       }
//       bool cure = false;
//       int32_t bases_set = 0;
//   };
//   ScannerConfig c(files); c.load();   // throws QivConfig::ConfigError
//
// load() reads the files (later files merged over earlier ones), runs the
// key-table check when the check flag is set, then reads every bound key in
// binding order with its default. Sections are matched by their lower-case
// names. A record that reads its keys by hand uses the protected steps
// (open_source, allow_key, check, section_iter, release_source) instead.
//
// Records are not copyable (bindings point into the object). Not
// thread-safe.
#ifndef QIV_CONFIG_CONFIG_H
#define QIV_CONFIG_CONFIG_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_error.h"
#include "config/config_ini.h"
#include "config/config_source.h"
#include "config/params.h"
#include "config/params_iter.h"
#include "config/schema.h"

namespace QivConfig {

class Config {
public:
    // ConfigSource's three forms, as AppSetup's: (0, path, check), (0, paths,
    // check), (1, location, text2, text3, text4, check). A storage type that
    // does not fit the form throws code 9 "wrong number of params in
    // constructor".
    Config(int32_t storage_type, const std::string& path, bool check);
    Config(int32_t storage_type, const std::list<std::string>& paths, bool check);
    Config(int32_t storage_type, const std::string& location, const std::string& text2,
           const std::string& text3, const std::string& text4, bool check);
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Fills every bound member. Throws ConfigError: code 9 "This type of
    // storage in unimplemented" (storage type 1, nothing read); code 7 for a
    // file that cannot be opened; with the check flag, codes 0, 1 and 2 of
    // the key-table check (sections in name order, first violation); then
    // code 2 of a typed read for a value of the wrong form. The first failure
    // ends the load; members already read keep their new values.
    void load();

    int32_t storage_type() const { return source_.storage_type(); }
    const std::list<std::string>& files() const { return source_.files(); }
    bool check_flag() const { return source_.check_flag(); }
    const KeyTable& param_table() const { return param_table_; }

protected:
    // Binding of one key to a member. The key enters the key table of its
    // section (with the mandatory flag) in binding order; load() reads it
    // with the default (never null: the mandatory flag acts only through the
    // check) and index 0.
    void bind_string(const char* section, const char* key, bool mandatory, const char* def,
                     std::string& member);
    void bind_action(const char* section, const char* key, bool mandatory, const char* def,
                     VRPARAM::Action& member);
    void bind_bool(const char* section, const char* key, bool mandatory, const char* def,
                   bool& member);
    void bind_int(const char* section, const char* key, bool mandatory, const char* def,
                  int32_t& member);
    void bind_unsigned(const char* section, const char* key, bool mandatory, const char* def,
                       uint32_t& member);
    void bind_double(const char* section, const char* key, bool mandatory, const char* def,
                     double& member);
    void bind_enum(const char* section, const char* key, bool mandatory, VRPARAM::EnumMap table,
                   const char* def, int32_t& member);
    void bind_list(const char* section, const char* key, bool mandatory, const char* def,
                   std::vector<std::string>& member);
    void bind_directory(const char* section, const char* key, bool mandatory, const char* def,
                        std::string& member);
    // A key the check accepts although the record does not read it.
    void allow_key(const std::string& section, const std::string& key, bool mandatory = false);
    // Every key the files hold in `section` is accepted by the check (a
    // section shared with other programs, whose keys this one does not know).
    // Reads the files; throws ConfigError as load() does for a file that
    // cannot be read.
    void allow_present_keys(const std::string& section);

    // The steps of load(), for records that read by hand.
    // Throws code 9 unless the storage type is 0; creates and reads the INI
    // source over the file list and takes its tree.
    void open_source();
    // The key-table check of all table sections, when the table is not empty
    // and the check flag is set.
    void check();
    // A section of the tree by its exact name (an absent one is added empty),
    // and a cursor on it whose `section` is that name.
    VRPARAM::Params& find_section(const std::string& name);
    VRPARAM::ParamsIter section_iter(const std::string& name);
    // Drops the INI source and its tree.
    void release_source();

    VRPARAM::Params* params_ = nullptr;  // the tree of ini_ while loading
    std::unique_ptr<ConfigIni> ini_;
    KeyTable param_table_;

private:
    struct Binding {
        std::string section;
        std::string key;
        std::string def;
        std::function<void(VRPARAM::ParamsIter&, const char* key, const char* def)> read;
    };
    void bind(const char* section, const char* key, bool mandatory, const char* def,
              std::function<void(VRPARAM::ParamsIter&, const char*, const char*)> read);

    ConfigSource source_;
    std::vector<Binding> bindings_;
};

}  // namespace QivConfig

#endif  // QIV_CONFIG_CONFIG_H
