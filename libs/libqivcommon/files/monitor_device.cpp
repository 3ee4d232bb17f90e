#include "files/monitor_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qivio {

std::string monitor_device_path() {
    const char* device = std::getenv(kMonitorDeviceEnv);
    return device != nullptr && *device != '\0' ? device : kMonitorDevice;
}

int mark_trusted_process(const std::string& device) {
    // Non-blocking: a path that names a FIFO must not hang the caller.
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == EACCES ? 1 : 2;
    const int r = ::ioctl(fd, kTrustedProcessRequest, 0);
    ::close(fd);
    return r == 0 ? 0 : 1;
}

}  // namespace qivio
