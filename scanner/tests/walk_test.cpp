// The scan driver in process: walk, filter, loops, file systems, throttle,
// path lists and the file status cache, with the stand-in engine on real
// files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "scanner/qiv_scanner.h"
#include "scanner/stop_flags.h"
#include "scanner/tests/standin_engine.h"
#include "scanner/tests/test_env.h"
#include "winapi/handles.h"

using namespace scantest;

namespace {

// File-system types and load averages chosen by the test.
class FakeSystem : public ScanSystem {
public:
    int fs_type(const std::string& path, int fd, long& type) override {
        for (const auto& [prefix, t] : types) {
            if (path.compare(0, prefix.size(), prefix) == 0) {
                type = t;
                return 0;
            }
        }
        return ScanSystem::fs_type(path, fd, type);
    }
    bool load_average(double& one) override {
        if (loads.empty()) return false;
        one = loads.front();
        loads.erase(loads.begin());
        return true;
    }
    void sleep_second() override { ++sleeps; }

    std::vector<std::pair<std::string, long>> types;
    std::vector<double> loads;
    int sleeps = 0;
};

class RecordingScanner : public QivScanner {
public:
    explicit RecordingScanner(std::shared_ptr<ScanSystem> system = nullptr)
        : QivScanner([] { return std::make_unique<StandInEngine>(); }, std::move(system)) {}

    bool scanFile(const std::string& path, uint64_t size, bool is_folder) override {
        bool ok = QivScanner::scanFile(path, size, is_folder);
        if (ok) (is_folder ? folders : files).push_back(path);
        if (ok && !is_folder) sizes[path] = size;
        return ok;
    }
    bool sizeWanted() const override { return want_size; }
    bool scanDone(const std::string& path, uint32_t bits) override {
        done.emplace_back(path, bits);
        return QivScanner::scanDone(path, bits);
    }
    bool scanError(const std::string& path, const std::string& text) override {
        errors.emplace_back(path, text);
        return true;
    }
    void message(const char* format, ...) override { messages.push_back(format); }

    std::vector<std::string> files, folders, messages;
    bool want_size = false;
    std::map<std::string, uint64_t> sizes;  // as scanFile was told
    std::vector<std::pair<std::string, uint32_t>> done;
    std::vector<std::pair<std::string, std::string>> errors;
};

// A temporary folder of the test program for the engine's temporary files
// and the cache's shared folder, not /tmp: the compatibility layer keeps the
// folder it found at its first use for the life of the process, so it must
// outlive every case.
class ProgramTemp : public ::testing::Environment {
public:
    void SetUp() override { dir = std::make_unique<TempDir>(); }
    void TearDown() override { dir.reset(); }
    static inline std::unique_ptr<TempDir> dir;
};
::testing::Environment* const kProgramTemp = ::testing::AddGlobalTestEnvironment(new ProgramTemp);

// Every case runs with the walk's own reading and with the read-ahead.
class WalkTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        stop_requested = 0;
        if (const char* tmp = getenv("TMP")) old_tmp = tmp;
        setenv("TMP", ProgramTemp::dir->path().c_str(), 1);
        mkdir((dir / "bases").c_str(), 0755);
        mkdir((dir / "t").c_str(), 0755);
        write_file(dir / "bases/standin.bases", standin_bases());
        settings.bases_folder = dir / "bases";
        settings.recursion = true;
        settings.read_ahead = GetParam();
        root = dir / "t";
    }
    void TearDown() override {
        if (old_tmp) {
            setenv("TMP", old_tmp->c_str(), 1);
        } else {
            unsetenv("TMP");
        }
    }
    void load(RecordingScanner& s) { s.load(settings, nullptr, nullptr); }
    void mk(const std::string& rel) {
        ASSERT_EQ(mkdir((root + "/" + rel).c_str(), 0755), 0) << rel;
    }
    void file(const std::string& rel, const std::string& text = "x") {
        write_file(root + "/" + rel, text);
    }
    void link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + rel).c_str()), 0);
    }
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    TempDir dir;
    ScanSettings settings;
    std::string root;
    std::optional<std::string> old_tmp;
};

TEST_P(WalkTest, TwoLinksToOneFolderWalkItOnceAndALinkToAnAncestorIsALoop) {
    mk("a");
    file("a/f");
    mk("b");
    link(root + "/a", "b/l1");
    link(root + "/a", "b/l2");
    link(root, "a/up");
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/a/f"}));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].first, root);
    EXPECT_EQ(s.errors[0].second, root + "/a/up recursive directory loop detected");
}

