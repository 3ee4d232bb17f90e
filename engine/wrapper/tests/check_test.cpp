// Checking files and boot records with the demo bases: findings and their
// names, the object names the kernel is given, the argument errors and the
// mapping of the kernel's result flags.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/base_work.h"
#include "kernel/scan_object.h"
#include "wrapper/av_engine.h"
#include "wrapper_test_support.h"

namespace {

using namespace wrapper_testing;

// Runs one check and turns its outcome into a number: the code of the QivAVerror it throws, or 0
// when it returns normally, so a check that wrongly succeeds fails the comparison in the test. Any
// other exception type passes through. With `boot` set, the path goes to check_boot_records
// instead of check_file.
uint32_t check_error(QivAvEngine& engine, const char* path, bool boot = false) {
    try {
        if (boot) {
            engine.check_boot_records(path, 0, nullptr);
        } else {
            engine.check_file(path, 0, nullptr);
        }
    } catch (const QivAVerror& e) {
        return e.code();
    }
    return 0;
}

// Gives each test its own demo files, key and engine with loaded bases. The member order matters:
// destruction runs backwards, so the engine goes first, then the key, and the demo files both were
// set up from go last.
class WrapperCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is made before load_bases, the order kept by the tests that do not use this
        // fixture too. It sits behind a pointer so that it can be built here, from the finished
        // demo_.
        key_ = std::make_unique<TrustedKey>(demo_.trusted_key());
        engine_.load_bases(demo_.bases(), nullptr, nullptr, 0);
    }
    DemoCopy demo_;
    std::unique_ptr<TrustedKey> key_;
    RecordingEngine engine_;
};

// --- findings (need the kernel's record matching) ------------------------------

TEST_F(WrapperCheck, EicarIsReportedInfectedWithItsName) {
    for (const char* name : {"eicar.com", "eicar_padded.txt"}) {
        SCOPED_TRACE(name);
        CheckResult result;
        const uint32_t bits = engine_.check_file(demo_.file(name).c_str(), 0, &result);
        // Compared whole, not masked: a finding in these files must set no other bit.
        EXPECT_EQ(bits, RESULT_INFECTED);
        EXPECT_EQ(result.result, bits);
        EXPECT_EQ(result.infected, std::vector<std::string>{"EICAR-Test-File"});
        EXPECT_TRUE(result.cured.empty());
        EXPECT_EQ(engine_.state(), QivAvEngine::kReady);
    }
}

TEST_F(WrapperCheck, CleanFileGivesNoBits) {
    CheckResult result;
    EXPECT_EQ(engine_.check_file(demo_.file("clean.txt").c_str(), 0, &result), 0u);
    EXPECT_TRUE(result.infected.empty());
    EXPECT_TRUE(result.warning.empty());
    // One plain file makes exactly one finished object, reported under the path as the caller gave
    // it.
    ASSERT_EQ(engine_.done.size(), 1u);
    EXPECT_EQ(engine_.done[0], demo_.file("clean.txt"));
}

TEST_F(WrapperCheck, NearMissIsAWarning) {
    CheckResult result;
    const uint32_t bits = engine_.check_file(demo_.file("variant.bin").c_str(), 0, &result);
    // The mask leaves other bits open; what counts is that a warning comes without the infected
    // bit, and that the name lands only in the warning list.
    EXPECT_EQ(bits & (RESULT_WARNING | RESULT_INFECTED), RESULT_WARNING);
    EXPECT_EQ(result.warning, std::vector<std::string>{"Demo-Variant"});
    EXPECT_TRUE(result.infected.empty());
}

TEST_F(WrapperCheck, ResultListsAreAppendedNotReplaced) {
    CheckResult result;
    engine_.check_file(demo_.file("eicar.com").c_str(), 0, &result);
    engine_.check_file(demo_.file("eicar.com").c_str(), 0, &result);
    // One name from each of the two checks, 1 + 1 = 2. A caller that reuses a CheckResult must
    // empty its lists itself, or names of earlier files stay in them.
    EXPECT_EQ(result.infected.size(), 2u);
}

