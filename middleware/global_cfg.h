// The broker's configuration: its own small reader of the main configuration
// file (found through the install information), the values the broker needs,
// and the text of the file as the broker writes it back.
//
// The reader is deliberately simple: lines are trimmed, section headers and
// keys are compared exactly (but the keys of "[monitor.options]", which are
// found whatever their case, as the monitor finds them), a value is the
// trimmed text after the first "=", quotes stay part of the value, a later
// occurrence of a key wins, and there is no comment syntax (a line starting
// with "#" simply names no key).
//
// Single-threaded, like the whole broker. The process-wide program paths are
// plain strings, readable before the dispatcher exists.
#pragma once

#include <list>
#include <string>

#include "config/monitor_options.h"

namespace mw {

// Process-wide values filled by every GlobalCfg reading (and kept when their
// key is missing). DirToStoreFiles starts as "/var/opt/velmor/".
extern std::string ScannerExe;
extern std::string RenewixExe;
extern std::string AVBasesTestPath;
extern std::string MonitorInitdScript;
extern std::string DirToStoreFiles;

// Removes leading and trailing characters that the default C++ locale
// classifies as white space.
std::string trim(const std::string& text);

// The main configuration file named in this product's section ("[1046]",
// line "DEFAULTCONFIG=...") of the install-information file (the file named
// by QIV_APPSETUP_PATH, else the compiled-in default); empty when the file,
// the section or the line is missing. The path, the product's id and the key
// are those of config/app_setup.h; the lines are read by the broker's own
// rules: exact case, the first matching line, the text after its last "=".
std::string get_config_path();

class CfgBase {
public:
    struct NamedValue {
        const char* name;
        std::string* value;
    };

    // Loads the configuration file named by get_config_path(). Throws
    // std::runtime_error "Invalid installation, can't find path to
    // configuration file", "Failed to open config file" or "Empty config
    // file".
    CfgBase();
    virtual ~CfgBase();

    // Appends the lines after the first line equal to `header` up to the next
    // non-empty line starting with "[" to `out`; with `remove`, takes the
    // header and those lines out of the loaded lines. Later sections of the
    // same header are never read.
    void get_section(std::list<std::string>& out, const std::string& header, bool remove);
    // For every "key = value" line, in order, stores the value into the first
    // entry whose name equals the key; other lines and keys are ignored.
    static void parse_vals(const std::list<std::string>& section, const NamedValue* table,
                           int count);
    void parse_network(const std::list<std::string>& section);

    std::string MiddlewareAddress;
    std::string config_path;
    std::list<std::string> lines;
};

class GlobalCfg : public CfgBase {
public:
    // The keys of "[monitor.options]" (config/monitor_options.h), in the
    // order of MonitorOptions.
    static constexpr int kMonitorOptionCount = QivConfig::kMonitorOptionCount;

    // Reads every key the broker needs. Throws what CfgBase throws,
    // boost::bad_lexical_cast for a ReportLevel that is not a whole decimal
    // integer, and std::runtime_error "LogsLevel must integer greater or
    // equal to 0 and less or equal to 9 in section [middleware.options]", and
    // std::runtime_error "<key> must be a whole number of at least 1 in
    // section [middleware.options]" for a bad limit.
    GlobalCfg();

    // The configuration file's text with the current MonitorOptions: every
    // other line as read, then the "[monitor.options]" section with the 16
    // keys.
    std::string dump() const;

    // The "[monitor.options]" header line and one "Key=value" line per key,
    // in the table's order and spelling, each ending with "\n".
    static std::string monitorOptionsSection(const std::string (&options)[kMonitorOptionCount]);

    std::string BasesPath;
    std::string VcacheDbFile;
    std::string ReportsDir;
    int ReportLevel = 0;
    std::string MonitorOptions[kMonitorOptionCount];
    std::string BackUpPath;
    // Settings of [middleware.options]: the messages a console may leave
    // unread before it is disconnected ("ConsoleQueueLimit", default 10000)
    // and the on-demand tasks one user may hold ("TasksPerUserLimit",
    // default 1000). Each must be a whole number of at least 1.
    int ConsoleQueueLimit = 10000;
    int TasksPerUserLimit = 1000;
    // The schedule entries one user may hold ("SchedEntriesPerUserLimit",
    // default 1000; a whole number of at least 1).
    int SchedEntriesPerUserLimit = 1000;
    // Scanners running at once ("ScannersPerUserLimit", default 4, and
    // "ScannersLimit", default 16); each a whole number of at least 1.
    int ScannersPerUserLimit = 4;
    int ScannersLimit = 16;
    // Bytes of answers and events a peer may leave unread ("PeerOutputLimit",
    // default 4 MiB; a whole number of at least 1). Above it the broker reads
    // nothing more from that peer; a peer that stays above it is disconnected.
    int PeerOutputLimit = 4 * 1024 * 1024;
    // [path] "TrustedKeyFile": the key the bases are signed with, handed on
    // to the scanners the broker starts; empty when not set.
    std::string TrustedKeyFile;
};

}  // namespace mw
