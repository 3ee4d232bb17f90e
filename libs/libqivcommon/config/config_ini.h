// The INI reader: turns one INI file, or several read in order, into one
// parameter tree. It checks no schema and knows no key.
//
// File syntax: "[section]" lines (a name with ":" is a path, "a:b" being
// section b inside section a), "key=value" lines, lines whose first byte is
// "#" or ";" are comments. Names are trimmed of " \r\n\t" and lower-cased;
// values are trimmed and every double quote in them is dropped. Lines that
// fit no rule are skipped (so is a section path deeper than 64 levels). A
// key given more than once in a section becomes an array of its texts in
// file order. Lines of any length are read whole.
//
// Shape of the tree: the root holds one nested section per section (the keys
// before the first section line go to the section named ""); a section holds
// a text per key, or an array of texts for a repeated key.
//
// Several files: the first is read into the tree, each later one into a
// fresh tree merged in (later files win key by key; sections merge; a key
// repeated in a later file replaces the earlier value whole).
//
// Not thread-safe; one reader serves one thread.
#ifndef QIV_CONFIG_CONFIG_INI_H
#define QIV_CONFIG_CONFIG_INI_H

#include <cstdio>
#include <list>
#include <string>

#include "config/config_error.h"
#include "config/params.h"

namespace QivConfig {

// Abstract configuration source.
class Config_Base {
public:
    virtual ~Config_Base() = default;
    // Reads the source into its tree; failures are thrown.
    virtual void read() = 0;
    // The source's tree (borrowed; valid while the source lives; callers may
    // change it in place).
    virtual VRPARAM::Params* params() = 0;
};

class ConfigIni : public Config_Base {
public:
    // A reader of one file, or of several in the given order. Neither touches
    // the file system.
    explicit ConfigIni(const std::string& path);
    explicit ConfigIni(const std::list<std::string>& paths);
    ~ConfigIni() override;
    ConfigIni(const ConfigIni&) = delete;
    ConfigIni& operator=(const ConfigIni&) = delete;

    // Reads every file into the tree (which is not cleared first: a second
    // call turns every key into an array holding its values twice). Throws
    // ConfigError code 7 "Cannot open <path>" for a file that cannot be
    // opened (the tree keeps what earlier files gave); code 2 "bad value type
    // in array" for a key whose name is taken by a nested section; and
    // VRPARAM::Error code 3 for a section whose name is taken by a key (both
    // possible only with "a:b" section paths).
    void read() override;
    VRPARAM::Params* params() override { return &tree; }

    const std::list<std::string>& file_paths() const { return paths; }

private:
    void parse_file(const std::string& path, VRPARAM::Params& target);
    void parse_line(const std::string& line, std::string& section, VRPARAM::Params& target);
    static void store(const std::string& section_path, const std::string& key,
                      const std::string& value, VRPARAM::Params& target);
    static VRPARAM::Params* find_section(VRPARAM::Params& map, const std::string& name);
    static VRPARAM::Params* add_section(VRPARAM::Params& map, const std::string& name);
    void close_file();

    VRPARAM::Params tree;
    std::list<std::string> paths;
    std::FILE* file =
        nullptr;  // open only inside parse_file; closed by the destructor after a throw
};

// Removes leading and trailing bytes of " \r\n\t" (other white space stays).
std::string trim_blanks(const std::string& text);

// The case rule of section and key names: ASCII capitals become small
// letters, every other byte stays. Two names are the same when their
// lowered forms are equal.
std::string lower_name(std::string name);

}  // namespace QivConfig

#endif  // QIV_CONFIG_CONFIG_INI_H
