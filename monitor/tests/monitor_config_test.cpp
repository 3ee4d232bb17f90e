// The monitor's configuration: defaults, value kinds and the key check, as
// a table of configuration files and what reading each gives.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/monitor_config.h"
#include "qivtest/temp_dir.h"
#include "smartptr.h"

namespace {

using Strings = std::vector<std::string>;

// What a row expects from reading its file. The empty defaults let a row that reads give only its
// code, as in {kReads}, and leave the three strings out. Section and key are given in lower case,
// the form in which the error carries them: the file's "Turbo" is expected as "turbo".
struct Expected {
    int code = 0;
    std::string section = {}, key = {}, text = {};
};

// One row of the table. A failing row passes nullptr for check, since there are no values to look
// at once read() has thrown.
struct Case {
    const char* what;
    std::string file;                                 // text of the configuration file
    std::function<void(const MonitorConfig&)> check;  // when it reads
    Expected error;                                   // when it fails (code >= 0)
};

// Shared by the empty file and the file with only [scanner.options]. The second shows that a key
// in that section neither raises an error nor changes a value here, while an unknown key in
// [monitor.options] is refused.
void check_defaults(const MonitorConfig& c) {
    EXPECT_EQ(c.middlewareaddress, "");
    // Goes through pointers, so the seven actions are compared in place and not copied.
    for (const auto* a : {&c.onsuspicion, &c.onwarning, &c.onprotected, &c.oninfected,
                          &c.oncorrupted, &c.onerror, &c.oncured})
        EXPECT_EQ(*a, VRPARAM::Action("", ""));
    EXPECT_EQ(c.dateformat, "%d-%m-%Y");
    EXPECT_EQ(c.timeformat, "%H:%M:%S");
    EXPECT_EQ(c.infectedmessage, "");
    EXPECT_TRUE(c.append);
    EXPECT_FALSE(c.showok);
    EXPECT_EQ(c.reportlevel, 3);
    EXPECT_EQ(c.reportfilename, "");
    EXPECT_EQ(c.pidfile, "/var/run/qivmonitor.pid");
    EXPECT_EQ(c.backuppath, "");
    EXPECT_EQ(c.path_backuppath, "");
    EXPECT_EQ(c.vcachedbfile, "");
    EXPECT_EQ(c.basespath, "/var/db/qiv/bases");
    EXPECT_EQ(c.excludedirs, Strings{});
    EXPECT_EQ(c.includedirs, Strings{});
    EXPECT_EQ(c.excludemask, Strings{});
    EXPECT_EQ(c.hashtype, 0);
    EXPECT_EQ(c.filecachesize, 2000u);
    EXPECT_EQ(c.checkfileslimit, 10u);
    EXPECT_EQ(c.kernelcachesize, 0u);
    EXPECT_EQ(c.useavbasesset, 0);
    EXPECT_FALSE(c.vcache);
    // One expectation for six switches: a failure tells that one of them is off, not which.
    EXPECT_TRUE(c.selfextarchives && c.packed && c.archives && c.mailbases && c.mailplain &&
                c.heuristic);
    EXPECT_FALSE(c.cure);
}

// Lies outside the codes the failing rows expect (1 and 2), so one field can hold either outcome.
constexpr int kReads = -1;

TEST(MonitorConfig, ReadsValuesAndRefusesWrongOnes) {
    qivtest::TempDir dir("monconf");
    // The rows need three kinds of path: a real folder, a file beside it ("backup.keep") and a
    // name that is never created.
    const std::string backup = dir.file("backup");
    qivtest::write_text(backup + ".keep", "");  // a file, not a folder
    const std::string missing = dir.file("missing");
    ::mkdir(backup.c_str(), 0700);

    const Case cases[] = {
        {"no monitor section", "[scanner.options]\nAnything=1\n", check_defaults, {kReads}},
        {"empty file", "", check_defaults, {kReads}},
        {"every kind",
         "[Network]\nMiddlewareAddress=/run/mw.sock\n"
         "[monitor.actions]\nOnInfected=Move " +
             backup +
             "\nOnError=Remove\nOnCured=Ex\n"
             "[locale]\nDateFormat=%Y\n"
             "[monitor.report]\nAppend=off\nShowOK=TRUE\nReportLevel=5\nReportFileName=syslog\n"
             "[monitor.path]\nPidFile=/tmp/x.pid\nBackupPath=" +
             backup +
             "\n"
             "[path]\nBackupPath=" +
             missing +
             "\nBasesPath=/b\nOtherProgramKey=1\n"
             "[monitor.options]\nExcludeDirs=/proc: /sys \nHashType=CRC32\nCure=On\n"
             "FileCacheSize=5\nKernelCacheSize=77\nCheckFilesLimit=0\nUseAVBasesSet=Extended\n"
             "IncludeDirs=\nExcludeMask=*.log:*.tmp\nVCache=1\nHeuristic=no\n",
         [&](const MonitorConfig& c) {
             EXPECT_EQ(c.middlewareaddress, "/run/mw.sock");
             // The first space parts the action word from its argument: "Move <folder>" gives
             // both, "Remove" alone leaves the argument empty.
             EXPECT_EQ(c.oninfected, VRPARAM::Action("Move", backup));
             EXPECT_EQ(c.onerror, VRPARAM::Action("Remove", ""));
             EXPECT_EQ(c.oncured, VRPARAM::Action("Ex", ""));
             EXPECT_EQ(c.dateformat, "%Y");
             EXPECT_FALSE(c.append);
             EXPECT_TRUE(c.showok);
             EXPECT_EQ(c.reportlevel, 5);
             EXPECT_EQ(c.reportfilename, "syslog");
             EXPECT_EQ(c.pidfile, "/tmp/x.pid");
             EXPECT_EQ(c.backuppath, backup);
             // The same missing folder is refused under [monitor.path] in a later row; under
             // [path] it is taken as written. OtherProgramKey in that section is accepted too.
             EXPECT_EQ(c.path_backuppath, missing);
             EXPECT_EQ(c.basespath, "/b");
             // The value is "/proc: /sys ": it is split at the colon and the blanks around each
             // entry are dropped.
             EXPECT_EQ(c.excludedirs, (Strings{"/proc", "/sys"}));
             // An empty value gives an empty list, not a list with one empty string.
             EXPECT_EQ(c.includedirs, Strings{});
             EXPECT_EQ(c.excludemask, (Strings{"*.log", "*.tmp"}));
             // Enum words are stored as numbers: CRC32 becomes 1 here, as does Extended for
             // UseAVBasesSet below; both default to 0.
             EXPECT_EQ(c.hashtype, 1);
             EXPECT_TRUE(c.cure);
             EXPECT_EQ(c.filecachesize, 5u);
             EXPECT_EQ(c.kernelcachesize, 77u);
             // An explicit 0 is kept and does not fall back to the default of 10.
             EXPECT_EQ(c.checkfileslimit, 0u);
             EXPECT_EQ(c.useavbasesset, 1);
             EXPECT_TRUE(c.vcache);
             EXPECT_FALSE(c.heuristic);
         },
         {kReads}},
        {"negative unsigned",
         "[monitor.options]\nCheckFilesLimit=-1\n",
         nullptr,
         {2, "monitor.options", "checkfileslimit", "this value is negative"}},
        {"not a number",
         "[monitor.options]\nFileCacheSize=lots\n",
         nullptr,
         {2, "monitor.options", "filecachesize", "this value is not number"}},
        {"int not a number",
         "[monitor.report]\nReportLevel=x\n",
         nullptr,
         {2, "monitor.report", "reportlevel", "this value is not number"}},
        {"unknown enum word",
         "[monitor.options]\nHashType=sha1\n",
         nullptr,
         {2, "monitor.options", "hashtype", "enum value is not found"}},
        {"not a bool",
         "[monitor.options]\nCure=maybe\n",
         nullptr,
         {2, "monitor.options", "cure", "this value is not bool"}},
        {"unknown key",
         "[monitor.options]\nCure=no\nTurbo=yes\n",
         nullptr,
         {1, "monitor.options", "turbo", "unknown parameter found"}},
        {"unknown key in actions",
         "[monitor.actions]\nOnBoredom=Remove\n",
         nullptr,
         {1, "monitor.actions", "onboredom", "unknown parameter found"}},
        {"missing backup folder",
         "[monitor.path]\nBackupPath=" + missing + "\n",
         nullptr,
         {2, "monitor.path", "backuppath", "no such directory found"}},
        {"backup path names a file",
         "[monitor.path]\nBackupPath=" + backup + ".keep\n",
         nullptr,
         {2, "monitor.path", "backuppath", "no such directory found"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = dir.file("c" + std::to_string(n++) + ".conf");
        qivtest::write_text(file, c.file);
        // A new object for each row, so no value read by an earlier row can hide a missing
        // default.
        SmartPtr<MonitorConfig> config(new MonitorConfig(file));
        try {
            config->read();
            // Not fatal, so the remaining rows still run. The test of c.check below is needed
            // because calling an empty std::function throws.
            EXPECT_EQ(c.error.code, kReads) << c.what << ": read although it should fail";
            if (c.check) c.check(*config);
        } catch (const QivConfig::ConfigError& e) {
            // Also catches a row that should have read: its expected code is -1, which the thrown
            // code does not match.
            EXPECT_EQ(e.code, c.error.code) << c.what << ": " << e.text;
            EXPECT_EQ(e.section, c.error.section) << c.what;
            EXPECT_EQ(e.parameter, c.error.key) << c.what;
            EXPECT_EQ(e.text, c.error.text) << c.what;
        }
    }
}

// Unlike an empty file, which reads as all defaults, an absent one is an error.
TEST(MonitorConfig, MissingFileIsCode7) {
    qivtest::TempDir dir("monconf");
    MonitorConfig config(dir.file("absent.conf"));
    try {
        config.read();
        // Without this the test would pass silently if read() returned normally, as the only other
        // expectation is in the handler.
        FAIL() << "read a missing file";
    } catch (const QivConfig::ConfigError& e) {
        EXPECT_EQ(e.code, 7);
    }
}

}  // namespace
