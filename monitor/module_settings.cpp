#include "monitor/module_settings.h"

#include <cstdlib>

#include "files/monitor_device.h"

namespace qivmod {

namespace {

std::string setting(const char* env, const char* def) {
    const char* value = std::getenv(env);
    return value != nullptr && *value != '\0' ? value : def;
}

}  // namespace

std::string device_path() {
    return qivio::monitor_device_path();
}

bool device_path_overridden() {
    return device_path() != qivio::kMonitorDevice;
}

std::string proc_file_path() {
    return setting(kProcFileEnv, kProcFile);
}

std::string modules_file_path() {
    return setting(kModulesFileEnv, kModulesFile);
}

std::string load_command() {
    return setting(kLoadCommandEnv, kLoadCommand);
}

}  // namespace qivmod
