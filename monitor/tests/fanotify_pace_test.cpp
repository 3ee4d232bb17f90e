// The daemon qivmonitor behind qivmon-sim's fanotify back end under many
// readers and across a bases reload: what a known file may skip (a new
// check) and what it may not (a file written since, new bases), and the
// daemon's own opens, which never reach it. Each case runs without and with
// the module's cache ("KernelCacheSize"), which the stand-in keeps as the
// module would, and with the stand-in's folders shared out over its content
// groups (four, the default). Root only; skips where FUSE or fanotify cannot
// run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_env.h"
#include "qivtest/temp_dir.h"
#include "user_ops.h"

namespace {

using daemon_env::eventually;
using daemon_env::kEicar;
using user_ops::read_file;
using user_ops::write_file;

// The parameter: the module's cache size the daemon asks for.
class FanotifyPace : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "fanotify and qivmonitor need root";
        env_ = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env_->ok()) GTEST_SKIP() << env_->why();
        files_ = env_->dir.file("files");
        env_->sim = std::make_unique<SimDevice>(
            std::vector<std::string>{"--fanotify", files_, "--timeout-ms", "120000"});
        if (!env_->sim->ok()) GTEST_SKIP() << env_->sim->why() << " (or fanotify refused)";
        env_->keys.erase("monitor.actions");  // an infected file stays, refused
        env_->keys["monitor.options"]["KernelCacheSize"] = std::to_string(GetParam());
        env_->write_config();
        qivtest::RunResult r;
        pid_ = env_->start(&r);
        ASSERT_GT(pid_, 0) << r.code << " " << r.err << env_->report();
    }
    void TearDown() override { env_.reset(); }

    // How many checks of the path the report shows.
    int checks_of(const std::string& path) const {
        const std::string line = "AV scanning of file=" + path + " has been started\n";
        const std::string report = env_->report();
        int n = 0;
        for (auto at = report.find(line); at != std::string::npos; at = report.find(line, at + 1))
            ++n;
        return n;
    }
    // Makes a file outside the folder and moves it in: a file written in
    // the folder would be checked at its close already. The daemon hears of
    // the move after the fact; it is awaited, as a late one drops the file's
    // result (settle).
    std::string move_in(const std::string& name, const std::string& text) {
        std::string flat = name;
        std::replace(flat.begin(), flat.end(), '/', '-');
        const std::string made = env_->dir.write("made-" + flat, text);
        const std::string path = files_ + "/" + name;
        EXPECT_EQ(::rename(made.c_str(), path.c_str()), 0) << path;
        moved_.push_back(path);
        return path;
    }
    // Makes the folders in the marked one and waits until the stand-in has
    // marked them: each in the next of its content groups, so that any two
    // of up to four are in different groups.
    void make_folders(const std::vector<std::string>& names) {
        const long long before = stats()["marks"];
        for (const std::string& n : names)
            ASSERT_EQ(::mkdir((files_ + "/" + n).c_str(), 0755), 0) << n;
        ASSERT_TRUE(eventually([&] {
            return stats()["marks"] == before + static_cast<long long>(names.size());
        })) << env_->sim->command("fan");
    }
    // Waits until the daemon was told of every move.
    void settle() {
        EXPECT_TRUE(eventually([&] {
            const std::string report = env_->report();
            for (const std::string& p : moved_)
                if (report.find(" file=" + p + " op=RENAME\n") == std::string::npos) return false;
            return true;
        })) << env_->report();
        moved_.clear();
    }
    // The stand-in's counters ("fan").
    std::map<std::string, long long> stats() {
        std::map<std::string, long long> out;
        std::istringstream in(env_->sim->command("fan"));
        for (std::string item; in >> item;) {
            const auto eq = item.find('=');
            out[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
        }
        return out;
    }
    bool reported(const std::string& part) const {
        return env_->report().find(part) != std::string::npos;
    }
    // The number of cache-size requests the stand-in was sent.
    long long cache_size_requests() { return env_->sim->numbers("cachesize").at(2); }

    std::unique_ptr<DaemonEnv> env_;
    std::string files_;
    pid_t pid_ = 0;
    std::vector<std::string> moved_;
};

TEST_P(FanotifyPace, AKnownFileWrittenWithEicarIsRefusedAtItsNextOpen) {
    const std::string path = move_in("known.txt", "clean for now\n");
    settle();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(path), 0);
    EXPECT_EQ(checks_of(path), 1) << env_->report();
    ASSERT_EQ(write_file(path, kEicar), 0);
    EXPECT_EQ(read_file(path), EPERM);
    EXPECT_EQ(read_file(path), EPERM);
    // The same with content of the very same size, written through a
    // descriptor opened before the file was known.
    const std::string clean(std::string(kEicar).size(), 'c');
    const std::string same = move_in("same-size.txt", clean);
    settle();
    const int fd = ::open(same.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(same), 0);
    EXPECT_EQ(read_file(same), 0);
    ASSERT_EQ(::pwrite(fd, kEicar, clean.size(), 0), static_cast<ssize_t>(clean.size()));
    ::close(fd);
    EXPECT_EQ(read_file(same), EPERM);
}

