/*
 * Composes the settings from built-in defaults and the environment, and keeps the installed copy
 * and the test hooks in two separate process-wide statics. Hooks stand apart so that they can be
 * set with nothing installed; daemon_settings() joins the two into a fresh copy. Neither static
 * has a lock, so installing belongs before other threads start to read.
 */
#include "config/daemon_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "config/app_setup.h"

#ifndef QIV_APPSETUP_PATH
#define QIV_APPSETUP_PATH "/var/opt/velmor/applications.setup"
#endif
#ifndef QIV_DAEMON_TEST_SEAMS
#define QIV_DAEMON_TEST_SEAMS 0
#endif
#ifndef QIV_MODULE_LOAD_COMMAND
#define QIV_MODULE_LOAD_COMMAND "/sbin/modprobe qivmon"
#endif

namespace QivConfig {

const bool kDaemonTestSeams = QIV_DAEMON_TEST_SEAMS != 0;

namespace {

// The variable's value, or null when unset or empty.
const char* variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void take_text(const char* name, std::string* out) {
    if (const char* value = variable(name)) *out = value;
}

// A whole number in [low, high] replaces `*out`.
template <class Number>
void take_number(const char* name, long long low, long long high, Number* out) {
    const char* value = variable(name);
    if (value == nullptr) return;
    char* end = nullptr;
    const long long n = std::strtoll(value, &end, 10);
    // Text after the digits, as in "10s", or no digits at all leaves *end non-zero and keeps the
    // default. strtoll() clamps an overflowing number to the type's limit, which lies outside
    // every range passed below, so it is refused as well.
    if (*end != '\0' || n < low || n > high) return;
    *out = static_cast<Number>(n);
}

// A local static is built on first use, so callers need not care about the order of static
// initialisation. The empty optional means that nothing was installed.
std::optional<DaemonSettings>& installed() {
    static std::optional<DaemonSettings> settings;
    return settings;
}

DaemonSettings::TestHooks& hooks() {
    static DaemonSettings::TestHooks set;
    return set;
}

}  // namespace

DaemonSettings DaemonSettings::defaults() {
    DaemonSettings s;
    s.device = kDefaultMonitorDevice;
    s.proc_file = "/proc/qivmonitor";
    s.modules_file = "/proc/modules";
    s.load_command = QIV_MODULE_LOAD_COMMAND;
    s.appsetup_path = default_appsetup_path();
    s.temp_folder = "/tmp";
    s.mw_temp_folder = "/tmp/";
    return s;
}

DaemonSettings DaemonSettings::from_environment() {
    DaemonSettings s = defaults();
    // The files a daemon trusts or writes as root (its device, the module's
    // proc files, the install information, the folders of core dumps and of
    // the broker's temporary files) come from the environment only in a test
    // build: whoever sets a root daemon's environment must not choose them.
    if (kDaemonTestSeams) {
        take_text(kMonitorDeviceVariable, &s.device);
        take_text(kProcFileVariable, &s.proc_file);
        take_text(kModulesFileVariable, &s.modules_file);
        take_text(kAppSetupPathEnv, &s.appsetup_path);
        take_text("QIV_CORE_PATH", &s.core_folder);
        take_text("QIV_MW_TMPDIR", &s.mw_temp_folder);
    }
    take_number("QIV_MONITOR_SECOND_MS", 1, 1000, &s.monitor_second_ms);
    // An unusable TMP falls through to TEMP; the default stays only when both fail.
    for (const char* name : {"TMP", "TEMP"}) {
        const char* value = variable(name);
        if (value != nullptr && ::access(value, R_OK | W_OK) == 0) {
            s.temp_folder = value;
            break;
        }
    }
    // back() needs a non-empty string, which holds because the default is "/tmp/" and take_text()
    // ignores empty variables. "/var/x" becomes "/var/x/".
    if (s.mw_temp_folder.back() != '/') s.mw_temp_folder += '/';
    take_number("QIV_MW_CHILD_LIMIT", 1, 1LL << 30, &s.mw_child_limit);
    take_number("QIV_MW_PERIOD", 1, 1LL << 30, &s.mw_period);
    take_number("QIV_MW_OUTPUT_GRACE", 1, 1LL << 30, &s.mw_output_grace);
    take_number("QIV_MW_CLOCK_START", 1, 1LL << 62, &s.mw_clock_start);
    return s;
}

const DaemonSettings* installed_daemon_settings() {
    // Points at the static object itself, so a later install changes what a holder of this pointer
    // sees.
    return installed() ? &*installed() : nullptr;
}

DaemonSettings daemon_settings() {
    DaemonSettings settings = installed() ? *installed() : DaemonSettings::from_environment();
    // set_daemon_test_hooks() does not touch the installed object, whose own hooks may be out of
    // date, so the separate set overrides them.
    settings.hooks = hooks();
    return settings;
}

const DaemonSettings::TestHooks& daemon_test_hooks() {
    return hooks();
}

void install_daemon_settings(const DaemonSettings& settings) {
    installed() = settings;
    // Replaces hooks set earlier, with nulls if the settings carry none. Hooks set alone must
    // therefore come after the install.
    hooks() = settings.hooks;
}

void set_daemon_test_hooks(const DaemonSettings::TestHooks& set) {
    hooks() = set;
}

void install_daemon_settings_from_environment() {
    install_daemon_settings(DaemonSettings::from_environment());
    // Changing the environment is not thread-safe, another reason to run this before any thread
    // starts.
    if (!kDaemonTestSeams) ::unsetenv(kAppSetupPathEnv);
}

std::string default_appsetup_path() {
    return QIV_APPSETUP_PATH;
}

std::string appsetup_path() {
    // Once settings are installed, later changes to the environment have no effect on this path.
    if (const DaemonSettings* settings = installed_daemon_settings())
        return settings->appsetup_path;
    if (const char* over = variable(kAppSetupPathEnv)) return over;
    return default_appsetup_path();
}

}  // namespace QivConfig
