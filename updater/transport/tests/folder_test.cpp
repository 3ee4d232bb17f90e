// The folder transport: files copied from a local folder by the session, with
// size checks, resume and cancel; the remote and local path texts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "session_fixture.h"
#include "transport/net_transfer.h"

namespace {

using transporttest::SessionFixture;

std::string pattern(size_t size) {
    std::string data(size, '\0');
    // The first term repeats every 256 bytes; the second changes every 512, so data from a wrong
    // offset does not compare equal. Byte 0 is 0, for example, while byte 102400, the start of the
    // second block, is 200.
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 131) ^ (i >> 9));
    return data;
}

VRUPD::FileRecord record(const std::string& name, const std::string& folder, int32_t size) {
    VRUPD::FileRecord r(STRING(name), STRING(folder), VRUPD::kFileTypeBase, false, 0);
    // Set after construction because the constructor takes no size; -1 stands for a size that is
    // not known.
    r.size = size;
    return r;
}

// Descriptors of this process that name `path`.
int openCount(const std::string& path) {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        // readlink does not terminate its text, so the string is built from the returned length.
        // Entries that are no links, such as "." and "..", give -1 and are passed over.
        if (len > 0 && std::string(target, size_t(len)) == path) ++n;
    }
    closedir(dir);
    return n;
}

