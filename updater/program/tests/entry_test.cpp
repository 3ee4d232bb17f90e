// The entry's pieces that the program's output does not show yet: the exit
// code of every result code, the options' state, formatString's cut.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "program/entry.h"
#include "program/format_string.h"
#include "qivtest/temp_dir.h"

namespace {

// The codes in the set must map to 10. Codes 0 and 35 are tested before the set is consulted and
// map to 1, and whatever is left must map to 0.
TEST(Entry, ExitCodeOfEveryResultCode) {
    const std::set<int> failures = {1,  2,  3,  6,  9,  15, 17, 18, 19, 21, 22,
                                    27, 28, 29, 30, 31, 32, 33, 34, 37, 38, 39,
                                    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};
    // The range runs past both ends of the set, so -1 and 52 to 60 check that an unknown code
    // gives 0 too, as does a gap such as 16.
    for (int code = -1; code <= 60; ++code) {
        const int expected = code == 0 || code == 35 ? 1 : failures.count(code) ? 10 : 0;
        EXPECT_EQ(renewix::exitCodeFromResult(code), expected) << code;
    }
    // Both codes were already covered by the loop; written out here, the expectation does not
    // depend on the set above.
    EXPECT_EQ(renewix::exitCodeFromResult(36), 0);
    EXPECT_EQ(renewix::exitCodeFromResult(10), 0);
}

// The words leave out the program name. The remaining fields are what must be found after
// readOptions, including when the outcome is not kRun.
struct OptionCase {
    std::vector<std::string> words;
    renewix::OptionsOutcome outcome;
    int runMode;
    int consoleLevel;
    bool retranslate, retranslateAll;
    std::string source;
};

TEST(Entry, OptionsInCommandLineOrder) {
    using renewix::OptionsOutcome;
    // Options act in the order given, and the last one wins: "-r -s" leaves run mode 4, "-s -r"
    // leaves 2. Effects add up where they differ: "-x a -u b" takes its source from "-u" but keeps
    // retranslateAll from "-x". Reading stops at "-h", so the "-z" after it is not reported, yet
    // the run mode 2 set by the earlier "-r" stays. Plain words are skipped, and "-c" without its
    // value is a bad option.
    const OptionCase cases[] = {
        {{}, OptionsOutcome::kRun, 1, 1, false, false, ""},
        {{"-r", "-s"}, OptionsOutcome::kRun, 4, 1, false, false, ""},
        {{"-s", "-r"}, OptionsOutcome::kRun, 2, 1, false, false, ""},
        {{"-q", "-e"}, OptionsOutcome::kRun, 1, 2, false, false, ""},
        {{"-e", "-q"}, OptionsOutcome::kRun, 1, 3, false, false, ""},
        {{"-x", "a", "-u", "b"}, OptionsOutcome::kRun, 1, 1, true, true, "b"},
        {{"-u", "b"}, OptionsOutcome::kRun, 1, 1, true, false, "b"},
        {{"word", "-r", "other"}, OptionsOutcome::kRun, 2, 1, false, false, ""},
        {{"-r", "-h", "-z"}, OptionsOutcome::kUsage, 2, 1, false, false, ""},
        {{"-v", "-h"}, OptionsOutcome::kVersion, 1, 1, false, false, ""},
        {{"-z"}, OptionsOutcome::kBadOption, 1, 1, false, false, ""},
        {{"-c"}, OptionsOutcome::kBadOption, 1, 1, false, false, ""},
    };
    for (const OptionCase& c : cases) {
        std::vector<std::string> words = {"renewix"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::string shown;
        for (const std::string& w : words) shown += w + " ";
        SCOPED_TRACE(shown);
        std::vector<char*> argv;
        // The loop takes references because argv points into the strings themselves; words must
        // not grow or change while argv is in use.
        for (std::string& w : words) argv.push_back(w.data());
        // The closing null mirrors what main receives and is not counted in the size passed on.
        argv.push_back(nullptr);
        // Fresh objects for each case let the defaults be checked. readOptions runs many times in
        // this process, so every call has to begin again at the first word.
        renewix::ProgramState state;
        renewix::Options options;
        EXPECT_EQ(renewix::readOptions(static_cast<int>(words.size()), argv.data(), state, options),
                  c.outcome);
        EXPECT_EQ(options.runMode, c.runMode);
        EXPECT_EQ(state.consoleLevel, c.consoleLevel);
        EXPECT_EQ(state.retranslate, c.retranslate);
        EXPECT_EQ(state.retranslateAll, c.retranslateAll);
        EXPECT_EQ(options.retranslationSource, c.source);
    }

    // One command line with an option for each remaining setting. "-l" does more than store its
    // value: the logger must already have its destination and identity when readOptions returns.
    std::vector<std::string> words = {"renewix", "-k",        "-c",  "c.conf",   "-b",
                                      "bk",      "-t",        "tmp", "-d",       "p",
                                      "-g",      "http://u/", "-l",  "/dev/null"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    renewix::ProgramState state;
    renewix::Options options;
    ASSERT_EQ(renewix::readOptions(static_cast<int>(words.size()), argv.data(), state, options),
              renewix::OptionsOutcome::kRun);
    EXPECT_TRUE(state.skipPostCommand);
    EXPECT_TRUE(options.configGiven);
    EXPECT_EQ(options.configFile, "c.conf");
    EXPECT_EQ(state.backupFolder, "bk");
    EXPECT_EQ(state.tempFolder, "tmp");
    EXPECT_EQ(state.pidFile, "p");
    EXPECT_EQ(state.serverUrl, "http://u/");
    EXPECT_EQ(state.logFile, "/dev/null");
    EXPECT_EQ(state.logger.destination(), "/dev/null");
    EXPECT_EQ(state.logger.identity(), "Renewix");
}

// Which message goes where: the log (with its level letter) always, standard
// output by console level.
TEST(Entry, MessageConventions) {
    qivtest::TempDir dir;
    // The message functions take no state argument, so the console level and the logger have to be
    // set on the shared state, not on a local one.
    renewix::ProgramState& state = renewix::programState();
    state.logger.open("Renewix", dir / "renewix.log", LOG_USER);
    // Every row expects a line in the log, including the trace row with letter D, so the level
    // must let the most detailed messages through.
    state.logger.set_level(9);
    struct Case {
        void (*say)(const char*, ...);
        int consoleLevel;
        bool printed;
        char letter;
    } cases[] = {
        {renewix::critical, 1, true, 'F'},     {renewix::critical, 2, true, 'F'},
        {renewix::critical, 3, false, 'F'},    {renewix::error, 1, true, 'E'},
        {renewix::error, 2, false, 'E'},       {renewix::information, 1, true, 'I'},
        {renewix::information, 2, false, 'I'}, {renewix::trace, 1, false, 'D'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.consoleLevel) + c.letter);
        state.consoleLevel = c.consoleLevel;
        // Each row starts with a new log file. Removing the name alone is not enough, since an
        // open descriptor would go on writing to the removed file; the reopen flag makes the next
        // message create it again.
        unlink((dir / "renewix.log").c_str());
        state.logger.reopen = true;
        testing::internal::CaptureStdout();
        c.say("message %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed ? "message 7\n" : "");
        const std::string log = qivtest::read_text(dir / "renewix.log");
        // The tail " F] message 7\n" is 14 characters long. The check must end the test on a
        // shorter log, because size() - 14 would wrap around and substr would throw. What precedes
        // the tail is left open.
        ASSERT_GE(log.size(), 14u);
        EXPECT_EQ(log.substr(log.size() - 14), std::string(" ") + c.letter + "] message 7\n");
    }

    // The banner: once per process, its line in the log at level 3.
    state.consoleLevel = 1;
    testing::internal::CaptureStdout();
    renewix::printBanner();
    // The second call must add nothing: the output has to hold three lines in total.
    renewix::printBanner();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 matches at the very start or not at all.
    EXPECT_EQ(out.rfind("Velmor Renewix 5.7.13/RELEASE build #58\n", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    EXPECT_NE(qivtest::read_text(dir / "renewix.log")
                  .find(" I] Velmor Renewix 5.7.13/RELEASE build #58\n"),
              std::string::npos);
}

TEST(Entry, FormatStringCutsAt32767) {
    EXPECT_EQ(renewix::formatString("%d", 1046), "1046");
    const std::string wide(40000, 'w');
    // The text would be 40001 characters, so the cut at 32767 drops the exclamation mark along
    // with the surplus.
    EXPECT_EQ(renewix::formatString("%s!", wide.c_str()), std::string(32767, 'w'));
    // Skipping 7234 characters leaves 32766, and the exclamation mark makes exactly 32767: the
    // longest result that comes through whole.
    EXPECT_EQ(renewix::formatString("%s!", wide.c_str() + 7234), std::string(32766, 'w') + "!");
}

}  // namespace
