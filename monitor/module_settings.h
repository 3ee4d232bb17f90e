// Where the monitor finds its kernel module: the device, the module's proc
// file, the kernel's module list and the command that loads the module, as
// the process's daemon settings (config/daemon_settings.h) give them:
//
//   device       QIV_MONITOR_DEVICE   "/dev/qivmonitor"
//   proc file    QIV_PROC_QIVMONITOR  "/proc/qivmonitor"
//   module list  QIV_PROC_MODULES     "/proc/modules"
//   load command the build's QIV_MODULE_LOAD_COMMAND, "/sbin/modprobe qivmon"
//                (a program path and its arguments separated by blanks;
//                never a shell, never from the environment)
#ifndef QIV_MONITOR_MODULE_SETTINGS_H
#define QIV_MONITOR_MODULE_SETTINGS_H

#include <string>

#include "config/daemon_settings.h"

namespace qivmod {

inline constexpr const char* kProcFileEnv = QivConfig::kProcFileVariable;
inline constexpr const char* kModulesFileEnv = QivConfig::kModulesFileVariable;

std::string device_path();
// Whether the settings replace the default device: the session then uses the
// file as it finds it and never re-creates a device node.
bool device_path_overridden();
std::string proc_file_path();
std::string modules_file_path();
std::string load_command();

}  // namespace qivmod

#endif  // QIV_MONITOR_MODULE_SETTINGS_H