TEST_F(WrapperCheck, ThreatInsideTheToyArchiveIsFoundUnderItsComposedName) {
    const std::string archive = demo_.file("inside.qar");
    CheckResult result;
    const uint32_t bits = engine_.check_file(archive.c_str(), CHECK_ARCHIVES, &result);
    EXPECT_EQ(bits & RESULT_INFECTED, RESULT_INFECTED);
    EXPECT_EQ(result.infected, std::vector<std::string>{"Demo-Inside-Archive"});
    // An entry is named by the archive's path, a slash and its own name. The list is searched
    // rather than indexed because it can hold other objects of the same check as well.
    EXPECT_NE(std::find(engine_.done.begin(), engine_.done.end(), archive + "/inner.bin"),
              engine_.done.end());
    // Without the archive option the entry is not looked at.
    CheckResult plain;
    EXPECT_EQ(engine_.check_file(archive.c_str(), 0, &plain) & RESULT_INFECTED, 0u);
}

// --- arguments and states ------------------------------------------------------

TEST_F(WrapperCheck, ArgumentErrors) {
    EXPECT_EQ(check_error(engine_, nullptr), QIVAV_INVALID_ARGUMENT);
    EXPECT_EQ(check_error(engine_, demo_.root().c_str()), QIVAV_INVALID_ARGUMENT);
    EXPECT_EQ(check_error(engine_, (demo_.root() + "/missing").c_str()), QIVAV_FILE_NOT_FOUND);
    // Here a regular file is used as if it were a folder. The system reports that differently from
    // a missing name, yet the caller gets the same code for both.
    EXPECT_EQ(check_error(engine_, (demo_.file("clean.txt") + "/below").c_str()),
              QIVAV_FILE_NOT_FOUND);
    // The refused checks above must leave the engine ready for the next one.
    EXPECT_EQ(engine_.state(), QivAvEngine::kReady);
    try {
        // Outside a check stop_scan throws instead of doing nothing, which is why
        // NewQivAvEngine::stop_quietly looks at the state before it calls it.
        engine_.stop_scan();
        ADD_FAILURE() << "stopped without a check";
    } catch (const QivAVerror& e) {
        EXPECT_EQ(e.code(), QIVAV_NOT_READY);
    }
}

