// The daemon qivmonitor on the demo bases behind qivmon-sim's fanotify back
// end, tried by hostile local users without root (the test users mw1 and
// mw2): a protected folder holds the EICAR test file and a world-writable
// subfolder, and no action moves an infected file away. Root only (fanotify,
// the daemon, the users); skips where FUSE or fanotify cannot run.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_env.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_users.h"
#include "user_ops.h"

namespace {

using daemon_env::eventually;
using daemon_env::kEicar;
using user_ops::as_user;
using user_ops::start_as;
using user_ops::wait_child;

std::string uid_text(const char* user) {
    const passwd* pw = ::getpwnam(user);
    return pw ? std::to_string(pw->pw_uid) : "?";
}

// Everything that can be read from fd until its end.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A pipe whose ends are closed with the object.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { (void)::pipe2(fds, O_CLOEXEC); }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    // In a child: whether the other side has closed its write end.
    bool ended() const {
        pollfd p{fds[0], POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

void put_line(int fd, const std::string& line) {
    (void)::write(fd, line.data(), line.size());
}

class FanotifyAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify, qivmonitor and test users need root";
        if (!qivtest::ensure_test_users()) GTEST_SKIP() << "cannot make the test users";
        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        files_ = env_->dir.file("files");
        shared_ = files_ + "/shared";
        // Other users reach the protected folder, read the EICAR file and
        // write in the shared subfolder.
        ::chmod(env_->dir.path().c_str(), 0711);
        ::chmod(files_.c_str(), 0755);
        ::chmod(env_->eicar.c_str(), 0644);
        ::mkdir(shared_.c_str(), 0777);
        ::chmod(shared_.c_str(), 01777);
        env_->sim = std::make_unique<SimDevice>(
            std::vector<std::string>{"--fanotify", files_, "--timeout-ms", timeout_ms()});
        if (!env_->sim->ok()) GTEST_SKIP() << env_->sim->why() << " (or fanotify refused)";
        // The infected file stays where it is, refused at every open.
        env_->keys.erase("monitor.actions");
        env_->write_config();
        qivtest::RunResult r;
        ASSERT_GT(env_->start(&r), 0) << r.code << " " << r.err << env_->report();
    }
    virtual std::string timeout_ms() { return "120000"; }

    bool reported(const std::string& part) {
        return env_->report().find(part) != std::string::npos;
    }
    // A file of the shared folder that mw1 owns.
    std::string mw1_file(const std::string& name, const std::string& text) {
        const std::string path = shared_ + "/" + name;
        const std::string made = env_->dir.write(name + ".new", text);
        const passwd* pw = ::getpwnam("mw1");
        ::chown(made.c_str(), pw->pw_uid, pw->pw_gid);
        ::chmod(made.c_str(), 0644);
        EXPECT_EQ(::rename(made.c_str(), path.c_str()), 0) << path;
        return path;
    }

    std::unique_ptr<DaemonEnv> env_;
    std::string files_, shared_;
};

// mw1 binds the protected folder elsewhere in a mount namespace of its own:
// the open through the other path is the same file under the same mark.
TEST_F(FanotifyAttack, ABindMountInAUserNamespaceDoesNotBypassTheCheck) {
    if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    const int usable = as_user("mw1", [] {
        ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/true", nullptr);
        return 127;
    });
    if (usable != 0) GTEST_SKIP() << "user namespaces are off for users";
    const std::string target = env_->dir.file("x");
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    Pipe out;
    const std::string script = "/usr/bin/mount --bind '" + files_ + "' '" + target +
                               "' && /usr/bin/cat '" + target + "/eicar.com'";
    const pid_t child = start_as("mw1", [&] {
        ::dup2(out.write_end(), 1);
        ::dup2(out.write_end(), 2);
        ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/sh", "-c", script.c_str(), nullptr);
        return 127;
    });
    out.close_write();
    const std::string printed = read_all(out.read_end());
    const int code = wait_child(child);
    EXPECT_NE(code, 0) << printed;
    EXPECT_EQ(printed.find("EICAR"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Operation not permitted"), std::string::npos) << printed;
    // The daemon was asked about the file by its own path, for mw1.
    EXPECT_TRUE(eventually([&] {
        return reported(" uid=" + uid_text("mw1") + " " + env_->eicar +
                        "\tOPEN\tINFECTED EICAR-Test-File\n");
    })) << env_->report();
}

class FanotifyFlood : public FanotifyAttack {
    std::string timeout_ms() override { return "30000"; }
};

// mw1 renames a file of its own 800,000 times as fast as it can, to a new
// name each time, while mw2
// opens the EICAR file over and over: every open is refused, and none waits
// for the time-out (which would allow it).
TEST_F(FanotifyFlood, ARenameFloodOfOneUserNeitherAllowsNorStallsTheOpensOfAnother) {
    constexpr int kRenames = 800000;
    const std::string a = mw1_file("a", "flood");
    Pipe stop, results;
    const pid_t opener = start_as("mw2", [&] {
        stop.close_write();
        results.close_read();
        long opens = 0, refused = 0, read_eicar = 0;
        double longest_ms = 0;
        while (!stop.ended() || opens == 0) {
            const auto before = std::chrono::steady_clock::now();
            std::string text;
            const int rc = user_ops::read_file(env_->eicar, &text);
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - before;
            longest_ms = std::max(longest_ms, took.count());
            ++opens;
            refused += rc == EPERM;
            read_eicar += text.find("EICAR") != std::string::npos;
        }
        char line[128];
        std::snprintf(line, sizeof line, "%ld %ld %ld %.0f\n", opens, refused, read_eicar,
                      longest_ms);
        put_line(results.write_end(), line);
        return 0;
    });
    const pid_t renamer = start_as("mw1", [&] {
        stop.close_read();
        stop.close_write();
        results.close_read();
        results.close_write();
        // A new name at every step: nothing for the kernel to merge.
        std::string from = a;
        for (int i = 0; i < kRenames; ++i) {
            std::string to = shared_ + "/f" + std::to_string(i);
            if (::rename(from.c_str(), to.c_str()) != 0) return 1;
            from.swap(to);
        }
        return 0;
    });
    EXPECT_EQ(wait_child(renamer), 0) << "the renames failed";
    stop.close_write();
    results.close_write();
    EXPECT_EQ(wait_child(opener), 0);
    long opens = 0, refused = 0, read_eicar = 0;
    double longest_ms = 0;
    std::istringstream(read_all(results.read_end())) >> opens >> refused >> read_eicar >>
        longest_ms;
    const std::string fan = env_->sim->command("fan");
    EXPECT_GT(opens, 0) << fan;
    EXPECT_EQ(refused, opens) << fan;
    EXPECT_EQ(read_eicar, 0) << fan;
    EXPECT_LT(longest_ms, 30000) << fan;
    EXPECT_EQ(fan.find("timeouts="), std::string::npos) << fan;
    // Root is refused too once the flood is over.
    EXPECT_EQ(user_ops::read_file(env_->eicar), EPERM);
}

// mw1 moves the EICAR file of its own away and back, and swaps a clean file
// in under its name, while mw2 opens that name a fixed number of times: an
// open either fails or reads the clean file, never the EICAR text.
TEST_F(FanotifyAttack, RenamingTheVictimDuringItsCheckNeverLetsItsTextBeRead) {
    constexpr int kRounds = 400;
    const std::string victim = mw1_file("victim", kEicar);
    const std::string decoy = mw1_file("decoy", "a clean file\n");
    const std::string away = shared_ + "/away";
    Pipe stop, results;
    const pid_t renamer = start_as("mw1", [&] {
        stop.close_write();
        results.close_read();
        results.close_write();
        // Each state lasts a little while, so that checks find it.
        auto step = [](const std::string& from, const std::string& to) {
            (void)::rename(from.c_str(), to.c_str());
            ::usleep(300);
        };
        for (long round = 0; !stop.ended(); ++round) {
            step(victim, away);
            if (round % 2 == 1) {
                step(decoy, victim);
                step(victim, decoy);
            }
            step(away, victim);
        }
        return 0;
    });
    const pid_t opener = start_as("mw2", [&] {
        stop.close_read();
        stop.close_write();
        results.close_read();
        long read_clean = 0, failed = 0, read_eicar = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::string text;
            if (user_ops::read_file(victim, &text) != 0)
                ++failed;
            else if (text.find("EICAR") != std::string::npos)
                ++read_eicar;
            else
                ++read_clean;
        }
        put_line(results.write_end(), std::to_string(read_clean) + " " + std::to_string(failed) +
                                          " " + std::to_string(read_eicar) + "\n");
        return 0;
    });
    results.close_write();
    EXPECT_EQ(wait_child(opener), 0);
    stop.close_write();
    EXPECT_EQ(wait_child(renamer), 0);
    long read_clean = -1, failed = -1, read_eicar = -1;
    std::istringstream(read_all(results.read_end())) >> read_clean >> failed >> read_eicar;
    const std::string fan = env_->sim->command("fan");
    EXPECT_EQ(read_clean + failed + read_eicar, kRounds) << fan;
    EXPECT_EQ(read_eicar, 0) << read_clean << " clean, " << failed << " failed; " << fan;
    EXPECT_EQ(fan.find("timeouts="), std::string::npos) << fan;
}

}  // namespace
