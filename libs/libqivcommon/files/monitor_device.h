// The on-access monitor's device, as the other programs reach it.
#ifndef QIV_FILES_MONITOR_DEVICE_H
#define QIV_FILES_MONITOR_DEVICE_H

#include <string>

namespace qivio {

inline constexpr char kMonitorDevice[] = "/dev/qivmonitor";
inline constexpr char kMonitorDeviceEnv[] = "QIV_MONITOR_DEVICE";
inline constexpr unsigned long kTrustedProcessRequest = 0x4B10;

// The device's path: QIV_MONITOR_DEVICE when set and not empty (tests, other
// installations), else "/dev/qivmonitor".
std::string monitor_device_path();

// Asks the monitor not to check the files this process opens (request
// 0x4B10): 0 when the device accepted, 1 when it refused or opening it was
// denied (EACCES), 2 when it cannot be opened for another reason (no device
// node). Callers go on whatever the answer.
int mark_trusted_process(const std::string& device);

}  // namespace qivio

#endif