TEST(FolderTransport, Cases) {
    // Blocks are 102400 bytes, so this is two full ones and a last one of 95200.
    const size_t kSize = 300000;  // three blocks
    const std::string data = pattern(kSize);
    // The byte count covers only what this run copied: resuming after 4096 bytes reports 295904,
    // not 300000. A null trace means that the log must stay empty, not that it goes unchecked.
    struct Case {
        const char* name;
        bool sourcePresent;
        int32_t expectedSize;      // -2: the source's size
        const char* targetBefore;  // "", "part" (first 4096 bytes), "longer", "link"
        int abortAt;
        int result;
        const char* trace;
        uint32_t bytes;      // reported to the progress
        const char* target;  // "source", "part", "none", "kept"
    } cases[] = {
        {"unknown size taken from the source", true, -1, "", 0, 0, nullptr, kSize, "source"},
        {"known size", true, -2, "", 0, 0, nullptr, kSize, "source"},
        {"missing source with a known size", false, 10, "", 0, 3, nullptr, 0, "none"},
        {"source of another size", true, 11, "", 0, 17,
         "File presents on source but its size 300000 differs from expected 11 for '", 0, "none"},
        {"partial target resumed", true, -2, "part", 0, 0, nullptr, kSize - 4096, "source"},
        {"longer target copied anew", true, -2, "longer", 0, 0, nullptr, kSize, "source"},
        {"cancel between blocks", true, -2, "", 2, 19, nullptr, 102400, "part-block"},
        {"target is a link", true, -2, "link", 0, 18, "Too many levels of symbolic links", 0,
         "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qivtest::TempDir dir("upd-folder");
        const std::string source = dir / "src/";
        const std::string target = dir / "dst/";
        ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // Matches the server folder "bases/" of the record, which is joined to the source path to
        // find the file.
        ASSERT_EQ(mkdir((source + "bases").c_str(), 0755), 0);
        const std::string from = source + "bases/f.vrz";
        const std::string to = target + "f.vrz";
        const std::string victim = dir / "victim";
        if (c.sourcePresent) qivtest::write_text(from, data);
        const std::string before = c.targetBefore;
        if (before == "part") qivtest::write_text(to, data.substr(0, 4096));
        // Being longer than the source, this cannot be a part of it. The copy must also cut the
        // old tail, or the 100 extra bytes would remain and the comparison fail.
        if (before == "longer") qivtest::write_text(to, std::string(kSize + 100, 'z'));
        if (before == "link") {
            qivtest::write_text(victim, "victim");
            // Opening the target must fail on the link itself. If it were followed, the copy would
            // overwrite the victim file, whose text is checked at the end.
            ASSERT_EQ(symlink(victim.c_str(), to.c_str()), 0);
        }

        SessionFixture f;
        // The question is asked before each block: a cancel at the second one leaves exactly one
        // block of 102400 bytes, and 0 means no cancel.
        if (c.abortAt) f.abortAtPoll(c.abortAt);
        f.session.setTargetFolder(target);
        ASSERT_TRUE(f.session.setSource(VRUPD::Url(source), true));
        EXPECT_EQ(f.session.source().protocol, VRUPD::PROTOCOL_FILE);
        const int32_t size = c.expectedSize == -2 ? int32_t(kSize) : c.expectedSize;
        f.session.setFile(record("f.vrz", "bases/", size));
        EXPECT_EQ(f.session.getFile(), c.result) << f.log.all();
        if (c.trace)
            EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        else
            EXPECT_TRUE(f.log.lines().empty()) << f.log.all();
        EXPECT_EQ(f.received(), c.bytes);
        const std::string expected = c.target;
        if (expected == "source") {
            // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 bytes of binary
            // data.
            EXPECT_TRUE(qivtest::read_text(to) == data);
        }
        if (expected == "none") {
            // A missing source or a wrong size has to be found before the target is created, so
            // not even an empty file may be left.
            EXPECT_FALSE(qivtest::exists_nofollow(to));
        }
        if (expected == "part-block") {
            // The block already written stays on disk after a cancel; a later run resumes from it.
            EXPECT_TRUE(qivtest::read_text(to) == data.substr(0, 102400));
        }
        if (expected == "kept") {
            EXPECT_EQ(qivtest::read_text(victim), "victim");
        }
        // Both files are closed on every return.
        EXPECT_EQ(f.session.target(), nullptr);
        EXPECT_EQ(openCount(from), 0);
        EXPECT_EQ(openCount(to), 0);
        if (c.result == 18) {
            // A target that cannot be opened is also reported to the journal, once, with the
            // result code and the target's full path.
            ASSERT_EQ(f.journal.messages().size(), 1u);
            EXPECT_EQ(f.journal.messages()[0].code, 18);
            EXPECT_EQ(f.journal.messages()[0].first, to);
        }
    }
}

// A cancelled copy asked again goes on after the bytes on disk.
TEST(FolderTransport, CancelledCopyResumes) {
    const std::string data = pattern(500000);
    qivtest::TempDir dir("upd-folder");
    qivtest::write_text(dir / "f.vrz", data);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    {
        // The scope ends the first session before the second begins, so the partial file on disk
        // is all that passes between them.
        SessionFixture f;
        f.session.setTargetFolder(dir / "dst/");
        ASSERT_TRUE(f.session.setSource(VRUPD::Url(dir.path() + "/"), false));
        f.abortAtPoll(3);
        f.session.setFile(record("f.vrz", "/", int32_t(data.size())));
        EXPECT_EQ(f.session.getFile(), 19);
        // The cancel at the third question lets two blocks through, 204800 bytes.
        EXPECT_EQ(f.received(), 2u * 102400);
    }
    // The next run.
    SessionFixture f;
    f.session.setTargetFolder(dir / "dst/");
    ASSERT_TRUE(f.session.setSource(VRUPD::Url(dir.path() + "/"), false));
    f.session.setFile(record("f.vrz", "/", int32_t(data.size())));
    EXPECT_EQ(f.session.getFile(), 0) << f.log.all();
    // Only the remaining 295200 bytes are counted; a copy begun anew would report 500000.
    EXPECT_EQ(f.received(), data.size() - 2u * 102400);
    EXPECT_TRUE(qivtest::read_text(dir / "dst/f.vrz") == data);
}

// A mounted share, stood in for by a tmpfs where one can be mounted (else
// the plain folder): the transport only uses file operations.
TEST(FolderTransport, FromMountedShare) {
    qivtest::TempDir dir("upd-share");
    const std::string share = dir / "share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    struct Mount {
        explicit Mount(const std::string& at) : at(at) {
            // Mounting needs privileges. A failure is only remembered, and the test goes on with
            // the plain folder.
            mounted = mount("upd-share", at.c_str(), "tmpfs", 0, "size=8m") == 0;
        }
        ~Mount() {
            // Detaching works even while something still uses the mount. As this object is
            // declared after the temporary folder, it is destroyed first, so the share is
            // unmounted before the folder goes.
            if (mounted) umount2(at.c_str(), MNT_DETACH);
        }
        std::string at;
        bool mounted;
    } mounted(share);
    // Made after the mount, since a tmpfs mounted later would hide it.
    ASSERT_EQ(mkdir((share + "/bases").c_str(), 0755), 0);
    const std::string data = pattern(250000);
    qivtest::write_text(share + "/bases/f.vrz", data);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    qivtest::write_text(dir / "dst/f.vrz", data.substr(0, 1000));
    SessionFixture f;
    f.session.setTargetFolder(dir / "dst/");
    ASSERT_TRUE(f.session.setSource(VRUPD::Url(share + "/"), true));
    f.session.setFile(record("f.vrz", "bases/", int32_t(data.size())));
    EXPECT_EQ(f.session.getFile(), 0) << f.log.all();
    // The 1000 bytes already in the target are kept, so 249000 are copied.
    EXPECT_EQ(f.received(), data.size() - 1000);
    EXPECT_TRUE(qivtest::read_text(dir / "dst/f.vrz") == data);
}

