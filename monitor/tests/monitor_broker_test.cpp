// The daemon qivmonitor and the broker middleware as shipped, together: the
// daemon behind qivmon-sim's fanotify back end on a folder of the test's own
// (on the demo bases), its MiddlewareAddress the socket of a real broker, and
// users' consoles connected to that broker. What a user's refused open
// becomes on the consoles and in the statistics, what the daemon's end
// tells them, how the daemon finds a broker that went away and came back,
// and that it ends without one. Root only (fanotify, the daemon, the test users); skips where FUSE
// or fanotify cannot run.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "daemon_env.h"
#include "peer_client.h"
#include "qivtest/temp_dir.h"
#include "user_ops.h"

namespace {

using daemon_env::eventually;
using daemon_env::kEicar;
using ipc::Value;

constexpr auto kEventWait = std::chrono::seconds(90);  // against a hang, not a speed check

// Opens and reads `path` as `user` in a child process: 0, or the open's errno.
int read_as(const std::string& user, const std::string& path) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    return user_ops::in_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 100;
        return user_ops::read_file(path);
    });
}

// The next event named `name` on the console; the names of the events
// before it are appended to `before`. Nothing when it does not come.
std::optional<ipc::Response> await_event(mwtest::Peer& console, const std::string& name,
                                         std::vector<std::string>* before = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kEventWait;
    while (std::chrono::steady_clock::now() < end) {
        std::optional<ipc::Response> e = console.next_event();
        if (!e) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (e->name == name) return e;
        if (before != nullptr) before->push_back(e->name);
    }
    return std::nullopt;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

Value statistics(mwtest::Peer& console) {
    auto a = console.call("get-statistics");
    if (!a || !a->error.empty() || a->values.size() != 1) return {};
    return a->values[0];
}

bool monitor_attached(mwtest::Peer& console) {
    auto a = console.call("monitor-status");
    return a && a->error.empty() && a->values.size() == 1 && static_cast<bool>(a->values[0]);
}

class MonitorBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify, qivmonitor and the test users need root";
        ASSERT_TRUE(mwtest::ensure_test_users());
        mw1_uid_ = static_cast<int>(::getpwnam("mw1")->pw_uid);

        broker_ = std::make_unique<mwtest::BrokerEnv>();
        broker_->extra_env["QIV_MW_TMPDIR"] = broker_->dir.path();
        broker_->write();
        ASSERT_TRUE(broker_->start()) << broker_->err();

        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        files_ = env_->dir.file("files");
        env_->sim = std::make_unique<SimDevice>(
            std::vector<std::string>{"--fanotify", files_, "--timeout-ms", "120000"});
        if (!env_->sim->ok()) GTEST_SKIP() << env_->sim->why() << " (or fanotify refused)";
        // The test users reach the protected files.
        for (const std::string& p : {env_->dir.path(), files_}) ::chmod(p.c_str(), 0755);
        ::chmod(env_->eicar.c_str(), 0644);
        // Infected files stay where they are, refused at every open.
        env_->keys.erase("monitor.actions");
        env_->keys["network"]["MiddlewareAddress"] = broker_->socket();
        env_->write_config();
    }
    void TearDown() override {
        env_.reset();
        broker_.reset();
    }

    void connect_consoles() {
        root_ = mwtest::console_session(broker_->socket(), "root");
        mw1_ = mwtest::console_session(broker_->socket(), "mw1");
        mw2_ = mwtest::console_session(broker_->socket(), "mw2");
        ASSERT_TRUE(root_ && mw1_ && mw2_);
    }
    void start_daemon() {
        qivtest::RunResult r;
        pid_ = env_->start(&r);
        ASSERT_GT(pid_, 0) << r.code << " " << r.err << env_->report();
    }

    // An infected file that comes into the protected folder by a rename (so
    // that nothing checked it before), readable by the test users.
    std::string infected(const std::string& name) {
        const std::string made = env_->dir.write(name, kEicar);
        ::chmod(made.c_str(), 0644);
        const std::string path = files_ + "/" + name;
        EXPECT_EQ(::rename(made.c_str(), path.c_str()), 0);
        return path;
    }

    // The consoles of root and mw1 receive the check of mw1's open of `path`
    // (checks of other files before it are passed over).
    void expect_check_reaches_consoles(const std::string& path) {
        for (mwtest::Peer* console : {root_.get(), mw1_.get()}) {
            std::optional<ipc::Response> e;
            while ((e = await_event(*console, "monitor_scan_done"))) {
                ASSERT_EQ(e->values.size(), 1u);
                if (e->values[0]["file"] == Value(path)) break;
            }
            ASSERT_TRUE(e) << (console == root_.get() ? "root" : "mw1");
            const Value& info = e->values[0];
            EXPECT_EQ(info["uid"], Value(mw1_uid_));
            EXPECT_EQ(info["virus_lst"], Value(Value::Array{Value("EICAR-Test-File")}));
        }
    }

    std::unique_ptr<mwtest::BrokerEnv> broker_;
    std::unique_ptr<DaemonEnv> env_;
    std::unique_ptr<mwtest::Peer> root_, mw1_, mw2_;
    std::string files_;
    int mw1_uid_ = -1;
    pid_t pid_ = 0;
};