TEST_P(FanotifyPace, AfterABasesReloadAFileAllowedBeforeIsCheckedAgain) {
    const std::string path = move_in("before.txt", "allowed before the reload\n");
    settle();
    EXPECT_EQ(read_file(path), 0);
    EXPECT_EQ(read_file(path), 0);
    ASSERT_EQ(checks_of(path), 1) << env_->report();
    const long long requests = cache_size_requests();
    ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
    ASSERT_TRUE(eventually([&] {
        return env_->report().find("Antiviral bases were reloaded") != std::string::npos;
    })) << env_->report();
    // The module was told to forget what it allowed.
    EXPECT_TRUE(eventually([&] { return cache_size_requests() == requests + 1; }))
        << env_->sim->command("cachesize");
    EXPECT_EQ(read_file(path), 0);
    EXPECT_EQ(checks_of(path), 2) << env_->report();
    EXPECT_EQ(read_file(path), 0);
    EXPECT_EQ(checks_of(path), 2) << env_->report();
    // An infected file allowed never (refused before) stays refused.
    EXPECT_EQ(read_file(env_->eicar), EPERM);
}

// The files lie in eight folders, shared out over the stand-in's groups.
TEST_P(FanotifyPace, EightReadersOfTwoHundredFilesEachFileCheckedOnce) {
    constexpr int kFiles = 200;
    constexpr int kReaders = 8;
    constexpr int kRounds = 3;
    constexpr int kFolders = 8;
    std::vector<std::string> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back("d" + std::to_string(f));
    make_folders(folders);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i)
        paths.push_back(move_in(folders[i % kFolders] + "/many" + std::to_string(i) + ".txt",
                                "file " + std::to_string(i) + "\n"));
    settle();
    // From the first open on: opens of a file not yet known meet at its one
    // check; later ones are answered from the caches.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = 0; i < kFiles; ++i) {
                    const std::string& p =
                        paths[static_cast<std::size_t>((i * 7 + r * 31) % kFiles)];
                    if (read_file(p) != 0) ++failures;
                }
        });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures, 0);
    std::map<int, int> spread;  // checks per file -> files
    for (const std::string& p : paths) ++spread[checks_of(p)];
    EXPECT_EQ(spread, (std::map<int, int>{{1, kFiles}})) << env_->report().substr(0, 4000);
    EXPECT_EQ(env_->sim->command("fan").find("timeouts="), std::string::npos);
}

TEST_P(FanotifyPace, AKnownFileWrittenWithEicarIsRefusedFromTheCache) {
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

// A file reached through folders of two content groups: a write reported in
// one group has the file checked again at its next open in the other.
TEST_P(FanotifyPace, AKnownFileWrittenThroughAFolderOfAnotherGroupIsRefused) {
    make_folders({"a", "b"});
    ASSERT_EQ(stats()["groups"], 4);
    // Clean text of the EICAR file's size: only the write tells.
    const std::string clean(std::string(kEicar).size(), 'c');
    const std::string linked = move_in("a/linked.txt", clean);
    const std::string moved = move_in("a/moved.txt", clean);
    settle();
    for (const std::string& path : {linked, moved}) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(path), 0) << path;
        EXPECT_EQ(checks_of(path), 1) << env_->report();
    }
    // Given a second name in the other folder, written through it, and that
    // name removed again.
    const std::string alias = files_ + "/b/alias.txt";
    ASSERT_EQ(::link(linked.c_str(), alias.c_str()), 0);
    ASSERT_EQ(write_file(alias, kEicar), 0);
    ASSERT_EQ(::unlink(alias.c_str()), 0);
    EXPECT_EQ(read_file(linked), EPERM);
    // Moved to the other folder, written there and moved back.
    const std::string away = files_ + "/b/moved.txt";
    ASSERT_EQ(::rename(moved.c_str(), away.c_str()), 0);
    ASSERT_EQ(write_file(away, kEicar), 0);
    ASSERT_EQ(::rename(away.c_str(), moved.c_str()), 0);
    EXPECT_EQ(read_file(moved), EPERM);
    EXPECT_EQ(read_file(moved), EPERM);
    EXPECT_TRUE(eventually([&] {
        return reported(linked + "\tOPEN\tINFECTED EICAR-Test-File\n") &&
               reported(moved + "\tOPEN\tINFECTED EICAR-Test-File\n");
    })) << env_->report();
}

TEST_P(FanotifyPace, TheEnginesOwnOpensNeverReachTheDaemon) {
    // The first open of a file is checked: the engine server reads the file
    // in the marked folder, and the stand-in answers that open itself.
    const auto before = stats();
    EXPECT_EQ(read_file(env_->clean), 0);
    const auto after = stats();
    EXPECT_EQ(after.at("requests") - (before.count("requests") ? before.at("requests") : 0), 1);
    EXPECT_GT(after.at("exempt"), before.count("exempt") ? before.at("exempt") : 0);
}

INSTANTIATE_TEST_SUITE_P(ModuleCache, FanotifyPace, ::testing::Values(0, 1000),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Without") : std::string("With");
                         });

}  // namespace