TEST_P(WalkTest, BindMountOfAnAncestorIsNotEntered) {
    mk("a");
    file("a/f");
    mk("a/mnt");
    if (mount(root.c_str(), (root + "/a/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts need privileges this machine does not give";
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    umount2((root + "/a/mnt").c_str(), MNT_DETACH);
    EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/a/f"}));
}

TEST_P(WalkTest, LinksInsideFoldersAreSkippedWhenNotFollowedButAnArgumentLinkIsScanned) {
    file("real", kEicar);
    link(root + "/real", "link");
    settings.follow_symlinks = false;
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    EXPECT_EQ(s.files, (std::vector<std::string>{root + "/real"}));
    s.files.clear();
    s.scanPath(root + "/link");
    EXPECT_EQ(s.files, (std::vector<std::string>{root + "/real"}));
}

TEST_P(WalkTest, MaskArgumentSelectsNamesAndStaysInForce) {
    file("a.exe");
    file("b.txt");
    mk("sub");
    file("sub/c.exe");
    mk("x.exe");
    file("x.exe/d.exe");
    RecordingScanner s;
    load(s);
    s.scanPath(root + "/*.exe");
    EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/a.exe", root + "/x.exe/d.exe"}));
    s.files.clear();
    s.scanPath(root + "/b.txt");
    EXPECT_TRUE(s.files.empty()) << "the mask of the earlier argument still applies";
}

TEST_P(WalkTest, ExcludedFoldersMatchWholeComponentsAndMasksExcludeNames) {
    mk("tmp");
    file("tmp/x");
    mk("tmpX");
    file("tmpX/y");
    file("keep.txt");
    file("skip.log");
    settings.excluded_folders = {root + "/tmp"};
    settings.exclude_masks = {"*.log"};
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/keep.txt", root + "/tmpX/y"}));
}

TEST_P(WalkTest, FifoArgumentIsUnsupportedAndFifoInsideIsSkipped) {
    ASSERT_EQ(mkfifo((root + "/p").c_str(), 0600), 0);
    file("f");
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    EXPECT_EQ(s.files, (std::vector<std::string>{root + "/f"}));
    EXPECT_TRUE(s.errors.empty());
    s.scanPath(root + "/p");
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].second, "unsupported file type");
}

TEST_P(WalkTest, ProcAndNetworkFileSystemsAreNotEntered) {
    mk("proc");
    file("proc/a");
    mk("nfs");
    file("nfs/b");
    file("c");
    auto system = std::make_shared<FakeSystem>();
    system->types = {{root + "/proc", QivScanner::kProcFs}, {root + "/nfs", QivScanner::kNfs}};
    {
        RecordingScanner s(system);
        load(s);
        s.scanPath(root);
        EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/c", root + "/nfs/b"}));
    }
    settings.local_only = true;
    RecordingScanner s(system);
    load(s);
    s.scanPath(root);
    EXPECT_EQ(s.files, (std::vector<std::string>{root + "/c"}));
}

TEST_P(WalkTest, LoadThrottleSleepsUntilTheLoadIsBelowTheMaximum) {
    file("f");
    auto system = std::make_shared<FakeSystem>();
    system->loads = {2.0, 3.5, 2.0, 1.99};
    settings.max_load_average = 2;
    RecordingScanner s(system);
    load(s);
    s.scanPath(root);
    EXPECT_EQ(system->sleeps, 3);
    EXPECT_EQ(s.done.size(), 1u);
}

// The same results whether the walk takes each file's status by name (to
// tell scanFile its size) or only once the file is open.
TEST_P(WalkTest, ResultsReachScanDone) {
    file("e", "abc" + kEicar);
    file("w", kWarningSig);
    file("s", kSuspiciousSig);
    file("c", "clean");
    for (const bool want_size : {false, true}) {
        SCOPED_TRACE(want_size);
        RecordingScanner s;
        s.want_size = want_size;
        load(s);
        s.scanPath(root);
        std::map<std::string, uint32_t> got(s.done.begin(), s.done.end());
        EXPECT_EQ(got[root + "/e"], 0x4u);
        EXPECT_EQ(got[root + "/w"], 0x40u);
        EXPECT_EQ(got[root + "/s"], 0x80u);
        EXPECT_EQ(got[root + "/c"], 0x0u);
        EXPECT_EQ(s.statistics().infected, 1u);
        EXPECT_EQ(s.statistics().warnings, 1u);
        EXPECT_EQ(s.statistics().suspicious, 1u);
        EXPECT_EQ(s.statistics().files, 4u);
        EXPECT_EQ(s.statistics().total_size,
                  3 + kEicar.size() + kWarningSig.size() + kSuspiciousSig.size() + 5);
        EXPECT_EQ(s.sizes[root + "/c"], want_size ? 5u : QivScanner::kSizeNotTaken);
        EXPECT_EQ(s.sizes[root + "/e"], want_size ? 3 + kEicar.size() : QivScanner::kSizeNotTaken);
    }
}

TEST_P(WalkTest, SignatureAcrossTheReadBoundaryIsFound) {
    // The stand-in reads 64 KiB at a time; the signature straddles the cut.
    file("big", std::string(64 * 1024 - 10, 'a') + kEicar + std::string(100, 'b'));
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    ASSERT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0].second, 0x4u);
}

