/*
 * Locates the product's configuration file through the setup file, loads it as trimmed lines and
 * extracts the broker connection settings. The constructor drives everything in order: path,
 * lines, network section, then key matching that writes into the members. It throws when the path,
 * the file or its content is missing, while absent settings are tolerated. The timeout stays text
 * until it is asked for, and unusable text then falls back to a default.
 */
#include "cfg_base.h"

#include <fstream>
#include <stdexcept>

#include "config/app_setup.h"

namespace {

const char* const kProductSection = "[1046]";
// Includes the "=" because it is compared as a prefix; a line with a space before the "=" does not
// match.
const char* const kDefaultConfigKey = "DEFAULTCONFIG=";
const char* const kNetworkSection = "[network]";
const char* const kMiddlewareAddress = "MiddlewareAddress";
const char* const kMiddlewareTimeout = "MiddlewareTimeout";
constexpr int kDefaultTimeoutSeconds = 60;

// Strips both ends only: " a b\r" has b = 1 and e = 3, giving "a b". The early return matters,
// since substr would throw on npos.
std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    const std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

// Returns an empty string for an unreadable file, a missing section or a missing key alike.
std::string get_config_path() {
    std::ifstream in(QivConfig::appsetup_path());
    if (!in) return {};
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // Tested before the section name, so any header after the product's own ends the search,
        // even a repeated one.
        if (!line.empty() && line[0] == '[' && inside) break;
        if (line == kProductSection) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        const std::size_t key_len = std::char_traits<char>::length(kDefaultConfigKey);
        // Everything after the key, as the other programs read it: a path
        // may hold "=" itself.
        if (line.compare(0, key_len, kDefaultConfigKey) == 0) return line.substr(key_len);
    }
    return {};
}

bool is_section(const std::string& line) {
    return !line.empty() && line[0] == '[';
}

// Splits at the first "=", so "A = b=c" gives key "A" and value "b=c". Unlisted keys are ignored,
// and a repeated key overwrites the earlier value.
void CfgBase::ParseHelper::operator()(const std::string& line) const {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string key = trim(line.substr(0, eq));
    for (std::size_t i = 0; i < count; ++i) {
        if (key == values[i].name) {
            *values[i].target = trim(line.substr(eq + 1));
            return;
        }
    }
}

CfgBase::CfgBase() {
    config_path_ = get_config_path();
    if (config_path_.empty()) {
        throw std::runtime_error("Invalid installation, can't find path to configuration file");
    }
    std::ifstream in(config_path_);
    if (!in) throw std::runtime_error("Failed to open config file");
    std::string line;
    // Records that a line was read, so a file of blank lines does not count as empty.
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        lines_.push_back(trim(line));
    }
    if (!any) throw std::runtime_error("Empty config file");
    std::vector<std::string> network;
    get_section(network, kNetworkSection, lines_, false);
    parse_network(network);
}

// Copies the first matching section, header included, up to the next header. From "[a]", "x=1",
// "[b]" the name "[a]" yields the first two lines. Without a match, out is left unchanged.
void CfgBase::get_section(std::vector<std::string>& out, const std::string& name,
                          std::vector<std::string>& lines, bool erase) {
    auto begin = lines.begin();
    while (begin != lines.end() && *begin != name) ++begin;
    if (begin == lines.end()) return;
    auto end = begin + 1;
    while (end != lines.end() && !is_section(*end)) ++end;
    out.assign(begin, end);
    if (erase) lines.erase(begin, end);
}

void CfgBase::parse_vals(const std::vector<std::string>& lines, const NamedValue* values,
                         std::size_t count) {
    const ParseHelper helper{values, count};
    for (const std::string& l : lines) helper(l);
}

void CfgBase::parse_network(const std::vector<std::string>& lines) {
    const NamedValue values[] = {{kMiddlewareAddress, &middleware_address_},
                                 {kMiddlewareTimeout, &middleware_timeout_}};
    // The count must equal the number of entries in values.
    parse_vals(lines, values, 2);
}

int CfgBase::middleware_timeout_seconds() const {
    const std::string& t = middleware_timeout_;
    // Nine digits at most always fit an int, so stoi cannot throw. "-5" and "1234567890" give 60,
    // as does "0" below.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) {
        return kDefaultTimeoutSeconds;
    }
    const int n = std::stoi(t);
    return n > 0 ? n : kDefaultTimeoutSeconds;
}
