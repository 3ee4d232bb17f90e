/*
 * Finds the main configuration file, loads it as a list of trimmed lines and turns its sections
 * into settings. The base constructor must run first: it fills `lines`, from which the GlobalCfg
 * constructor then picks its sections and converts the numbers. Program paths go straight into
 * process-wide strings, the other values into members. dump() rebuilds the text from the same
 * `lines`, so whatever is taken out of them has to be written back there.
 */
#include "middleware/global_cfg.h"

#include <boost/lexical_cast.hpp>
#include <fstream>
#include <iterator>
#include <locale>
#include <stdexcept>

#include "config/app_setup.h"
#include "middleware/texts.h"

namespace mw {

std::string ScannerExe;
std::string RenewixExe;
std::string AVBasesTestPath;
std::string MonitorInitdScript;
std::string DirToStoreFiles = text::kDefaultStoreDir;

namespace {

// With a start position of 0, rfind can match at index 0 alone, so this is a prefix test that does
// not search the rest of the string.
bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

// Narrows the range [b, e) from both ends. For "  a b " b stops at 2 and e at 5, giving "a b";
// text of nothing but white space ends with b == e and gives an empty string.
std::string trim(const std::string& text) {
    const std::locale loc;
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && std::isspace(text[b], loc)) ++b;
    while (e > b && std::isspace(text[e - 1], loc)) --e;
    return text.substr(b, e - b);
}

std::string get_config_path() {
    std::ifstream in(QivConfig::appsetup_path());
    if (!in) return "";
    const std::string section = "[" + std::string(QivConfig::kProductId) + "]";
    // The "=" is part of the prefix, so neither a longer key that begins with the same word nor a
    // key with a space before its "=" matches.
    const std::string key = std::string(QivConfig::kDefaultConfigKeyAsWritten) + "=";
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // The next header ends the search, so the same key in another product's section is not
        // taken by mistake.
        if (inside && starts_with(line, "[")) return "";
        if (line == section) {
            inside = true;
        } else if (inside && starts_with(line, key.c_str())) {
            return line.substr(line.rfind('=') + 1);
        }
    }
    return "";
}

CfgBase::CfgBase() {
    config_path = get_config_path();
    if (config_path.empty()) throw std::runtime_error(text::kNoConfigPath);
    std::ifstream in(config_path);
    if (!in) throw std::runtime_error(text::kConfigOpen);
    std::string line;
    // Tells a file without a single line from one with blank lines: a file holding just a newline
    // yields one empty line and passes.
    bool any = false;
    while (std::getline(in, line)) {
        any = true;
        lines.push_back(trim(line));
    }
    if (!any) throw std::runtime_error(text::kConfigEmpty);
    std::list<std::string> network;
    // Read without removal, so the section stays in `lines` and dump() writes it back.
    get_section(network, "[network]", false);
    parse_network(network);
}

CfgBase::~CfgBase() = default;

// A missing header leaves `out` as it was, so callers see an empty list and their defaults stand.
// For the lines "[a]", "x=1", "", "[b]" and header "[a]", `out` gets "x=1" and the blank line;
// with `remove`, "[b]" alone remains. The copy has to come before the erase, which invalidates the
// iterators of the section.
void CfgBase::get_section(std::list<std::string>& out, const std::string& header, bool remove) {
    auto first = lines.begin();
    while (first != lines.end() && *first != header) ++first;
    if (first == lines.end()) return;
    auto end = std::next(first);
    while (end != lines.end() && !(!end->empty() && (*end)[0] == '[')) ++end;
    out.insert(out.end(), std::next(first), end);
    if (remove) lines.erase(first, end);
}

// Values are stored through the table's pointers, so a key that does not occur leaves its target
// untouched; that is how defaults survive. `count` must not exceed the number of entries in
// `table`.
void CfgBase::parse_vals(const std::list<std::string>& section, const NamedValue* table,
                         int count) {
    for (const std::string& line : section) {
        const std::size_t eq = line.find('=');
        // Without this test eq + 1 would wrap round to 0, and a line without "=" would serve whole
        // as both key and value.
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        for (int i = 0; i < count; ++i) {
            if (key == table[i].name) {
                *table[i].value = trim(line.substr(eq + 1));
                break;
            }
        }
    }
}

void CfgBase::parse_network(const std::list<std::string>& section) {
    const NamedValue table[] = {{"MiddlewareAddress", &MiddlewareAddress}};
    parse_vals(section, table, 1);
}

