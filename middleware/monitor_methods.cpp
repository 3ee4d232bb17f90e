/*
 * Converts the monitor's settings between the text held in cfg.MonitorOptions and the typed struct
 * exchanged with consoles, and runs the monitor's script. A change goes in two stages:
 * MonitorRootSet checks and stores the values and renders the new file text within the request,
 * then hands a GlobalCfgWriter to the poll loop, which writes the file and asks for the script at
 * its end. Errors of the first stage reach the caller as exceptions; script runs of the second go
 * through runMonitorScriptReporting.
 */
#include "middleware/monitor_methods.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"

namespace mw {

namespace {

constexpr int kStop = 1, kStart = 2, kRestart = 3;
constexpr const char* kSection = QivConfig::kMonitorOptionsHeader;

// Indexes into GlobalCfg::MonitorOptions.
using enum QivConfig::MonitorOption;

// The group bits in order: bit 0 archives ... bit 4 plain mail.
constexpr QivConfig::MonitorOption kGroupBits[] = {Archives, Packed, SelfExtArchives, MailBases,
                                                   MailPlain};

MyDispatcher& dispatcher() {
    return MyDispatcher::instance();
}

// Empty pieces are dropped, so "a::b:" gives a and b, and an empty text gives an empty list. After
// the last piece, from becomes size + 1, which ends the loop.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find(':', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

bool has_line_break(const std::string& text) {
    // The length 3 is given because the set holds a NUL: built from the bare literal, the string
    // would end before it and a NUL would go unnoticed.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Builds the text that split_list takes apart. An entry holding ":" would come back as two, so it
// is refused; an empty entry passes but vanishes on the way back.
std::string joined_list(const ipc::Value& list) {
    std::string out;
    for (const ipc::Value& v : list.as_array()) {
        const std::string& item = v.as_string();
        if (has_line_break(item) || item.find(':') != std::string::npos) {
            throw ipc::Exception(text::kBadMonitorListEntry);
        }
        if (!out.empty()) out += ":";
        out += item;
    }
    return out;
}

const char* yes_no(bool v) {
    return v ? "yes" : "no";
}

void run_script(int action) {
    try {
        dispatcher().runMonitorScript(action);
    } catch (const ipc::Exception&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw ipc::Exception(e.what());
    }
}

// The text of the configuration file as it is now, or the broker's own
// rendering of what it read at start-up when the file cannot be read.
std::string current_config_text(const GlobalCfg& cfg) {
    std::ifstream in(cfg.config_path, std::ios::binary);
    if (!in) return cfg.dump();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Copies the text line by line, newline included, and drops lines while inside is set. The lines
// A, [monitor.options], x, [other], B become A, the new section, [other], B. A second options
// section is dropped without a replacement, since placed is already true.
std::string renderMonitorOptions(const std::string& fileText,
                                 const std::string (&options)[GlobalCfg::kMonitorOptionCount]) {
    const std::string section = GlobalCfg::monitorOptionsSection(options);
    std::string out;
    bool inside = false;
    bool placed = false;
    std::size_t from = 0;
    while (from < fileText.size()) {
        std::size_t end = fileText.find('\n', from);
        const std::size_t next = end == std::string::npos ? fileText.size() : end + 1;
        const std::string line = fileText.substr(from, next - from);
        const std::string trimmed = trim(line);
        if (trimmed == kSection) {
            inside = true;
            if (!placed) out += section;
            placed = true;
        } else if (!trimmed.empty() && trimmed[0] == '[') {
            inside = false;
        }
        if (!inside) {
            out += line;
            if (end == std::string::npos) out += "\n";
        }
        from = next;
    }
    if (!placed) {
        // Puts a blank line before an appended section, unless nothing or a single newline
        // precedes it or the text already ends in a blank line.
        if (!out.empty() && out != "\n" && !out.ends_with("\n\n")) out += "\n";
        out += section;
    }
    return out;
}

GlobalCfgWriter::GlobalCfgWriter(const std::string& target, const std::string& content,
                                 bool restart)
    : StringToFileSaver(target, content), restart_(restart) {}

GlobalCfgWriter::~GlobalCfgWriter() {
    if (!scriptAsked_ && !restart_) dispatcher().runMonitorScriptReporting(kStop);
}

void GlobalCfgWriter::finish() {
    // Judged before the base class finishes: temp is set, nothing failed and all of content was
    // written. A restart is asked for only then.
    const bool inPlace = !temp.empty() && !failed && written >= content.size();
    try {
        StringToFileSaver::finish();
    } catch (...) {
        // Set before the rethrow because the Manager drops the error and deletes the writer, whose
        // destructor would otherwise ask for the stop again.
        scriptAsked_ = true;
        if (!restart_) dispatcher().runMonitorScriptReporting(kStop);
        throw;
    }
    scriptAsked_ = true;
    if (!restart_) {
        dispatcher().runMonitorScriptReporting(kStop);
    } else if (inPlace) {
        dispatcher().runMonitorScriptReporting(kRestart);
    }
}

void MonitorStatus::execute(const ipc::Response&, ipc::Response& answer) {
    answer.values.emplace_back(!dispatcher().monitorConnections.empty());
}

void MonitorRootStop::execute(const ipc::Response&, ipc::Response&) {
    run_script(kStop);
}

void MonitorRootStart::execute(const ipc::Response&, ipc::Response&) {
    run_script(kStart);
}

void MonitorRootGet::execute(const ipc::Response&, ipc::Response& answer) {
    const std::string(&o)[GlobalCfg::kMonitorOptionCount] = dispatcher().cfg.MonitorOptions;
    const auto list = [](const std::string& text) {
        ipc::Value::Array items;
        for (const std::string& s : split_list(text)) items.emplace_back(s);
        return ipc::Value(std::move(items));
    };
    int groups = 0;
    for (int bit = 0; bit < 5; ++bit) {
        // Bit n stands for kGroupBits[n]: with only Archives and MailPlain at "yes" the result is
        // 1 + 16 = 17.
        if (o[kGroupBits[bit]] == "yes") groups |= 1 << bit;
    }
    ipc::Value::Struct s;
    s["exclude_dirs"] = list(o[ExcludeDirs]);
    s["exclude_mask"] = list(o[ExcludeMask]);
    s["include_dirs"] = list(o[IncludeDirs]);
    s["groups"] = ipc::Value(groups);
    s["heuristic"] = ipc::Value(o[Heuristic] == "yes");
    s["cure"] = ipc::Value(o[Cure] == "yes");
    s["vcache"] = ipc::Value(o[Vcache] == "yes");
    // lexical_cast takes the whole text or throws bad_lexical_cast, so these three options must
    // hold plain integers; MonitorRootSet stores them through to_string.
    s["file_cache_size"] = ipc::Value(boost::lexical_cast<int>(o[FileCacheSize]));
    s["kernel_cache_size"] = ipc::Value(boost::lexical_cast<int>(o[KernelCacheSize]));
    s["check_files_limit"] = ipc::Value(boost::lexical_cast<int>(o[CheckFilesLimit]));
    s["hash_type"] = ipc::Value(o[HashType]);
    s["avbases_set"] = ipc::Value(o[UseAVbasesSet]);
    answer.values.emplace_back(std::move(s));
}

void MonitorRootSet::execute(const ipc::Response& request, ipc::Response&) {
    if (request.values.empty()) throw ipc::Exception(text::kEmptyRequest);
    const ipc::Value& v = request[0];
    // Every value is read and checked into a copy first.
    std::string o[GlobalCfg::kMonitorOptionCount];
    for (int i = 0; i < GlobalCfg::kMonitorOptionCount; ++i)
        o[i] = dispatcher().cfg.MonitorOptions[i];
    o[ExcludeDirs] = joined_list(v["exclude_dirs"]);
    o[ExcludeMask] = joined_list(v["exclude_mask"]);
    o[IncludeDirs] = joined_list(v["include_dirs"]);
    const int groups = v["groups"];
    // Reverses the packing of MonitorRootGet: 17 sets Archives and MailPlain to "yes" and the
    // other three to "no". Bits above the fifth are ignored.
    for (int bit = 0; bit < 5; ++bit) o[kGroupBits[bit]] = yes_no((groups >> bit) & 1);
    o[Heuristic] = yes_no(v["heuristic"]);
    o[Cure] = yes_no(v["cure"]);
    o[Vcache] = yes_no(v["vcache"]);
    o[FileCacheSize] = std::to_string(static_cast<int>(v["file_cache_size"]));
    o[KernelCacheSize] = std::to_string(static_cast<int>(v["kernel_cache_size"]));
    o[CheckFilesLimit] = std::to_string(static_cast<int>(v["check_files_limit"]));
    o[HashType] = v["hash_type"].as_string();
    o[UseAVbasesSet] = v["avbases_set"].as_string();
    if (o[HashType] != "md5" && o[HashType] != "crc32") throw ipc::Exception(text::kBadHashType);
    if (o[UseAVbasesSet] != "standard" && o[UseAVbasesSet] != "extended" &&
        o[UseAVbasesSet] != "redundant") {
        throw ipc::Exception(text::kBadBasesSet);
    }
    // Read ahead of the assignments below, so that a failure here still leaves cfg untouched.
    const bool active = v["active"];

    GlobalCfg& cfg = dispatcher().cfg;
    for (int i = 0; i < GlobalCfg::kMonitorOptionCount; ++i) cfg.MonitorOptions[i] = o[i];
    const std::string content = renderMonitorOptions(current_config_text(cfg), cfg.MonitorOptions);
    // The Manager takes ownership, also when add throws, so nothing is deleted here. active
    // becomes the writer's restart flag: true restarts the monitor, false stops it.
    Manager::instance().add(new GlobalCfgWriter(cfg.config_path, content, active));
}

void registerMonitorMethods(MyDispatcher& d) {
    d.add_method<MonitorStatus>("monitor-status", Access::AnyConsole);
    d.add_method<MonitorRootStop>("root-monitor-stop", Access::RootOnly);
    d.add_method<MonitorRootStart>("root-monitor-start", Access::RootOnly);
    d.add_method<MonitorRootGet>("root-monitor-get", Access::RootOnly);
    d.add_method<MonitorRootSet>("root-monitor-set", Access::RootOnly);
}

}  // namespace mw
