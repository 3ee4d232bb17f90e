/*
 * Tests where a daemon's settings come from: fixed defaults, the environment, or a set installed
 * for the whole process, which takes the place of the environment from then on. Each test sets its
 * variables, takes the settings and unsets the variables again. Installed settings stay, as no
 * test takes them back, so the order of tests within one process matters. Where a variable counts
 * only in a test build, the expected value depends on kDaemonTestSeams, and the same tests fit
 * both builds.
 */
#include "config/daemon_settings.h"

#include "config/app_setup.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

using QivConfig::DaemonSettings;

TEST(DaemonSettings, TheEnvironmentNeverNamesTheLoadCommand) {
    ::setenv("QIV_MODULE_LOAD_COMMAND", "/tmp/anything --as-root", 1);
    EXPECT_EQ(DaemonSettings::defaults().load_command,
              DaemonSettings::from_environment().load_command);
    // Pins the default itself; the comparison above would also hold if both sources had changed
    // together.
    EXPECT_EQ("/sbin/modprobe qivmon", DaemonSettings::defaults().load_command);
    ::unsetenv("QIV_MODULE_LOAD_COMMAND");
}

TEST(DaemonSettings, NumbersOutOfRangeKeepTheDefaults) {
    // One text is tried on both settings, and each has its own range: 7 is taken by both, while
    // 1001 is refused for the milliseconds, which stay 0, and accepted as the child limit. Empty,
    // zero, negative and partly numeric texts leave 0 and 120.
    struct Case {
        const char* value;  // null: unset
        int second_ms, child_limit;
    } cases[] = {
        {nullptr, 0, 120}, {"", 0, 120},   {"7", 7, 7},       {"0", 0, 120},
        {"-3", 0, 120},    {"2x", 0, 120}, {"1001", 0, 1001},
    };
    for (const Case& c : cases) {
        for (const char* name : {"QIV_MONITOR_SECOND_MS", "QIV_MW_CHILD_LIMIT"}) {
            // The unset branch matters as much as the other: it removes whatever the variable held
            // before, so the null case really sees none.
            if (c.value)
                ::setenv(name, c.value, 1);
            else
                ::unsetenv(name);
        }
        const DaemonSettings s = DaemonSettings::from_environment();
        EXPECT_EQ(c.second_ms, s.monitor_second_ms) << (c.value ? c.value : "unset");
        EXPECT_EQ(c.child_limit, s.mw_child_limit) << (c.value ? c.value : "unset");
    }
    ::unsetenv("QIV_MONITOR_SECOND_MS");
    ::unsetenv("QIV_MW_CHILD_LIMIT");
}

TEST(DaemonSettings, InstalledSettingsHideTheEnvironment) {
    ::setenv("QIV_MONITOR_SECOND_MS", "17", 1);
    // Holds only while nothing has been installed in this process, so a test that installs
    // settings must not run ahead of this one.
    EXPECT_EQ(17, QivConfig::daemon_settings().monitor_second_ms) << "nothing installed yet";
    // A snapshot taken while the variable is 17. The later change to 23 must not reach it, and
    // load_command is altered to show that the installed object is the one returned.
    DaemonSettings installed = DaemonSettings::from_environment();
    installed.load_command = "/bin/true";
    QivConfig::install_daemon_settings(installed);
    ::setenv("QIV_MONITOR_SECOND_MS", "23", 1);
    EXPECT_EQ(17, QivConfig::daemon_settings().monitor_second_ms);
    EXPECT_EQ("/bin/true", QivConfig::daemon_settings().load_command);
    ::unsetenv("QIV_MONITOR_SECOND_MS");
}

