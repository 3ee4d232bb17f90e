// The scan driver in process: walk, filter, loops, file systems, throttle,
// path lists and the file status cache, with the stand-in engine on real
// files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "scanner/qiv_scanner.h"
#include "scanner/stop_flags.h"
#include "scanner/tests/standin_engine.h"
#include "scanner/tests/test_env.h"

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

class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        stop_requested = 0;
        // The engine's temporary files and the cache's shared folder go to
        // the case's folder, not to /tmp.
        if (const char* tmp = getenv("TMP")) old_tmp = tmp;
        setenv("TMP", dir.path().c_str(), 1);
        mkdir((dir / "bases").c_str(), 0755);
        mkdir((dir / "t").c_str(), 0755);
        write_file(dir / "bases/standin.bases", standin_bases());
        settings.bases_folder = dir / "bases";
        settings.recursion = true;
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

TEST_F(WalkTest, TwoLinksToOneFolderWalkItOnceAndALinkToAnAncestorIsALoop) {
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

TEST_F(WalkTest, BindMountOfAnAncestorIsNotEntered) {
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

TEST_F(WalkTest, LinksInsideFoldersAreSkippedWhenNotFollowedButAnArgumentLinkIsScanned) {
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

TEST_F(WalkTest, MaskArgumentSelectsNamesAndStaysInForce) {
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

TEST_F(WalkTest, ExcludedFoldersMatchWholeComponentsAndMasksExcludeNames) {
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

TEST_F(WalkTest, FifoArgumentIsUnsupportedAndFifoInsideIsSkipped) {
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

TEST_F(WalkTest, ProcAndNetworkFileSystemsAreNotEntered) {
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

TEST_F(WalkTest, LoadThrottleSleepsUntilTheLoadIsBelowTheMaximum) {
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
TEST_F(WalkTest, ResultsReachScanDone) {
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

TEST_F(WalkTest, SignatureAcrossTheReadBoundaryIsFound) {
    // The stand-in reads 64 KiB at a time; the signature straddles the cut.
    file("big", std::string(64 * 1024 - 10, 'a') + kEicar + std::string(100, 'b'));
    RecordingScanner s;
    load(s);
    s.scanPath(root);
    ASSERT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0].second, 0x4u);
}

TEST_F(WalkTest, FileFoundUnchangedInTheCacheIsNotCheckedAgain) {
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

TEST_F(WalkTest, CountingModeCountsWithoutTheEngine) {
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

TEST_F(WalkTest, DeviceArgumentIsCheckedAsBootRecordsWithoutAction) {
    settings.object_actions[kOnInfected] = {"Remove", ""};
    RecordingScanner s;
    load(s);
    s.scanPath("/dev/null");
    ASSERT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0].first, "/dev/null");
    EXPECT_EQ(s.file_kind(), 16u);
    EXPECT_TRUE(s.errors.empty());
}

TEST_F(WalkTest, PathListSkipsMissingLinesAndWalksFolders) {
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

}  // namespace