TEST_P(WalkTest, FileFoundUnchangedInTheCacheIsNotCheckedAgain) {
    // A file of a format the cache keys (an MS-DOS executable header).
    std::string mz = "MZ" + std::string(4094, '\0');
    file("c.exe", mz);
    settings.use_cache = true;
    settings.cache_database = dir / "vcache.db";
    {
        RecordingScanner s;
        load(s);
        s.scanPath(root);
        EXPECT_NE(std::find(s.messages.begin(), s.messages.end(),
                            std::string("%s was added to the vcache db")),
                  s.messages.end())
            << ::testing::PrintToString(s.messages);
    }
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    ASSERT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0].second, 0u);
    EXPECT_NE(std::find(s.messages.begin(), s.messages.end(),
                        std::string("%s no antivirus check needed")),
              s.messages.end());
}

TEST_P(WalkTest, CountingModeCountsWithoutTheEngine) {
    mk("d");
    file("d/a", kEicar);
    file("b", "12");
    QivScanner counter;
    counter.prepareCounting(settings);
    counter.scanPath(root);
    EXPECT_EQ(counter.statistics().files, 2u);
    EXPECT_EQ(counter.statistics().folders, 1u);
    EXPECT_EQ(counter.statistics().total_size, kEicar.size() + 2);
    EXPECT_EQ(counter.statistics().infected, 0u);
}

TEST_P(WalkTest, DeviceArgumentIsCheckedAsBootRecordsWithoutAction) {
    settings.object_actions[kOnInfected] = {"Remove", ""};
    RecordingScanner s;
    load(s);
    s.scanPath("/dev/null");
    ASSERT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0].first, "/dev/null");
    EXPECT_EQ(s.file_kind(), 16u);
    EXPECT_TRUE(s.errors.empty());
}

TEST_P(WalkTest, PathListSkipsMissingLinesAndWalksFolders) {
    mk("d");
    file("d/a");
    file("b");
    write_file(dir / "list", root + "/missing\n\n" + root + "/d\r\n" + root + "/b");
    RecordingScanner s;
    load(s);
    s.scanList(dir / "list");
    EXPECT_EQ(sorted(s.files), (std::vector<std::string>{root + "/b", root + "/d/a"}));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0].first, root + "/missing");
}

// The files the walk opened, from the folders' inotify open events.
class OpenWatch {
public:
    OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (fd_ >= 0) close(fd_);
    }
    void watch(const std::string& folder) {
        const int wd = inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
        ASSERT_GE(wd, 0) << folder;
        folders_[wd] = folder;
    }
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (!(e->mask & IN_ISDIR) && e->len > 0)
                    out.push_back(folders_[e->wd] + "/" + e->name);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
        }
        return out;
    }

