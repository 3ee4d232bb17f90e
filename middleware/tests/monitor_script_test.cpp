// Runs of the monitor's init script (the stand-in fake_monitor_initd.sh) as
// the dispatcher starts them: one run at a time, the latest wish wins. The
// dispatcher lives in this test process, which collects its children by
// calling the loop's per-iteration step itself.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/my_dispatcher.h"
#include "qivtest/temp_dir.h"
#include "updater_env.h"

namespace {

class MonitorScriptTest : public ::testing::Test {
protected:
    // Each case runs in a process of its own: the environment and the
    // dispatcher are this case's.
    void SetUp() override {
        ::mkdir(dir.file("initd").c_str(), 0700);
        qivtest::write_text(dir.file("applications.setup"),
                            "[1046]\nDEFAULTCONFIG=" + dir.file("middleware.conf") + "\n");
        qivtest::write_text(dir.file("middleware.conf"),
                            "[network]\nMiddlewareAddress=" + dir.file("mw.sock") +
                                "\n[path]\nBasesPath=" + dir.path() +
                                "\n[middleware.options]\nMonitorInitdScript=" FAKE_INITD_PATH
                                "\nDirToStoreFiles=" +
                                dir.path() + "/\n");
        ::setenv("QIV_APPSETUP_PATH", dir.file("applications.setup").c_str(), 1);
        ::setenv("QIV_FAKE_INITD_DIR", dir.file("initd").c_str(), 1);
        // No stand-in monitor is wanted here.
        ::setenv("QIV_FAKE_INITD_MWCTL", "/bin/true", 1);
    }

    // The words of the runs that began, in order, once no script runs.
    std::vector<std::string> settle() {
        mw::MyDispatcher& d = mw::MyDispatcher::instance();
        EXPECT_TRUE(mwtest::eventually([&] {
            d.tick();
            return !d.monitorScriptRunning && d.childrenAwaitingExit.empty();
        }));
        std::vector<std::string> words;
        for (const std::string& line :
             mwtest::lines_of(qivtest::read_text(dir.file("initd/log")))) {
            const std::size_t blank = line.find(' ');
            if (line.compare(blank + 1, 5, "begin") == 0) words.push_back(line.substr(0, blank));
        }
        return words;
    }

    qivtest::TempDir dir{"monscript"};
};

constexpr int kStop = 1, kStart = 2, kRestart = 3;

TEST_F(MonitorScriptTest, OneRunAtATimeTheLatestWishWins) {
    const struct {
        const char* what;
        std::vector<int> wishes;  // the first runs, the others come while it runs
        std::vector<std::string> runs;
    } cases[] = {
        {"start alone", {kStart}, {"start"}},
        {"start twice: one run", {kStart, kStart}, {"start"}},
        {"start, then stop while it runs", {kStart, kStop}, {"start", "stop"}},
        {"stop waiting, then restart: nothing more", {kStart, kStop, kRestart}, {"start"}},
        {"restart, then start: the latest wins", {kStop, kRestart, kStart}, {"stop", "start"}},
        {"nothing", {0}, {}},
    };
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(dir.file("initd/log").c_str());
        // Each case starts from a dispatcher at rest with no wish left over.
        d.monitorAction = d.wantedMonitorAction = 0;
        for (int wish : c.wishes) d.runMonitorScript(wish);
        EXPECT_EQ(settle(), c.runs);
    }
}

TEST_F(MonitorScriptTest, ScriptOverTheLimitIsKilledAndCompleted) {
    ::setenv("QIV_MW_CHILD_LIMIT", "1", 1);
    qivtest::write_text(dir.file("initd/sleep"), "4\n");
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    d.runMonitorScript(kStart);
    d.runMonitorScript(kStop);
    ASSERT_TRUE(mwtest::eventually([&] {
        d.tick();
        return qivtest::read_text(dir.file("initd/log")).find("stop begin") != std::string::npos;
    }));
    const std::string log = qivtest::read_text(dir.file("initd/log"));
    // The start run never ended by itself; its completion ran the stop.
    EXPECT_EQ(log.find("start end"), std::string::npos) << log;
    ::unlink(dir.file("initd/sleep").c_str());
    d.runMonitorScript(0);
    settle();
}

}  // namespace
