// Where the monitor finds its kernel module: the device, the module's proc
// file, the kernel's module list and the command that loads the module.
// Each has a compiled-in default and an environment variable that replaces
// it (tests and demonstrations run against the stand-in qivmon-sim):
//
//   QIV_MONITOR_DEVICE       "/dev/qivmonitor"
//   QIV_PROC_QIVMONITOR      "/proc/qivmonitor"
//   QIV_PROC_MODULES         "/proc/modules"
//   QIV_MODULE_LOAD_COMMAND  "/sbin/modprobe qivmon" (a program path and its
//                            arguments separated by blanks; never a shell)
//
// An empty variable counts as unset. Read on every call; thread-safe as far
// as getenv is.
#ifndef QIV_MONITOR_MODULE_SETTINGS_H
#define QIV_MONITOR_MODULE_SETTINGS_H

#include <string>

namespace qivmod {

inline constexpr char kProcFile[] = "/proc/qivmonitor";
inline constexpr char kProcFileEnv[] = "QIV_PROC_QIVMONITOR";
inline constexpr char kModulesFile[] = "/proc/modules";
inline constexpr char kModulesFileEnv[] = "QIV_PROC_MODULES";
inline constexpr char kLoadCommand[] = "/sbin/modprobe qivmon";
inline constexpr char kLoadCommandEnv[] = "QIV_MODULE_LOAD_COMMAND";

std::string device_path();
// Whether QIV_MONITOR_DEVICE replaces the default device: the session then
// uses the file as it finds it and never re-creates a device node.
bool device_path_overridden();
std::string proc_file_path();
std::string modules_file_path();
std::string load_command();

}  // namespace qivmod

#endif  // QIV_MONITOR_MODULE_SETTINGS_H
