// Start-up pieces of the daemon qivmonitor that main runs in order: the
// usage and version texts, the reading of the configuration with its error
// texts, the helpers that build error messages, and the test clock.
//
// The system's own texts of the start-up (banner, messages, exit codes) are
// kept here, spelled as administrators' scripts and the broker expect them.
// Single-threaded, like the daemon.
#ifndef QIV_MONITOR_MONITOR_STARTUP_H
#define QIV_MONITOR_MONITOR_STARTUP_H

#include <string>

#include "monitor/monitor_config.h"
#include "smartptr.h"

namespace monitor_text {

enum ExitCode : int {
    kExitOk = 0,
    kExitFatal = 30,
    kExitBasesNotLoaded = 50,
    kExitNoConfig = 65,
};

inline constexpr const char* kProgramName = "qivmonitor";
inline constexpr const char* kOptions = "hvc:C:";
inline constexpr const char* kPlatform = "Linux";
inline constexpr const char* kVersion = "5.7.14/RELEASE";
inline constexpr int kBuild = 22;
inline constexpr const char* kBannerFormat =
    "Velmor Anti-Virus On-Access Scanner for %s. Version %s build #%d, compiled %s, %s";
inline constexpr const char* kRightsLine1 = "Copyright (C) Velmor Lab. All rights reserved.";
inline constexpr const char* kRightsLine2 = "Anti-virus engine and bases by Velmor Lab.";

inline constexpr const char* kCannotOpenConfig = "Cannot open config file ";
inline constexpr const char* kOnlyRoot = "Only root can run qivmonitor";
inline constexpr const char* kCannotLoadSetup = "Cannot load the application setup file ";
inline constexpr const char* kConfigFile = "Config file %s";
inline constexpr const char* kNoBackupPath =
    "Warning: the cure option is set, but there is no backup path set";
inline constexpr const char* kFinished = "Qivmonitor is finished";
inline constexpr const char* kSystemError = "System error : ";
inline constexpr const char* kLibnetLine = "Libnet(): %s";
inline constexpr const char* kStdLine = "std::exception(): %s";
inline constexpr const char* kEvError = "monitor_error";
// Exceptions of the libraries that do not derive from std::exception.
inline constexpr const char* kEngineErrorLine = "Engine error #%d : %s";
inline constexpr const char* kConfigErrorLine = "Configuration error : %s";
inline constexpr const char* kUnknownError = "Unknown error";

}  // namespace monitor_text

// "%s [-options]" and the three option lines, on standard output.
void print_usage(const char* program);
// The banner line and the two notice lines, on standard output; then the
// process ends with status 0.
[[noreturn]] void print_version();
// The banner line as the log shows it.
std::string banner_line();
// The build date as "Mmm D YYYY" and the build time as "HH:MM:SS".
std::string build_date();
std::string build_time();

// Replaces `config` with a newly read MonitorConfig for `path` (released
// first, so it stays empty after a failure). Throws Monitor::Error code 5
// "Error reading config: " with the configuration error's detail.
void load_monitor_config(const std::string& path, SmartPtr<MonitorConfig>& config);
// The text after "Error reading config: " for a configuration error.
std::string config_error_detail(int code, const std::string& section, const std::string& key,
                                const std::string& text);

// The bases' trusted key: when the configuration file names a key file
// ("TrustedKeyFile" of section "path", which the monitor shares with the
// other programs), the engine trusts the key read from it; otherwise the
// built-in key. Call before the engine-manager service starts (it takes the
// key with it). Throws Monitor::Error code 5 "Cannot use trusted key file
// <path>: <reason>".
void use_trusted_key_file(const std::string& config_path);

// Append a number in decimal, or a text, to `text`; return `text`.
std::string& append_decimal(std::string& text, int number);
std::string& append_text(std::string& text, const std::string& other);

// Tests and demonstrations shorten the daemon's waits (the 5-second timer,
// the pid-file lock wait, the stop pause) with the environment variable
// QIV_MONITOR_SECOND_MS: one second of the daemon's clock then lasts that
// many milliseconds. Unset, empty or not a number from 1 to 1000: the
// system clock.
void install_test_clock();

#endif  // QIV_MONITOR_MONITOR_STARTUP_H
