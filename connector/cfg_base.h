// The connector's configuration: the broker's socket and call time-out,
// found as every program of the suite finds its configuration (the
// install-information file, QIV_APPSETUP_PATH overriding its path, names
// the main configuration file, whose section "[network]" holds the keys).
// Read afresh each time the broker link connects. Objects are read-only
// once built; the functions are safe to call from several threads.
#pragma once

#include <string>
#include <vector>

// The main configuration file's path from section "[1046]", key
// "DEFAULTCONFIG=" of the install information; empty when the file cannot
// be opened or holds no such entry.
std::string get_config_path();

// Whether a (trimmed) configuration line opens a section.
bool is_section(const std::string& line);

class CfgBase {
public:
    struct NamedValue {
        const char* name;
        std::string* target;
    };
    // Applies key=value lines to the first NamedValue of the same key.
    struct ParseHelper {
        const NamedValue* values;
        std::size_t count;
        void operator()(const std::string& line) const;
    };

    // Reads both files. Throws std::runtime_error "Invalid installation,
    // can't find path to configuration file", "Failed to open config file"
    // or "Empty config file".
    CfgBase();

    const std::string& middleware_address() const { return middleware_address_; }
    const std::string& config_path() const { return config_path_; }
    const std::vector<std::string>& lines() const { return lines_; }
    // "MiddlewareTimeout" of "[network]" in seconds: a decimal number above
    // 0, otherwise (absent, empty, malformed) 60.
    int middleware_timeout_seconds() const;

    static void get_section(std::vector<std::string>& out, const std::string& name,
                            std::vector<std::string>& lines, bool erase);
    static void parse_vals(const std::vector<std::string>& lines, const NamedValue* values,
                           std::size_t count);

private:
    void parse_network(const std::vector<std::string>& lines);

    std::string middleware_address_;
    std::string config_path_;
    std::vector<std::string> lines_;
    std::string middleware_timeout_;
};
