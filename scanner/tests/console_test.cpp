// The console's progress and result lines, and quiet mode of the process.
#include <gtest/gtest.h>

#include "log/qivlog.h"
#include "scanner/console_line.h"
#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

// Gives each test a ConsoleLine that writes to a temporary stdio file and reports to a QivLog in a
// private folder. A test sets config.display, calls make(), feeds the line its events, then
// compares text() or report.log with the expected characters.
class ConsoleLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = tmpfile();
        ASSERT_NE(out, nullptr);
        log = SmartPtr<QivLog>(new QivLog("qivscanner", dir / "report.log", 0));
        log->set_level(4);
    }
    void TearDown() override { fclose(out); }
    // Flushes before rewinding so that buffered output is in the file before it is read back.
    // Reading stops at end of file, so the position ends up behind the last line written.
    std::string text() {
        fflush(out);
        rewind(out);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
        return s;
    }
    ConsoleLine make() {
        ConsoleLine line;
        line.setup(&config, log.get(), out);
        return line;
    }

    // Declared before log, so it is destroyed after it and the report's folder outlasts the
    // fixture's hold on the logger.
    TempDir dir;
    ScannerConfig config{std::list<std::string>{}};
    SmartPtr<QivLog> log;
    FILE* out = nullptr;
};

TEST_F(ConsoleLineTest, LongPathIsShownAsTildeAndItsLast78Characters) {
    config.display.show_progress = true;
    ConsoleLine line = make();
    // The lengths add up to 1 + 59 + 1 + 39 = 100. Dropping the first 22 characters leaves 38 a's,
    // the slash and 39 b's, which is 78.
    const std::string path = "/" + std::string(59, 'a') + "/" + std::string(39, 'b');
    ASSERT_EQ(path.size(), 100u);
    line.currentFile(path);
    EXPECT_EQ(text(), "~" + path.substr(22) + "  ");
}

TEST_F(ConsoleLineTest, ObjectResultOnlyShowsTheObjectTransientlyThenOneFileLine) {
    config.display.show_progress = true;
    config.display.object_only = true;
    ConsoleLine line = make();
    line.currentFile("/f");
    line.objectResult("/f", 2, "EICAR", 0x4);
    line.fileResult(0x4, 2);
    const std::string shown = text();
    // The object text is 17 characters and "/f INFECTED" is 11, so at least 6 blanks must follow
    // to wipe the threat name; the file line is expected with 8.
    EXPECT_NE(shown.find("\r/f INFECTED EICAR"), std::string::npos) << shown;
    // The file line overwrites the longer object line: blanks cover the rest.
    EXPECT_NE(shown.find("\r/f INFECTED        \n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("EICAR\n"), std::string::npos)
        << "the object line is transient: " << shown;
    const std::string report = read_file(dir / "report.log");
    EXPECT_NE(report.find("A] /f\tINFECTED\tEICAR\n"), std::string::npos) << report;
}

TEST_F(ConsoleLineTest, WithoutProgressOnlyFullLinesAppear) {
    ConsoleLine line = make();
    line.currentFile("/clean");
    line.fileResult(0, 2);
    line.currentFile("/bad");
    line.objectResult("/bad", 2, "V", 0x4);
    line.fileResult(0x4, 2);
    // An exact match: the clean file leaves no trace, and the file result adds no second line
    // after the object's.
    EXPECT_EQ(text(), "/bad INFECTED V\n");
}

TEST(ScannerQuiet, NothingOfTheScanReachesStandardOutput) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    // The folder sub does not exist, so the list cannot be created; that error must reach the
    // report only.
    RunResult r = env.run({"-q", "-xNP", "-pi" + (env.dir / "sub/none.lst"), env.dir / "scan"});
    EXPECT_EQ(r.code, 30);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(env.report().find("F] Cannot create " + (env.dir / "sub/none.lst")),
              std::string::npos)
        << env.report();
    r = env.run({"-q", "-xNP", env.dir / "scan"});
    EXPECT_EQ(r.code, 25);
    EXPECT_EQ(r.out, "");
}

}  // namespace
