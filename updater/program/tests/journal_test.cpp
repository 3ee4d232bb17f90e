// The engine's journal and trace sink in the updater program: what each
// journal code and result becomes in the log (level and text) and on the
// console at each console level, and the cut of long trace lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/update_result.h"
#include "program/program_state.h"
#include "program/unix_log.h"
#include "program_fixture.h"

namespace {

using renewix::Unix_Journal;
using renewix::Unix_Log;
using renewixtest::ProgramFixture;

enum Call { kMessage, kUpdate, kRetranslation, kRollback };

struct Case {
    Call call;
    int code;
    std::string first, second;
    // The log line ("<letter> <text>"), empty for none, and the console
    // output at console levels 1 and 2 (level 3 prints nothing).
    std::string log;
    std::string console1;
    std::string console2;
};

void publish(Unix_Journal& journal, const Case& c) {
    switch (c.call) {
        case kMessage:
            journal.publishMessage(c.code, c.first.c_str(), c.second.c_str());
            break;
        case kUpdate:
            journal.publishUpdateResult(c.code);
            break;
        case kRetranslation:
            journal.publishRetranslationResult(c.code);
            break;
        case kRollback:
            journal.publishRollbackResult(c.code);
            break;
    }
}

TEST(Journal, CodesLevelsAndConsoleLevels) {
    const std::string text31 = VRUPD::updateResultText(31).toString();
    const Case cases[] = {
        {kMessage, 103, "a.avc", "", "A Downloading file  'a.avc'", "Downloading file  'a.avc'\n",
         ""},
        {kMessage, 104, "a.avc", "", "", "", ""},
        {kMessage, 110, "", "", "", "", ""},
        {kMessage, 112, "", "", "", "", ""},
        {kMessage, 114, "", "", "", "", ""},
        {kMessage, 106, "", "", "I unknown error code 106", "unknown error code 106\n", ""},
        {kMessage, 115, "", "", "I unknown error code 115", "unknown error code 115\n", ""},
        {kMessage, 28, "x", "", "E Download error 'x'", "Download error 'x'\n", ""},
        {kMessage, 45, "", "", "E " + VRUPD::updateResultText(45).toString(),
         VRUPD::updateResultText(45).toString() + "\n", ""},
        {kMessage, 31, "", "", "I " + text31, text31 + "\n", ""},
        {kMessage, 100, "http://u/", "", "I Update source is selected 'http://u/'",
         "Update source is selected 'http://u/'\n", ""},
        {kMessage, 105, "f", "", "A New file installed 'f'", "New file installed 'f'\n", ""},
        {kMessage, 109, "", "", "I === Update task started", "=== Update task started\n", ""},
        {kMessage, 119, "", "", "I === Replacing files", "=== Replacing files\n", ""},
        {kMessage, 18, "a", "b", "I File operation failure 'a' 'b'",
         "File operation failure 'a' 'b'\n", ""},
        {kMessage, 18, "", "b", "I File operation failure", "File operation failure\n", ""},
        // A percent sign in a text is printed as it is.
        {kMessage, 116, "100%s", "", "I DNS name resolved '100%s'", "DNS name resolved '100%s'\n",
         ""},
        {kUpdate, 0, "", "", "I Update 'Velmor Anti-Virus' completed successfully",
         "Update 'Velmor Anti-Virus' completed successfully\n", ""},
        {kUpdate, 10, "", "", "I All files are up-to-date", "All files are up-to-date\n", ""},
        {kUpdate, 20, "", "", "I Bases local version is newer", "Bases local version is newer\n",
         ""},
        {kUpdate, 9, "", "", "F Update 'Velmor Anti-Virus' failed",
         "Update 'Velmor Anti-Virus' failed\n", "Update 'Velmor Anti-Virus' failed\n"},
        {kUpdate, 35, "", "", "F Update 'Velmor Anti-Virus' failed",
         "Update 'Velmor Anti-Virus' failed\n", "Update 'Velmor Anti-Virus' failed\n"},
        {kRetranslation, 35, "", "", "I Retranslation 'Velmor Anti-Virus' completed successfully",
         "Retranslation 'Velmor Anti-Virus' completed successfully\n", ""},
        {kRetranslation, 10, "", "", "I All files are up-to-date", "All files are up-to-date\n",
         ""},
        {kRetranslation, 19, "", "", "F Retranslation 'Velmor Anti-Virus' failed",
         "Retranslation 'Velmor Anti-Virus' failed\n",
         "Retranslation 'Velmor Anti-Virus' failed\n"},
        {kRollback, 0, "", "", "I Rollback 'Velmor Anti-Virus' completed successfully",
         "Rollback 'Velmor Anti-Virus' completed successfully\n", ""},
        {kRollback, 10, "", "", "F Rollback 'Velmor Anti-Virus' failed",
         "Rollback 'Velmor Anti-Virus' failed\n", "Rollback 'Velmor Anti-Virus' failed\n"},
    };
    renewix::programState().currentApplication.NAME = "Velmor Anti-Virus";
    for (int console = 1; console <= 3; ++console) {
        for (const Case& c : cases) {
            SCOPED_TRACE("console level " + std::to_string(console) + ", code " +
                         std::to_string(c.code) + " '" + c.first + "'");
            ProgramFixture fixture(console);
            Unix_Log log(renewix::programState().logger);
            Unix_Journal journal(&log);
            testing::internal::CaptureStdout();
            publish(journal, c);
            std::fflush(stdout);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out, console == 1 ? c.console1 : console == 2 ? c.console2 : "");
            const std::vector<std::string> lines = fixture.logLines();
            if (c.log.empty()) {
                EXPECT_TRUE(lines.empty());
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0], c.log);
            }
        }
    }
}

// Without a log the journal still prints; nothing reaches the logger.
TEST(Journal, WithoutLog) {
    ProgramFixture fixture;
    Unix_Journal journal(nullptr);
    testing::internal::CaptureStdout();
    journal.publishMessage(28, "x", "");
    journal.publishUpdateResult(10);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Download error 'x'\nAll files are up-to-date\n");
    EXPECT_TRUE(fixture.logLines().empty());
}

// Trace lines go out at level 9 (letter D), cut to 1022 characters, and
// leave errno as it was.
TEST(Journal, TraceLinesAreCut) {
    ProgramFixture fixture;
    Unix_Log log(renewix::programState().logger);
    const std::string longText(2000, 'x');
    errno = EACCES;
    log.print("%s", longText.c_str());
    EXPECT_EQ(errno, EACCES);
    log.print("%d%%", 5);
    log.printAtLevel(2, "warned %s", "here");
    renewix::programState().logger.set_level(4);
    log.print("dropped at threshold 4");
    const std::vector<std::string> lines = fixture.logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "D " + longText.substr(0, 1022));
    EXPECT_EQ(lines[1], "D 5%");
    EXPECT_EQ(lines[2], "W warned here");
}

}  // namespace
