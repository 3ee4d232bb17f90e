/*
 * Checks how the monitor device's path is chosen and how the trusted-process request answers for
 * paths that are not the monitor, with ordinary files, a FIFO and /dev/null in its place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "files/monitor_device.h"
#include "qivtest/temp_dir.h"

namespace {

TEST(MonitorDevice, PathComesFromTheEnvironmentWhenSet) {
    const char* saved = std::getenv(qivio::kMonitorDeviceEnv);
    // Copied because the calls below change the variable and may invalidate the pointer from
    // getenv.
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv(qivio::kMonitorDeviceEnv);
    EXPECT_EQ(qivio::monitor_device_path(), "/dev/qivmonitor");
    // An empty value counts as unset.
    setenv(qivio::kMonitorDeviceEnv, "", 1);
    EXPECT_EQ(qivio::monitor_device_path(), "/dev/qivmonitor");
    setenv(qivio::kMonitorDeviceEnv, "/run/other-device", 1);
    EXPECT_EQ(qivio::monitor_device_path(), "/run/other-device");
    if (saved != nullptr)
        setenv(qivio::kMonitorDeviceEnv, keep.c_str(), 1);
    else
        unsetenv(qivio::kMonitorDeviceEnv);
}

TEST(MonitorDevice, TrustedRequestAnswersWithoutHanging) {
    qivtest::TempDir dir;
    qivtest::write_text(dir / "plain", "not a device");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // 2 is the answer for a path that does not exist, 1 for one that exists but does not take the
    // request.
    EXPECT_EQ(qivio::mark_trusted_process(dir / "missing"), 2);
    EXPECT_EQ(qivio::mark_trusted_process(dir / "plain"), 1);  // no such request on a file
    EXPECT_EQ(qivio::mark_trusted_process(dir / "fifo"), 1);   // no writer: must not block
    EXPECT_EQ(qivio::mark_trusted_process("/dev/null"), 1);
}

}  // namespace
