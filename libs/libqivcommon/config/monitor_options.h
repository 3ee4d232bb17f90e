// The keys of the section "[monitor.options]" of the main configuration file,
// the on-access monitor's scan settings. The monitor reads them
// (MonitorConfig); the broker reads them with its own reader and writes the
// section again when a console changes them ("root-monitor-set"). This table
// is the one list of them, in the order the broker keeps and writes them.
//
// Case rule: a key is written as spelled in the table and names its option
// whatever the case of its letters, in both readers: the INI reader's rule
// for names (lower_name, config_ini.h), which the broker's reader applies
// through find_monitor_option.
//
// Plain data and pure functions; safe from any thread.
#ifndef QIV_CONFIG_MONITOR_OPTIONS_H
#define QIV_CONFIG_MONITOR_OPTIONS_H

#include <array>
#include <string>
#include <string_view>

namespace QivConfig {

// The section as the INI reader names it, and its header line as written.
inline constexpr const char* kMonitorOptionsSection = "monitor.options";
inline constexpr const char* kMonitorOptionsHeader = "[monitor.options]";

// The options, as indexes into kMonitorOptionKeys.
enum MonitorOption : int {
    ExcludeDirs,
    ExcludeMask,
    IncludeDirs,
    Packed,
    Archives,
    SelfExtArchives,
    MailBases,
    MailPlain,
    Heuristic,
    Cure,
    Vcache,
    FileCacheSize,
    KernelCacheSize,
    CheckFilesLimit,
    HashType,
    UseAVbasesSet,
};
inline constexpr int kMonitorOptionCount = UseAVbasesSet + 1;

inline constexpr std::array<const char*, kMonitorOptionCount> kMonitorOptionKeys = {
    "ExcludeDirs",     "ExcludeMask",   "IncludeDirs",     "Packed",          "Archives",
    "SelfExtArchives", "MailBases",     "MailPlain",       "Heuristic",       "Cure",
    "Vcache",          "FileCacheSize", "KernelCacheSize", "CheckFilesLimit", "HashType",
    "UseAVbasesSet"};

// The key of `option` as the INI reader stores it (lower case): the name a
// configuration record binds.
std::string monitor_option_read_key(MonitorOption option);

// The option that `key` names, whatever its case; -1 when it names none.
int find_monitor_option(std::string_view key);

}  // namespace QivConfig

#endif  // QIV_CONFIG_MONITOR_OPTIONS_H
