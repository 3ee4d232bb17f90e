// Pieces of the broker that act on the process as a whole: the users' group
// lookup (under a private /etc in a mount namespace of its own), the
// stop request on the dispatcher, and the test settings.
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "middleware/entry.h"
#include "middleware/manager.h"
#include "middleware/my_dispatcher.h"
#include "middleware/test_seams.h"
#include "net/clock.h"

namespace {

// The probe runs in a mount namespace of its own with a private folder over
// /etc, not a private file over /etc/group: groupadd and useradd (the test
// users' set-up of tests running alongside, or anything else on the machine)
// replace /etc/group by a rename, and a rename over a file that another
// namespace has mounted over detaches that mount: the probe would then read
// the machine's group file.
TEST(MwProcessTest, UsersGroupOfAnySize) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    qivtest::TempDir dir("mwgroup");
    const std::string etc = dir.file("etc");
    ::mkdir(etc.c_str(), 0755);
    // Only the group file answers; the loader keeps its cache.
    qivtest::write_text(etc + "/nsswitch.conf", "group: files\n");
    const std::string cache = qivtest::read_text("/etc/ld.so.cache");
    if (!cache.empty()) qivtest::write_text(etc + "/ld.so.cache", cache);
    std::string members;
    for (int i = 0; i < 60; ++i) members += "member" + std::to_string(i) + ",";
    struct Case {
        std::string entries;
        std::string printed;
    };
    const Case cases[] = {
        {"root:x:0:\nvrusers:x:4242:" + members + "last\n", "4242\n"},  // ~500 bytes
        {"root:x:0:\nvrusers:x:4243:a\n", "4243\n"},
        {"root:x:0:\n", "7\n"},  // no such group: the fallback
    };
    for (const Case& c : cases) {
        qivtest::write_text(etc + "/group", c.entries);
        const mwtest::RunResult r =
            mwtest::run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /etc && exec \"$1\"", etc, GROUP_PROBE_PATH},
                                {}, dir.file("run"));
        if (r.code != 0 && r.out.empty()) GTEST_SKIP() << "no mount namespace here: " << r.err;
        EXPECT_EQ(r.out, c.printed) << c.entries;
    }
}

TEST(MwProcessTest, StopRequestStopsTheLoopAndRegistersOnce) {
    mwtest::BrokerEnv env;
    env.use_in_process();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    EXPECT_EQ(d.cfg.MiddlewareAddress, env.socket());
    mw::registerProtocol(d);
    try {
        mw::registerProtocol(d);
        ADD_FAILURE();
    } catch (const ipc::Exception& e) {
        EXPECT_STREQ(e.what(), "Trying to register method twice: root-stop-middleware");
    }
    EXPECT_FALSE(mw::Manager::instance().stopped());
    std::string frame;
    ipc::Response stop(ipc::Response::RT_REQUEST, "root-stop-middleware", "");
    stop.credits.uid = 1000;  // refused: root only
    d.execute_request(stop, frame);
    EXPECT_EQ(ipc::Response(frame.substr(10)).error,
              "you have no permissions to execute such request");
    EXPECT_FALSE(mw::Manager::instance().stopped());
    stop.credits.uid = 0;
    d.execute_request(stop, frame);
    ipc::Response answer(frame.substr(10));
    EXPECT_EQ(answer.error, "");
    EXPECT_TRUE(answer.values.empty());
    EXPECT_TRUE(mw::Manager::instance().stopped());
}

TEST(MwProcessTest, TestSettings) {
    ::unsetenv("QIV_MW_TMPDIR");
    EXPECT_EQ(mw::seams::temp_folder(), "/tmp/");
    EXPECT_EQ(mw::seams::child_limit_seconds(), 120);
    EXPECT_EQ(mw::seams::heartbeat_period_seconds(), 60);
    ::setenv("QIV_MW_TMPDIR", "/some/dir", 1);
    ::setenv("QIV_MW_CHILD_LIMIT", "3", 1);
    ::setenv("QIV_MW_PERIOD", "2x", 1);  // invalid: the product's value
    EXPECT_EQ(mw::seams::temp_folder(), "/some/dir/");
    EXPECT_EQ(mw::seams::child_limit_seconds(), 3);
    EXPECT_EQ(mw::seams::heartbeat_period_seconds(), 60);

    ::setenv("QIV_MW_CLOCK_START", "1000000", 1);
    mw::seams::install_clock();
    const std::time_t now = Net::clock().now();
    EXPECT_GE(now, 1000000);
    EXPECT_LT(now, 1000000 + 3600);
    Net::set_clock(nullptr);
}

}  // namespace
