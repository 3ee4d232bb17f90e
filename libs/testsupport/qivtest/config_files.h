// Test support: configuration files and the install information, written the
// way the programs read them. Not for product code.
#ifndef QIV_TESTSUPPORT_CONFIG_FILES_H
#define QIV_TESTSUPPORT_CONFIG_FILES_H

#include <map>
#include <string>

namespace qivtest {

// The sections of an INI file and their keys (both in name order).
using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// "[section]\nkey=value\n..." for every section and key.
std::string ini_text(const IniSections& sections);
// The sections and keys of INI text: "[name]" lines open a section,
// "key=value" lines fill it (the text after the first '=' taken as is), other
// lines are passed over. A key given twice keeps its last value.
IniSections parse_ini(const std::string& text);
// Writes ini_text(sections) to `path`; throws std::runtime_error on failure.
void write_ini(const std::string& path, const IniSections& sections);

// Writes install information at `path` that names `main_config` as this
// product's main configuration (section "1046", key "DEFAULTCONFIG"), with
// the key "ID=1046" by which the updater finds the entry (the other
// programs pass over it). The programs read it from the path in the
// environment variable QIV_APPSETUP_PATH.
void write_app_setup(const std::string& path, const std::string& main_config);

}  // namespace qivtest

#endif