TEST_F(WrapperCheck, FileInAFolderWithoutSearchPermission) {
    const std::string folder = demo_.root() + "/closed";
    std::filesystem::create_directory(folder);
    write_file(folder + "/f", "x");
    // Without search permission on the folder even looking up the file's attributes fails, so the
    // error must be told apart from a missing file.
    chmod(folder.c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(check_error(engine_, (folder + "/f").c_str()), QIVAV_PERMISSION);
    } else {
        // Root passes any folder permission: the check runs in a child that has
        // given up root, with the bases it inherited (as an engine server does).
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first, because after setuid the process no longer has the right
            // to change it. Exit code 2 means root could not be given up, 1 means the check gave
            // another result, 0 is success. _exit ends the child here without unwinding, so it
            // neither goes on with the test run nor destroys the fixture it shares with the
            // parent's copy.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            _exit(check_error(engine_, (folder + "/f").c_str()) == QIVAV_PERMISSION ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Gives the owner access again, without which a run that is not root could not delete the file
    // inside.
    chmod(folder.c_str(), 0700);
}

TEST_F(WrapperCheck, LongPathsAreCutAtTheFront) {
    // Builds a file whose absolute path has exactly `length` bytes.
    auto make_path = [&](size_t length, const std::string& tag) {
        std::string path = demo_.root() + "/" + tag;
        std::filesystem::create_directory(path);
        // Each round adds a slash and a 200-byte folder name, keeping every name below the usual
        // limit of 255 bytes. For a start of 22 bytes and a length of 511 the path grows to 223,
        // then 424; 625 would be too long, so a slash and 86 times "f" fill the rest.
        while (path.size() + 1 + 200 < length) {
            path.push_back('/');
            path.append(200, 'd');
            std::filesystem::create_directory(path);
        }
        path.push_back('/');
        path.append(length - path.size(), 'f');
        write_file(path, "plain\n");
        EXPECT_EQ(path.size(), length);
        return path;
    };
    // The two lengths sit on either side of the limit: 511 bytes are passed on whole, 512 are one
    // too many.
    const std::string exact = make_path(511, "a");
    const std::string longer = make_path(512, "b");
    engine_.check_file(exact.c_str(), 0, nullptr);
    engine_.check_file(longer.c_str(), 0, nullptr);
    ASSERT_GE(engine_.begun.size(), 2u);
    EXPECT_EQ(engine_.begun.front(), exact);
    // Three dots and the last 508 bytes make 511 again. Of the 512-byte path the first four bytes
    // are lost, and the end, which holds the file name, is kept.
    const std::string expected = "..." + longer.substr(longer.size() - 508);
    EXPECT_EQ(expected.size(), 511u);
    EXPECT_NE(std::find(engine_.begun.begin(), engine_.begun.end(), expected), engine_.begun.end());
}

TEST_F(WrapperCheck, BootRecordsOfARegularFileAreRefused) {
    EXPECT_EQ(check_error(engine_, demo_.file("clean.txt").c_str(), true), QIVAV_INVALID_ARGUMENT);
    EXPECT_EQ(check_error(engine_, (demo_.root() + "/missing").c_str(), true),
              QIVAV_FILE_NOT_FOUND);
    EXPECT_EQ(check_error(engine_, nullptr, true), QIVAV_INVALID_ARGUMENT);
}

TEST_F(WrapperCheck, BootRecordsOfADeviceMakeTwoPasses) {
    // A character device stands in for a disk: reading it gives zero sectors.
    const char* device = "/dev/zero";
    struct stat st;
    if (stat(device, &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << device << " is not available here";
    CheckResult result;
    engine_.check_boot_records(device, 0, &result);
    std::vector<std::string> passes;
    // Only the names of the passes themselves are kept, in the order they began. The comparison
    // below therefore also proves that the master boot record comes first and that neither pass is
    // repeated.
    for (const std::string& name : engine_.begun) {
        if (name.find(" record of ") != std::string::npos) passes.push_back(name);
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"Master boot record of /dev/zero",
                                                "Boot record of /dev/zero"}));
    EXPECT_EQ(result.result & RESULT_INFECTED, 0u);
    EXPECT_EQ(engine_.state(), QivAvEngine::kReady);
}

// A loop device over a disk image, detached at the end; skipped where the
// machine does not allow one (no root, no loop support).
TEST_F(WrapperCheck, BootRecordsOfALoopDeviceMakeTwoPasses) {
    const std::string image = demo_.root() + "/disk.img";
    write_file(image, std::string(1 << 20, '\0'));
    // losetup picks a free device, attaches the image and prints the device's name, which is read
    // from the pipe below. Its error text is dropped since a failure only skips the test.
    const std::string command = "losetup -f --show '" + image + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) GTEST_SKIP() << "losetup cannot be run";
    char line[256] = {};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    std::string device = got ? line : "";
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r')) device.pop_back();
    // Both are needed: the exit status tells whether the image was attached, and the name is what
    // the check and the later detaching work on.
    if (status != 0 || device.empty())
        GTEST_SKIP() << "no loop device can be set up here (needs root and loop support)";
    // Detaching in a destructor also covers the early return of a failing ASSERT below. As a local
    // object it runs before the fixture's members, and so the demo files, are destroyed.
    struct Detach {
        std::string device;
        ~Detach() { std::system(("losetup -d '" + device + "'").c_str()); }
    } detach{device};
    struct stat st;
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    ASSERT_TRUE(S_ISBLK(st.st_mode));
    CheckResult result;
    engine_.check_boot_records(device.c_str(), 0, &result);
    std::vector<std::string> passes;
    for (const std::string& name : engine_.begun) {
        if (name.find(" record of ") != std::string::npos) passes.push_back(name);
    }
    EXPECT_EQ(passes, (std::vector<std::string>{"Master boot record of " + device,
                                                "Boot record of " + device}));
    EXPECT_EQ(result.result & RESULT_INFECTED, 0u);
}

// --- result bits -----------------------------------------------------------------

