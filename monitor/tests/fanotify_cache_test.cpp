// The daemon qivmonitor on the demo bases behind qivmon-sim's fanotify back
// end, with and without the module's cache that the stand-in keeps
// ("KernelCacheSize"): a known file that is written is checked again, and
// the daemon's own opens never reach it. Root only; skips where FUSE or
// fanotify cannot run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_env.h"
#include "user_ops.h"

namespace {

using daemon_env::eventually;
using daemon_env::kEicar;
using user_ops::read_file;

// Writes text into a file in place (its CLOSE is what the daemon is told).
int write_file(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? 0 : EIO;
}

// The parameter: the daemon's KernelCacheSize.
class FanotifyDaemonCache : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify and qivmonitor need root";
        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        files_ = env_->dir.file("files");
        env_->sim = std::make_unique<SimDevice>(
            std::vector<std::string>{"--fanotify", files_, "--timeout-ms", "120000"});
        if (!env_->sim->ok()) GTEST_SKIP() << env_->sim->why() << " (or fanotify refused)";
        // Infected files stay where they are, refused at every open.
        env_->keys.erase("monitor.actions");
        env_->keys["monitor.options"]["KernelCacheSize"] = std::to_string(GetParam());
        env_->write_config();
        qivtest::RunResult r;
        ASSERT_GT(env_->start(&r), 0) << r.code << " " << r.err << env_->report();
    }
    void TearDown() override { env_.reset(); }

    std::map<std::string, long long> stats() {
        std::map<std::string, long long> out;
        std::istringstream in(env_->sim->command("fan"));
        for (std::string item; in >> item;) {
            const auto eq = item.find('=');
            out[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
        }
        return out;
    }

    std::unique_ptr<DaemonEnv> env_;
    std::string files_;
};

TEST_P(FanotifyDaemonCache, AKnownFileWrittenWithEicarIsRefused) {
    const std::string known = files_ + "/known.txt";
    ASSERT_EQ(write_file(known, "clean at first\n"), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(known), 0) << i;
    const auto before = stats();
    EXPECT_EQ(before.count("cache-hits") != 0, GetParam() > 0);
    ASSERT_EQ(write_file(known, kEicar), 0);
    EXPECT_EQ(read_file(known), EPERM);
    EXPECT_EQ(read_file(known), EPERM);
    EXPECT_TRUE(eventually([&] {
        return env_->report().find(known + "\tOPEN\tINFECTED EICAR-Test-File\n") !=
               std::string::npos;
    })) << env_->report();
    EXPECT_EQ(stats()["cache-hits"], before.count("cache-hits") ? before.at("cache-hits") : 0);
}

TEST_P(FanotifyDaemonCache, TheEnginesOwnOpensNeverReachTheDaemon) {
    // The first open of a file is checked: the engine server reads the file
    // in the marked folder, and the stand-in answers that open itself.
    const auto before = stats();
    EXPECT_EQ(read_file(env_->clean), 0);
    const auto after = stats();
    EXPECT_EQ(after.at("requests") - (before.count("requests") ? before.at("requests") : 0), 1);
    EXPECT_GT(after.at("exempt"), before.count("exempt") ? before.at("exempt") : 0);
}

INSTANTIATE_TEST_SUITE_P(KernelCacheSize, FanotifyDaemonCache, ::testing::Values(0, 1000));

}  // namespace
