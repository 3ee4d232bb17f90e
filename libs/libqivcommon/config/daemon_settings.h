// The settings that tests and demonstrations give the daemons: the monitor,
// its actions process and engine server, and the broker. The program's main
// reads them once and installs them
// (`install_daemon_settings_from_environment`); everything below main reads
// the installed object, never the environment. A process that installs
// nothing (a library under test, a tool) reads the environment at each read.
//
// From the environment (an empty variable counts as unset; a value that is
// not a whole number in range keeps the default):
//
//   QIV_MONITOR_DEVICE     the monitor's device          "/dev/qivmonitor"
//   QIV_PROC_QIVMONITOR    the module's proc file        "/proc/qivmonitor"
//   QIV_PROC_MODULES       the kernel's module list      "/proc/modules"
//   QIV_MONITOR_SECOND_MS  one clock second of the monitor lasts this many
//                          milliseconds (1-1000)         real seconds
//   TMP, TEMP              folder of private sockets (the first that can be
//                          read and written)             "/tmp"
//   QIV_CORE_PATH          folder of the engine server's core dumps
//                                                        none: no core dump
//   QIV_MW_TMPDIR          broker: folder of the scanner's and updater's
//                          temporary files               "/tmp/"
//   QIV_MW_CHILD_LIMIT     broker: seconds a child may take to connect or to
//                          end before it is killed       120
//   QIV_MW_PERIOD          broker: seconds between heartbeats   60
//   QIV_MW_OUTPUT_GRACE    broker: seconds a peer may stay above
//                          PeerOutputLimit               30
//   QIV_MW_CLOCK_START     broker: seconds since the epoch at which its clock
//                          starts                        real time
//
// Never from the environment: what a root daemon runs. The command that
// loads the kernel module is the build's (CMake cache variable
// QIV_MODULE_LOAD_COMMAND, default "/sbin/modprobe qivmon"); a test sets it
// in the object it installs. The hooks are set by tests in process, with the
// object or alone (`set_daemon_test_hooks`).
//
// Only in a test build (CMake option QIV_DAEMON_TEST_SEAMS, on when the tests
// are built): the install information, whose main configuration names the
// commands a monitor runs as root.
//
//   QIV_APPSETUP_PATH      the install-information file  the build's
//                          (CMake cache variable QIV_APPSETUP_PATH,
//                          default "/var/opt/velmor/applications.setup")
//
// Any other build takes it from the build alone; a test in process sets it
// in the object it installs.
#pragma once

#include <cstdint>
#include <string>

namespace QivConfig {

inline constexpr char kMonitorDeviceVariable[] = "QIV_MONITOR_DEVICE";
inline constexpr char kProcFileVariable[] = "QIV_PROC_QIVMONITOR";
inline constexpr char kModulesFileVariable[] = "QIV_PROC_MODULES";
inline constexpr char kDefaultMonitorDevice[] = "/dev/qivmonitor";

// Whether this is a test build, whose daemons take QIV_APPSETUP_PATH.
extern const bool kDaemonTestSeams;

struct DaemonSettings {
    // Test hook of the engine server: called in the serving process just
    // before the scan with the path and the options the wrapper gets.
    using CheckSeam = void (*)(const char* path, uint32_t options);
    // Test hook of the engine client: called before a check is sent to the
    // engine server; false refuses it as a lost server would.
    using StartSeam = bool (*)(const char* path);

    std::string device;
    std::string proc_file;
    std::string modules_file;
    std::string load_command;
    std::string appsetup_path;
    int monitor_second_ms = 0;  // 0: real seconds

    std::string temp_folder;
    std::string core_folder;  // empty: no core dump

    std::string mw_temp_folder;  // ends with '/'
    int mw_child_limit = 120;
    int mw_period = 60;
    int mw_output_grace = 30;
    long long mw_clock_start = 0;  // 0: real time

    struct TestHooks {
        CheckSeam engine_check = nullptr;
        StartSeam engine_start = nullptr;
    };
    TestHooks hooks;

    // The product's values.
    static DaemonSettings defaults();
    // The defaults with what the environment may replace replaced.
    static DaemonSettings from_environment();
};

// The process's settings: the installed ones, else the environment's now;
// with the hooks last set.
DaemonSettings daemon_settings();
const DaemonSettings::TestHooks& daemon_test_hooks();
// The installed settings, or null when none were installed.
const DaemonSettings* installed_daemon_settings();
// Installs the process's settings and their hooks; later reads see them.
void install_daemon_settings(const DaemonSettings& settings);
// Sets the hooks alone.
void set_daemon_test_hooks(const DaemonSettings::TestHooks& hooks);
// What a daemon's main calls first: installs the environment's settings and,
// outside a test build, removes QIV_APPSETUP_PATH from the process's
// environment, so that the programs the daemon starts (the updater, the
// scanner, scripts) do not take it from there either.
void install_daemon_settings_from_environment();

}  // namespace QivConfig