private:
    int fd_;
    std::map<int, std::string> folders_;
};

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Files interleaved with folders, links, excluded names and an excluded
// folder, some of them vanishing or turning into links while the walk goes
// on (from scanDone, so at a fixed point of the walk): the read-ahead
// reports the same files, results and errors in the same order as the walk
// alone, and opens nothing the walk skips.
TEST_P(WalkTest, SameReportsInTheSameOrderAndNothingSkippedIsOpened) {
    mk("a");
    mk("a/skip");
    mk("b");
    for (int i = 0; i < 60; ++i) {
        file("f" + std::to_string(i), i % 7 == 0 ? "abc" + kEicar : "clean " + std::to_string(i));
        file("a/g" + std::to_string(i) + (i % 5 == 0 ? ".tmp" : ""), "a file");
        if (i % 10 == 0) file("a/skip/h" + std::to_string(i), kEicar);
    }
    file("b/inner", kEicar);
    link(root + "/b", "to_b");
    link(root + "/f1", "to_f1");
    settings.excluded_folders = {root + "/a/skip"};
    settings.exclude_masks = {"*.tmp"};
    settings.follow_symlinks = false;
    OpenWatch watch;
    for (const char* folder : {"", "/a", "/a/skip", "/b"}) watch.watch(root + folder);

    class Racing : public RecordingScanner {
    public:
        bool scanDone(const std::string& path, uint32_t bits) override {
            // When the tenth file is done the victims go, some replaced by
            // a link; which of them the walk met already depends on the
            // folder's order.
            if (done.size() == 10) {
                for (const std::string& victim : victims) {
                    unlink(victim.c_str());
                    if (victim.back() == '3') {
                        EXPECT_EQ(symlink("/dev/zero", victim.c_str()), 0);
                    }
                }
            }
            return RecordingScanner::scanDone(path, bits);
        }
        std::vector<std::string> victims;
    } s;
    for (int i = 0; i < 60; i += 3) s.victims.push_back(root + "/a/g" + std::to_string(i));
    load(s);
    const int before = open_descriptors();
    s.scanPath(root);
    const std::vector<std::string> opened = watch.opened();

    // The same walk without the read-ahead, on the tree as it is now.
    settings.read_ahead = 0;
    RecordingScanner plain;
    load(plain);
    plain.scanPath(root);
    std::vector<std::string> checked;
    for (const auto& [path, bits] : s.done) checked.push_back(path);
    // The victims are gone for the plain walk; the racing one checked
    // those it met (or opened ahead) before they went.
    std::vector<std::string> still;
    for (const std::string& path : checked) {
        if (std::find(s.victims.begin(), s.victims.end(), path) == s.victims.end())
            still.push_back(path);
    }
    std::vector<std::string> plain_checked;
    for (const auto& [path, bits] : plain.done) plain_checked.push_back(path);
    EXPECT_EQ(still, plain_checked);
    EXPECT_EQ(s.errors, plain.errors);
    EXPECT_EQ(s.statistics().infected, plain.statistics().infected);
    for (const std::string& path : opened) {
        EXPECT_EQ(path.find("/skip/"), std::string::npos) << path;
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }
    // Every file checked was opened; only files checked were opened (the
    // stand-in engine opens each again through its descriptor).
    std::vector<std::string> opened_once = sorted(opened);
    opened_once.erase(std::unique(opened_once.begin(), opened_once.end()), opened_once.end());
    EXPECT_EQ(opened_once, sorted(checked));
    EXPECT_EQ(open_descriptors(), before);
}

// A stop (as the signal handler asks it) ends the walk after the file being
// checked: nothing opened ahead is checked, every descriptor is closed when
// the walk returns, and at no time were more files open than the read-ahead
// allows (its slots, the file being checked and the folders).
TEST_P(WalkTest, StopEndsTheWalkWithEverythingClosedAndTheFilesAheadBounded) {
    mk("d");
    for (int i = 0; i < 200; ++i) file("d/f" + std::to_string(i), "clean " + std::to_string(i));
    class Stopping : public RecordingScanner {
    public:
        bool scanDone(const std::string& path, uint32_t bits) override {
            most_open = std::max(most_open, open_descriptors());
            if (done.size() + 1 == 50) stop_requested = 1;
            return RecordingScanner::scanDone(path, bits);
        }
        int most_open = 0;
    } s;
    load(s);
    OpenWatch watch;
    watch.watch(root + "/d");
    const int before = open_descriptors();
    s.scanPath(root);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(s.done.size(), 50u);
    EXPECT_EQ(s.statistics().files, 50u);
    // The stand-in engine's own descriptor of the file, the file and the
    // two folders, and the files ahead.
    EXPECT_LE(s.most_open, before + 4 + static_cast<int>(GetParam()));
    std::vector<std::string> opened = sorted(watch.opened());
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    EXPECT_LE(opened.size(), 50 + GetParam());
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(ReadAhead, WalkTest, ::testing::Values(0, 16),
                         [](const auto& info) { return info.param ? "Ahead" : "Alone"; });