TEST(WrapperResultFlags, KernelFlagsMapToResultBits) {
    // No bases are loaded and no check runs: the mapping works on the bare flags.
    QivAvEngine engine;
    struct Case {
        uint32_t kernel;
        uint32_t bits;
    };
    // Several kernel flags may share one result bit, and some, such as 0x80, give none. The last
    // row shows that combined flags are mapped one by one and joined: 0x8011 gives three bits.
    const Case cases[] = {
        {0x0, 0},
        {0x1, RESULT_INFECTED},
        {0x2, 0},  // cured without a finding sets nothing
        {0x4, RESULT_SUSPICIOUS},
        {0x8, RESULT_WARNING},
        {0x10, RESULT_CURE_FAILED},
        {0x20, RESULT_CORRUPTED},
        {0x40, RESULT_NOT_PROCESSED},
        {0x80, 0},
        {0x200, RESULT_DELETED},
        {0x400, RESULT_PROTECTED},
        {0x800, RESULT_PROTECTED},
        {0x2000, RESULT_NOT_PROCESSED},
        {0x4000, RESULT_ERROR},
        {0x8000, RESULT_ERROR},
        {0x10000, RESULT_ERROR},
        {0x20000, RESULT_NOT_PROCESSED},
        {0x100000, RESULT_NOT_PROCESSED},
        {0x200000, RESULT_NOT_PROCESSED},
        {0x1000000, 0},
        {0x1 | 0x10 | 0x8000, RESULT_INFECTED | RESULT_CURE_FAILED | RESULT_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine.result_flags(c.kernel), c.bits) << std::hex << c.kernel;
}

// Feeds the callback the messages of two findings, some cured, in the middle
// of a real check, and asks for the bits then.
class FeedingEngine : public QivAvEngine {
public:
    int cured_count = 1;
    uint32_t bits = 0;
    uint32_t stop_after_cured = 0;
    uint32_t stop_after_infected = 0;
    void on_object_begin() override {
        // The hook can be called for more than one object in a check. Feeding only once keeps the
        // name counts at the numbers the test expects.
        if (fed) return;
        fed = true;
        qivkernel::ScanObject object{};
        // Message 515 adds a cured name and 514 an infected one. The stop word is read after the
        // cured messages and again after the first finding, to show which of them asks for a stop.
        for (int i = 0; i < cured_count; ++i) engine_callback(515, &object);
        stop_after_cured = qivkernel::bdata()->stop;
        engine_callback(514, &object);
        stop_after_infected = qivkernel::bdata()->stop;
        engine_callback(514, &object);
        // Asked while the check is still running, since the answer for infected plus cured depends
        // on the names collected so far and not on the flags alone.
        bits = result_flags(0x1 | 0x2);
    }
    bool fed = false;
};

TEST(WrapperResultFlags, CuredPartlyOrWhollyByTheNumberOfNames) {
    struct Case {
        int cured;
        uint32_t options;
        uint32_t bits;
        uint32_t stop_after_infected;
    };
    // Two findings are fed each time. One cured name against two infected ones means partly cured;
    // two against two means wholly cured. The second case also sets the stop option, so the stop
    // word must be 1 after the first finding.
    for (const Case& c : {Case{1, 0, RESULT_INFECTED | RESULT_CURED_PARTLY, 0},
                          Case{2, CHECK_STOP_AT_FIRST, RESULT_INFECTED | RESULT_CURED, 1}}) {
        SCOPED_TRACE(c.cured);
        DemoCopy demo;
        TrustedKey key(demo.trusted_key());
        FeedingEngine engine;
        engine.cured_count = c.cured;
        engine.load_bases(demo.bases(), nullptr, nullptr, 0);
        // Fresh in each round: the lists are appended to, so names left from the first case would
        // upset the counts of the second.
        CheckResult result;
        engine.check_file(demo.file("clean.txt").c_str(), c.options, &result);
        EXPECT_EQ(engine.bits, c.bits);
        // Both names come from the fed messages, as the file itself is clean. In the second case
        // the later finding is still recorded although a stop was already requested.
        EXPECT_EQ(result.infected.size(), 2u);
        EXPECT_EQ(result.cured.size(), static_cast<size_t>(c.cured));
        // Cured messages never stop a check; a finding does with option 0x2.
        EXPECT_EQ(engine.stop_after_cured, 0u);
        EXPECT_EQ(engine.stop_after_infected, c.stop_after_infected);
    }
}

}  // namespace
