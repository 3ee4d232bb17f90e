/*
 * Hands out the daemon settings that concern the kernel module, asking for them at each call, and
 * tells whether the device path differs from the default.
 */
#include "monitor/module_settings.h"

namespace qivmod {

std::string device_path() {
    return QivConfig::daemon_settings().device;
}

bool device_path_overridden() {
    return device_path() != QivConfig::kDefaultMonitorDevice;
}

std::string proc_file_path() {
    return QivConfig::daemon_settings().proc_file;
}

std::string modules_file_path() {
    return QivConfig::daemon_settings().modules_file;
}

std::string load_command() {
    return QivConfig::daemon_settings().load_command;
}

}  // namespace qivmod
