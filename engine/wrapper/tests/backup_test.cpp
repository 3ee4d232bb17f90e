// NewQivAvEngine: the cure decision, the backup before a cure and the flags
// it keeps for the engine server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kernel/base_work.h"
#include "wrapper/new_av_engine.h"
#include "wrapper_test_support.h"

namespace {

using namespace wrapper_testing;
namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(WrapperBackup, CureNeedsTheCureOptionAndABackupWhenAFolderIsSet) {
    DemoCopy demo;
    const std::string file = demo.file("clean.txt");
    {
        NewQivAvEngine engine("", 14, false, "");
        engine.checked_path = file;
        EXPECT_EQ(engine.before_cure("o", "t"), 0u);  // no cure option
        engine.check_options = CHECK_CURE;
        EXPECT_EQ(engine.before_cure("o", "t"), 1u);  // no backup folder: no copy
    }
    const std::string backups = demo.root() + "/backups/deeper";
    NewQivAvEngine engine("", 14, false, backups);
    NewQivAvEngine::ReplyWords reply;
    engine.reply = &reply;
    engine.check_options = CHECK_CURE;
    engine.checked_path = file;
    EXPECT_EQ(engine.before_cure("o", "t"), 1u);
    const std::string resolved = fs::canonical(file).string();
    const std::string copy = backups + resolved;
    EXPECT_EQ(read_file(copy), read_file(file));
    EXPECT_EQ(reply.status, 0u);
    // Every folder the backup made is private.
    for (fs::path p = fs::path(copy).parent_path();
         p.string().size() >= (demo.root() + "/backups").size(); p = p.parent_path()) {
        EXPECT_EQ(mode_of(p.string()), 0700u) << p;
    }
    // A second backup of the same file replaces the copy.
    write_file(file, "changed\n");
    EXPECT_EQ(engine.before_cure("o", "t"), 1u);
    EXPECT_EQ(read_file(copy), "changed\n");

    // A path that climbs through ".." is copied under its resolved name,
    // inside the backup folder.
    engine.checked_path = demo.root() + "/files/../files/clean.txt";
    write_file(file, "again\n");
    EXPECT_EQ(engine.before_cure("o", "t"), 1u);
    EXPECT_EQ(read_file(copy), "again\n");

    // A file that cannot be backed up refuses the cure and tells the server.
    engine.checked_path = demo.root() + "/missing";
    EXPECT_EQ(engine.before_cure("o", "t"), 0u);
    EXPECT_EQ(reply.status, NewQivAvEngine::kBackupFailed);
}

TEST(WrapperBackup, LinksAreNeverFollowed) {
    DemoCopy demo;
    const std::string backups = demo.root() + "/backups";
    NewQivAvEngine engine("", 14, false, backups);
    // The file under check is a link: nothing is copied through it.
    const std::string secret = demo.root() + "/secret";
    write_file(secret, "secret\n");
    const std::string link = demo.root() + "/files/link";
    ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);
    EXPECT_FALSE(engine.backup_file(link));

    // A link planted where the copy goes is not written through.
    const std::string file = demo.file("clean.txt");
    const std::string resolved = fs::canonical(file).string();
    const std::string copy = backups + resolved;
    ASSERT_TRUE(engine.make_dirs(fs::path(copy).parent_path().string()));
    const std::string victim = demo.root() + "/victim";
    write_file(victim, "victim\n");
    ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
    engine.backup_file(file);
    EXPECT_EQ(read_file(victim), "victim\n");
}

TEST(WrapperBackup, MakeDirsCreatesPrivateFolders) {
    DemoCopy demo;
    NewQivAvEngine engine("db", 7, true, "");
    EXPECT_EQ(engine.cache_path(), "db");
    EXPECT_EQ(engine.cache_days(), 7);
    EXPECT_TRUE(engine.cache_mail());
    const std::string deep = demo.root() + "/a/b/c";
    EXPECT_TRUE(engine.make_dirs(deep));
    for (const char* p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode_of(demo.root() + p), 0700u) << p;
    EXPECT_TRUE(engine.make_dirs(deep));  // exists: success
    write_file(demo.root() + "/plain", "x");
    EXPECT_FALSE(engine.make_dirs(demo.root() + "/plain/below"));
    EXPECT_FALSE(engine.make_dirs("relative-backup-folder/below"));
    EXPECT_FALSE(std::filesystem::exists("/below"));
}

TEST(WrapperBackup, ServerFlagsFromObjectsAndMessages) {
    NewQivAvEngine engine("", 14, false, "");
    NewQivAvEngine::ReplyWords reply;
    engine.reply = &reply;
    engine.on_object_done("o", RESULT_PROTECTED);
    engine.on_object_done("o", RESULT_CORRUPTED | RESULT_ERROR);
    EXPECT_TRUE(engine.protected_seen);
    EXPECT_TRUE(engine.corrupted_seen);
    EXPECT_TRUE(engine.error_seen);
    engine.on_object_message(6, "packer");
    EXPECT_EQ(reply.archive, 0u);
    engine.on_object_message(7, "archive");
    EXPECT_EQ(reply.archive, 1u);
}

TEST(WrapperBackup, StopRequestsOfTheServerStopTheCheck) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    struct Engine : NewQivAvEngine {
        Engine() : NewQivAvEngine("", 14, false, "") {}
        void on_object_done(const std::string&, uint32_t) override {
            stop_seen = qivkernel::bdata()->stop;
        }
        uint32_t stop_seen = 0;
    } engine;
    volatile std::sig_atomic_t stop = 1;
    engine.stop_request = &stop;
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    engine.check_file(demo.file("clean.txt").c_str(), 0, nullptr);
    EXPECT_EQ(engine.stop_seen, 1u);
    EXPECT_EQ(engine.state(), QivAvEngine::kReady);
}

}  // namespace