// The target file is not inherited by the programs the updater starts.
TEST(FolderTransport, TargetIsClosedOnExec) {
    qivtest::TempDir dir("upd-target");
    SessionFixture f;
    int error = 0;
    ASSERT_TRUE(f.session.openTarget(dir / "t", true, error));
    // Has to stop the test on null, because fileno below needs an open stream.
    ASSERT_NE(f.session.target(), nullptr);
    EXPECT_NE(fcntl(fileno(f.session.target()), F_GETFD) & FD_CLOEXEC, 0);
    f.session.closeTargetFile();
    EXPECT_EQ(f.session.target(), nullptr);
}

TEST(FolderTransport, RemoteAndLocalPaths) {
    // A server folder of "/" adds nothing to the source path. With a source path of "/" as well,
    // the result is the bare file name, even in the form that otherwise keeps its leading slash.
    struct Case {
        const char* sourcePath;
        const char* serverFolder;
        const char* withSlash;
        const char* withoutSlash;
    } cases[] = {
        {"/pub/bases/", "diffs/", "/pub/bases/diffs/f.vrz", "pub/bases/diffs/f.vrz"},
        {"/", "/", "f.vrz", "f.vrz"},
        {"/pub/", "/", "/pub/f.vrz", "pub/f.vrz"},
    };
    for (const auto& c : cases) {
        SessionFixture f;
        // The path is set directly, without setSource, because only the joining of texts is tested
        // and no file is opened.
        f.session.source().path = c.sourcePath;
        f.session.setFile(record("f.vrz", c.serverFolder, -1));
        f.session.setTargetFolder("/var/tmp/upd/");
        netSMB transfer(f.session);
        EXPECT_EQ(transfer.remotePath(true), c.withSlash);
        EXPECT_EQ(transfer.remotePath(false), c.withoutSlash);
        EXPECT_EQ(transfer.localPath(), "/var/tmp/upd/f.vrz");
    }
    SessionFixture f;
    f.session.setTargetFolder("/");
    f.session.setFile(record("f.vrz", "/", -1));
    netSMB transfer(f.session);
    // A target folder of "/" likewise gives the bare name and not "/f.vrz".
    EXPECT_EQ(transfer.localPath(), "f.vrz");
}

}  // namespace