GlobalCfg::GlobalCfg() {
    std::list<std::string> monitor, path, updater, options;
    // This section alone is taken out of `lines`: dump() writes it anew from MonitorOptions and
    // would otherwise put it into the file twice.
    get_section(monitor, QivConfig::kMonitorOptionsHeader, true);
    get_section(path, "[path]", false);
    get_section(updater, "[updater.path]", false);
    get_section(options, "[middleware.options]", false);

    const NamedValue path_keys[] = {{"BasesPath", &BasesPath},
                                    {"VcacheDbFile", &VcacheDbFile},
                                    {"TrustedKeyFile", &TrustedKeyFile}};
    parse_vals(path, path_keys, 3);

    // The monitor finds these keys whatever their case; so does the broker.
    for (const std::string& line : monitor) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int option = QivConfig::find_monitor_option(trim(line.substr(0, eq)));
        // The index found is also the position in kMonitorOptionKeys by which
        // monitorOptionsSection() pairs keys with values, so both must keep one order. A line with
        // an unknown key is skipped, and dump() does not bring it back.
        if (option >= 0) MonitorOptions[option] = trim(line.substr(eq + 1));
    }

    const NamedValue updater_keys[] = {{"AVBasesTestPath", &AVBasesTestPath},
                                       {"BackUpPath", &BackUpPath}};
    parse_vals(updater, updater_keys, 2);

    // Numbers are first read as text. Each limit's text starts as its member's default, so a
    // missing key converts back to the same number and needs no separate case.
    std::string level = "0";
    std::string queue_limit = std::to_string(ConsoleQueueLimit);
    std::string task_limit = std::to_string(TasksPerUserLimit);
    std::string sched_limit = std::to_string(SchedEntriesPerUserLimit);
    std::string user_scanners = std::to_string(ScannersPerUserLimit);
    std::string all_scanners = std::to_string(ScannersLimit);
    std::string output_limit = std::to_string(PeerOutputLimit);
    const NamedValue option_keys[] = {{"ScannerExe", &ScannerExe},
                                      {"RenewixExe", &RenewixExe},
                                      {"MonitorInitdScript", &MonitorInitdScript},
                                      {"DirToStoreFiles", &DirToStoreFiles},
                                      {"ReportsDir", &ReportsDir},
                                      {"ReportLevel", &level},
                                      {"ConsoleQueueLimit", &queue_limit},
                                      {"TasksPerUserLimit", &task_limit},
                                      {"SchedEntriesPerUserLimit", &sched_limit},
                                      {"ScannersPerUserLimit", &user_scanners},
                                      {"ScannersLimit", &all_scanners},
                                      {"PeerOutputLimit", &output_limit}};
    parse_vals(options, option_keys, static_cast<int>(std::size(option_keys)));

    ReportLevel = boost::lexical_cast<int>(level);
    if (ReportLevel < 0 || ReportLevel > 9) throw std::runtime_error(text::kReportLevelRange);
    // The entries hold references, so the loop below writes the checked number straight into the
    // member.
    const struct {
        const char* key;
        const std::string& text;
        int& value;
    } limits[] = {{"ConsoleQueueLimit", queue_limit, ConsoleQueueLimit},
                  {"TasksPerUserLimit", task_limit, TasksPerUserLimit},
                  {"SchedEntriesPerUserLimit", sched_limit, SchedEntriesPerUserLimit},
                  {"ScannersPerUserLimit", user_scanners, ScannersPerUserLimit},
                  {"ScannersLimit", all_scanners, ScannersLimit},
                  {"PeerOutputLimit", output_limit, PeerOutputLimit}};
    for (const auto& l : limits) {
        int v = 0;
        // try_lexical_convert reports failure by its result instead of throwing, so every bad
        // limit gets the message that names its key. "4k", an empty value and a number too large
        // for int fail to convert; "0" converts but is below 1.
        if (!boost::conversion::try_lexical_convert(l.text, v) || v < 1) {
            throw std::runtime_error(std::string(l.key) +
                                     " must be a whole number of at least 1 in section "
                                     "[middleware.options]");
        }
        l.value = v;
    }
}

std::string GlobalCfg::dump() const {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    // Puts one blank line before the section that follows, unless the text already ends with one.
    // If the last line is "a=1" the blank line is added; if it is empty, nothing is.
    if (!lines.empty() && !lines.back().empty()) out += "\n";
    out += monitorOptionsSection(MonitorOptions);
    out += "\n";
    return out;
}

// Takes the array by reference with its size in the type, so an array of another length does not
// compile.
std::string GlobalCfg::monitorOptionsSection(const std::string (&options)[kMonitorOptionCount]) {
    std::string out = std::string(QivConfig::kMonitorOptionsHeader) + "\n";
    for (int i = 0; i < kMonitorOptionCount; ++i) {
        out += std::string(QivConfig::kMonitorOptionKeys[static_cast<std::size_t>(i)]) + "=" +
               options[i] + "\n";
    }
    return out;
}

}  // namespace mw