TEST_F(MonitorBroker, ARefusedOpenReachesTheUsersAndRootsConsolesAndTheStatistics) {
    ASSERT_NO_FATAL_FAILURE(connect_consoles());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    for (mwtest::Peer* console : {root_.get(), mw1_.get(), mw2_.get()}) {
        std::vector<std::string> before;
        EXPECT_TRUE(await_event(*console, "monitor_start", &before));
        EXPECT_TRUE(has(before, "monitor_connected"));
    }

    EXPECT_EQ(read_as("mw1", env_->eicar), EPERM);
    ASSERT_NO_FATAL_FAILURE(expect_check_reaches_consoles(env_->eicar));
    const Value stats = statistics(*mw1_);
    EXPECT_EQ(stats["mon_checked"], Value(1LL));
    EXPECT_EQ(stats["mon_viruses"], Value(1LL));
    // The last path is root's to read.
    EXPECT_EQ(stats["mon_last_obj"], Value(std::string()));
    EXPECT_EQ(statistics(*root_)["mon_last_obj"], Value(env_->eicar));
    // The daemon's report says the same.
    EXPECT_NE(env_->report().find("uid=" + std::to_string(mw1_uid_) + " " + env_->eicar +
                                  "\tOPEN\tINFECTED EICAR-Test-File\n"),
              std::string::npos)
        << env_->report();

    // The daemon's end: "monitor_stop" from it, then the broker's
    // "monitor_disconnected", to every console; mw2 never saw mw1's check.
    ASSERT_TRUE(env_->stop(pid_));
    for (mwtest::Peer* console : {root_.get(), mw1_.get(), mw2_.get()}) {
        std::vector<std::string> before;
        EXPECT_TRUE(await_event(*console, "monitor_stop", &before));
        EXPECT_EQ(has(before, "monitor_scan_done"), false) << "scan done left over";
        EXPECT_TRUE(await_event(*console, "monitor_disconnected"));
    }
    EXPECT_FALSE(monitor_attached(*root_));
    EXPECT_TRUE(broker_->running());
}

TEST_F(MonitorBroker, TheDaemonFindsARestartedBrokerAndEndsWithoutOne) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(connect_consoles());
    ASSERT_TRUE(eventually([&] { return monitor_attached(*root_); }));
    EXPECT_EQ(read_as("mw1", env_->eicar), EPERM);
    ASSERT_NO_FATAL_FAILURE(expect_check_reaches_consoles(env_->eicar));

    // The broker goes away and comes back while the daemon runs.
    root_.reset();
    mw1_.reset();
    mw2_.reset();
    broker_->signal(SIGTERM);
    ASSERT_EQ(broker_->wait(), 0) << broker_->err();
    EXPECT_TRUE(qivtest::running(pid_));
    // Checks go on while no broker listens (what becomes of their events
    // depends on when the daemon notices that the broker went away).
    const std::string unheard = infected("unheard.com");
    EXPECT_EQ(read_as("mw1", unheard), EPERM);
    ASSERT_TRUE(broker_->start()) << broker_->err();
    ASSERT_NO_FATAL_FAILURE(connect_consoles());
    ASSERT_TRUE(eventually([&] { return monitor_attached(*root_); })) << env_->report();

    const std::string again = infected("again.com");
    EXPECT_EQ(read_as("mw1", again), EPERM);
    ASSERT_NO_FATAL_FAILURE(expect_check_reaches_consoles(again));
    EXPECT_EQ(statistics(*root_)["mon_last_obj"], Value(again));

    // A broker that is gone again does not hold the daemon's end.
    root_.reset();
    mw1_.reset();
    mw2_.reset();
    broker_->signal(SIGTERM);
    ASSERT_EQ(broker_->wait(), 0) << broker_->err();
    ASSERT_TRUE(qivtest::running(pid_));
    EXPECT_TRUE(env_->stop(pid_));
    EXPECT_NE(env_->report().find("Qivmonitor is finished"), std::string::npos) << env_->report();
}

}  // namespace
