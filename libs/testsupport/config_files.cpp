/*
 * Turns nested section and key maps into INI text and back, and hands finished text to write_text,
 * which throws when a file cannot be written.
 */
#include "qivtest/config_files.h"

#include <sstream>

#include "qivtest/temp_dir.h"

namespace qivtest {

std::string ini_text(const IniSections& sections) {
    std::string text;
    for (const auto& [section, keys] : sections) {
        text += "[" + section + "]\n";
        for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
    }
    return text;
}

IniSections parse_ini(const std::string& text) {
    IniSections sections;
    std::map<std::string, std::string>* current = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // The section exists from its header on, even with no keys; a repeated header goes on
            // filling the same map.
            current = &sections[line.substr(1, line.size() - 2)];
            continue;
        }
        const auto eq = line.find('=');
        // Lines before the first header and lines with an empty key are dropped; "a=b=c" gives key
        // "a" and value "b=c".
        if (current && eq != std::string::npos && eq > 0)
            (*current)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return sections;
}

void write_ini(const std::string& path, const IniSections& sections) {
    write_text(path, ini_text(sections));
}

void write_app_setup(const std::string& path, const std::string& main_config) {
    write_text(path, "[1046]\nID=1046\nDEFAULTCONFIG=" + main_config + "\n");
}

}  // namespace qivtest