// Whoever sets a daemon's environment would choose the main configuration,
// which names the commands a monitor runs as root: only a test build's
// daemons take it from there.
TEST(DaemonSettings, TheEnvironmentNamesTheInstallInformationOnlyInATestBuild) {
    ::setenv("QIV_APPSETUP_PATH", "/tmp/anyones.setup", 1);
    // Kept as a string of its own, because the variable is gone by the time the comparisons run.
    const std::string taken = DaemonSettings::from_environment().appsetup_path;
    ::unsetenv("QIV_APPSETUP_PATH");
    EXPECT_EQ(QivConfig::default_appsetup_path(), DaemonSettings::defaults().appsetup_path);
    EXPECT_EQ(QivConfig::kDaemonTestSeams ? "/tmp/anyones.setup"
                                          : DaemonSettings::defaults().appsetup_path,
              taken);
}

TEST(DaemonSettings, InstalledSettingsNameTheInstallInformation) {
    ::setenv("QIV_APPSETUP_PATH", "/tmp/anyones.setup", 1);
    // An earlier test may have installed settings already, and then the environment is no longer
    // consulted; this half is checked only when none are present.
    if (QivConfig::installed_daemon_settings() == nullptr) {
        EXPECT_EQ("/tmp/anyones.setup", QivConfig::appsetup_path()) << "a tool or library";
    }
    DaemonSettings installed = DaemonSettings::defaults();
    installed.appsetup_path = "/tmp/installed.setup";
    QivConfig::install_daemon_settings(installed);
    // The variable is still set here, so the result shows that installed settings win over it in
    // either kind of build.
    EXPECT_EQ("/tmp/installed.setup", QivConfig::appsetup_path());
    ::unsetenv("QIV_APPSETUP_PATH");
}

// The files a root daemon opens, trusts or writes into: named by the
// environment only in a test build.
TEST(DaemonSettings, TheEnvironmentNamesTheDaemonsFilesOnlyInATestBuild) {
    const DaemonSettings defaults = DaemonSettings::defaults();
    struct Case {
        const char* variable;
        // A pointer to member lets one loop compare a different field for each variable.
        std::string DaemonSettings::*field;
        std::string given;
    } cases[] = {
        {"QIV_MONITOR_DEVICE", &DaemonSettings::device, "/tmp/anyones-device"},
        {"QIV_PROC_QIVMONITOR", &DaemonSettings::proc_file, "/tmp/anyones-proc"},
        {"QIV_PROC_MODULES", &DaemonSettings::modules_file, "/tmp/anyones-modules"},
        {"QIV_CORE_PATH", &DaemonSettings::core_folder, "/tmp/anyones-cores"},
        {"QIV_MW_TMPDIR", &DaemonSettings::mw_temp_folder, "/tmp/anyones-tmp/"},
    };
    // All the variables are set before the settings are taken once. Their values differ, so a
    // variable that lands in the wrong field is noticed.
    for (const Case& c : cases) ::setenv(c.variable, c.given.c_str(), 1);
    const DaemonSettings taken = DaemonSettings::from_environment();
    for (const Case& c : cases) {
        ::unsetenv(c.variable);
        EXPECT_EQ(QivConfig::kDaemonTestSeams ? c.given : defaults.*c.field, taken.*c.field)
            << c.variable;
    }
}

// A daemon's children (the updater, the scanner) read the variable as
// tools do: outside a test build the daemon does not hand it down.
TEST(DaemonSettings, ADaemonHandsTheInstallInformationDownOnlyInATestBuild) {
    ::setenv("QIV_APPSETUP_PATH", "/tmp/anyones.setup", 1);
    // Does two things tested below: installs the settings, and outside a test build removes the
    // variable from the process environment, which child processes inherit.
    QivConfig::install_daemon_settings_from_environment();
    const char* left = std::getenv("QIV_APPSETUP_PATH");
    // Only presence is compared here; the path the daemon itself uses is checked next and follows
    // the same build switch.
    EXPECT_EQ(QivConfig::kDaemonTestSeams, left != nullptr);
    EXPECT_EQ(QivConfig::kDaemonTestSeams ? "/tmp/anyones.setup"
                                          : DaemonSettings::defaults().appsetup_path,
              QivConfig::appsetup_path());
    ::unsetenv("QIV_APPSETUP_PATH");
}

}  // namespace
