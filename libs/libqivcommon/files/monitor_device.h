// The on-access monitor's device, as the other programs reach it.
#ifndef QIV_FILES_MONITOR_DEVICE_H
#define QIV_FILES_MONITOR_DEVICE_H

#include <string>

namespace qivio {

inline constexpr char kMonitorDevice[] = "/dev/qivmonitor";
inline constexpr char kMonitorDeviceEnv[] = "QIV_MONITOR_DEVICE";
// The device's requests (ioctl numbers), for the monitor, the processes it
// serves and the device stand-in alike.
// The calling process's file opens are not checked (the scanner, engines).
inline constexpr unsigned long kTrustedProcessRequest = 0x4B10;
// The calling process is the monitor's own (actions process, engine
// server): its file operations are not checked.
inline constexpr unsigned long kExemptProcessRequest = 0x4B11;
// The monitor's kernel cache size, an int.
inline constexpr unsigned long kCacheSizeRequest = 0x40044B21;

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