namespace {

using namespace wrapper_testing;

// The demo's curable file, cured through the engine server's engine with a
// backup folder: the copy holds the file as it was before the cure.
TEST(WrapperCure, CurableFileIsBackedUpThenCured) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    const std::string backups = demo.root() + "/backups";
    NewQivAvEngine engine("", 14, false, backups);
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    const std::string file = demo.file("curable.bin");
    const std::string original = read_file(file);
    const uint32_t options = CHECK_CURE | CHECK_ASK;
    engine.check_options = options;
    engine.checked_path = file;
    CheckResult result;
    const uint32_t bits = engine.check_file(file.c_str(), options, &result);
    EXPECT_EQ(bits & (RESULT_INFECTED | RESULT_CURED | RESULT_CURE_FAILED),
              RESULT_INFECTED | RESULT_CURED);
    EXPECT_EQ(result.infected, std::vector<std::string>{"Demo-Curable"});
    EXPECT_EQ(result.cured, std::vector<std::string>{"Demo-Curable"});
    EXPECT_NE(read_file(file), original);
    EXPECT_EQ(read_file(backups + std::filesystem::canonical(file).string()), original);
    // Cured: the file is clean now.
    EXPECT_EQ(engine.check_file(file.c_str(), 0, nullptr), 0u);
}

TEST(WrapperCure, RefusedCureLeavesTheFileAlone) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    RecordingEngine engine;  // answers 0 before every cure
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    const std::string file = demo.file("curable.bin");
    const std::string original = read_file(file);
    CheckResult result;
    const uint32_t bits = engine.check_file(file.c_str(), CHECK_CURE | CHECK_ASK, &result);
    EXPECT_EQ(bits & (RESULT_INFECTED | RESULT_CURED), RESULT_INFECTED);
    EXPECT_EQ(engine.cure_asked.size(), 1u);
    EXPECT_TRUE(result.cured.empty());
    EXPECT_EQ(read_file(file), original);
}

// A file checked on the caller's descriptor is read through it: the
// descriptor stays open at the caller's offset, a finding is the same as by
// path, and a cure (which opens the file for writing) still works.
TEST(WrapperCure, FileCheckedOnADescriptorKeepsItAndCanBeCured) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    const std::string backups = demo.root() + "/backups";
    NewQivAvEngine engine("", 14, false, backups);
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    for (const char* name : {"eicar.com", "curable.bin", "clean.txt"}) {
        SCOPED_TRACE(name);
        const std::string file = demo.file(name);
        const std::string original = read_file(file);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
        CheckResult by_fd;
        const uint32_t bits = engine.check_descriptor(fd, file.c_str(), 0, &by_fd);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
        CheckResult by_path;
        EXPECT_EQ(bits, engine.check_file(file.c_str(), 0, &by_path));
        EXPECT_EQ(by_fd.infected, by_path.infected);
        ASSERT_EQ(::close(fd), 0);  // still the caller's to close
        EXPECT_EQ(read_file(file), original);
    }
    const std::string file = demo.file("curable.bin");
    const std::string original = read_file(file);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint32_t options = CHECK_CURE | CHECK_ASK;
    engine.check_options = options;
    engine.checked_path = file;
    CheckResult result;
    const uint32_t bits = engine.check_descriptor(fd, file.c_str(), options, &result);
    ::close(fd);
    EXPECT_EQ(bits & (RESULT_INFECTED | RESULT_CURED | RESULT_CURE_FAILED),
              RESULT_INFECTED | RESULT_CURED);
    EXPECT_NE(read_file(file), original);
    EXPECT_EQ(engine.check_file(file.c_str(), 0, nullptr), 0u);
}

// The caller may hand over the file's first bytes, read from the descriptor
// already: they are taken instead of reading them again (a clean file whose
// given bytes are a threat's is found infected, which shows it), and a cure,
// which changes the file, makes the engine read the file itself again: the
// cured file is found clean at once instead of cured over and over.
TEST(WrapperCure, FirstBytesReadByTheCallerAreTakenUntilACureChangesTheFile) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    NewQivAvEngine engine("", 14, false, demo.root() + "/backups");
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    const auto check = [&](const std::string& file, const std::string& prefix, uint32_t options) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct stat st;
        EXPECT_EQ(::fstat(fd, &st), 0);
        CheckResult result;
        const uint32_t bits = engine.check_descriptor(
            fd, st, file.c_str(), options, &result,
            reinterpret_cast<const unsigned char*>(prefix.data()), uint32_t(prefix.size()));
        ::close(fd);
        return bits;
    };
    const std::string threat = read_file(demo.file("eicar.com"));
    const std::string look_alike = demo.root() + "/look_alike.txt";
    write_file(look_alike, std::string(threat.size(), 'x'));
    EXPECT_EQ(check(look_alike, read_file(look_alike), 0), 0u);
    EXPECT_NE(check(look_alike, threat, 0) & RESULT_INFECTED, 0u);

    const std::string file = demo.file("curable.bin");
    const std::string original = read_file(file);
    const uint32_t options = CHECK_CURE | CHECK_ASK;
    engine.check_options = options;
    engine.checked_path = file;
    EXPECT_EQ(
        check(file, original, options) & (RESULT_INFECTED | RESULT_CURED | RESULT_CURE_FAILED),
        RESULT_INFECTED | RESULT_CURED);
    EXPECT_NE(read_file(file), original);
    EXPECT_EQ(engine.check_file(file.c_str(), 0, nullptr), 0u);
}

}  // namespace
