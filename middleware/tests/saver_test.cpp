// StringToFileSaver driven by a real Manager loop on real files.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "middleware/manager.h"
#include "middleware/string_to_file_saver.h"
#include "qivtest/temp_dir.h"

namespace {

// A folder that cannot be opened gives an empty set, because the loop condition turns a null
// handle into the end of the listing.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
    }
    if (d) ::closedir(d);
    return out;
}

// Uses lstat, so a symbolic link would be reported as itself and not as the file it points to. On
// failure the test is marked failed and a zeroed struct is returned.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Runs one save from start to end: the loop must return by itself once the saver is done, and
// nothing may stay registered with the manager.
void save(const std::string& target, const std::string& text) {
    mw::Manager m;
    m.add(new mw::StringToFileSaver(target, text));
    m.run();
    EXPECT_EQ(m.registered(), 0u);
}

TEST(MwSaverTest, ReplacesTheTargetKeepingItsOwnerAndMode) {
    qivtest::TempDir dir("mwsaver");
    const std::string target = dir.file("data.qiv");
    qivtest::write_text(target, "old");
    ::chmod(target.c_str(), 0640);
    // As root the old owner is one the saver could never be by accident.
    const uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 8765 : ::getegid();
    ASSERT_EQ(::chown(target.c_str(), uid, gid), 0);
    // Taken before the save, since a rename puts another inode under the same name while a rewrite
    // in place would keep this one.
    const ino_t old_inode = stat_of(target).st_ino;

    // 3,145,745 bytes: large enough to call for more than a token write, and odd, so that a writer
    // working in even-sized blocks has a short tail to handle.
    const std::string text(3 * 1024 * 1024 + 17, 'x');
    save(target, text);
    EXPECT_EQ(qivtest::read_text(target), text);
    const struct stat st = stat_of(target);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_NE(st.st_ino, old_inode) << "renamed over, not rewritten in place";
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.qiv"});

    // With no earlier file to copy the mode from, the target keeps the private 0600.
    save(dir.file("new.qiv"), "fresh");
    EXPECT_EQ(qivtest::read_text(dir.file("new.qiv")), "fresh");
    EXPECT_EQ(stat_of(dir.file("new.qiv")).st_mode & 07777, 0600u);
}

// Two savers for one target are alive at once, and neither is run: the temporary file must exist
// as soon as the constructor returns.
TEST(MwSaverTest, TemporaryFileIsPrivateUnpredictableAndBesideTheTarget) {
    qivtest::TempDir dir("mwsaver");
    const std::string target = dir.file("t.conf");
    mw::StringToFileSaver a(target, "a");
    mw::StringToFileSaver b(target, "b");
    ASSERT_GE(a.descriptor(), 0);
    ASSERT_GE(b.descriptor(), 0);
    EXPECT_NE(a.temporary_path(), b.temporary_path());
    for (const std::string& t : {a.temporary_path(), b.temporary_path()}) {
        // The folder prefix with no further slash after it means the file lies directly beside the
        // target, hence on the same file system, which rename needs.
        EXPECT_EQ(t.substr(0, dir.path().size() + 1), dir.path() + "/");
        EXPECT_EQ(t.find('/', dir.path().size() + 1), std::string::npos);
        EXPECT_EQ(stat_of(t).st_mode & 07777, 0600u);
    }
    // Destroyed without finishing: nothing is left.
}

TEST(MwSaverTest, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
    struct Case {
        const char* what;
        // Called on the saver before it joins the loop; null when the failure comes from the file
        // size limit instead.
        std::function<void(mw::StringToFileSaver&)> spoil;
        bool small_file_limit;
    };
    const Case cases[] = {
        {"error on the descriptor", [](mw::StringToFileSaver& s) { s.onError(); }, false},
        {"hang-up on the descriptor", [](mw::StringToFileSaver& s) { s.onHangUp(); }, false},
        {"a write fails part-way (file size limit)", nullptr, true},
    };
    for (const Case& c : cases) {
        qivtest::TempDir dir("mwsaver");
        const std::string target = dir.file("keep.conf");
        qivtest::write_text(target, "old content");
        // In a child, so that the file size limit touches nothing else.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
            // signal ignored the write fails with an error, the path under test: at most 5 of the
            // 100000 bytes fit.
            if (c.small_file_limit) {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit lim{5, 5};
                ::setrlimit(RLIMIT_FSIZE, &lim);
            }
            mw::Manager m;
            auto* s = new mw::StringToFileSaver(target, std::string(100000, 'n'));
            // The callback is invoked directly, and the saver is still added afterwards, so the
            // loop has to get rid of one that has already failed.
            if (c.spoil) c.spoil(*s);
            m.add(s);
            m.run();
            ::_exit(m.registered() == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Exit code 2 means that the saver stayed registered; a child killed by a signal fails the
        // WIFEXITED half.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        EXPECT_EQ(qivtest::read_text(target), "old content") << c.what;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"keep.conf"}) << c.what;
    }
}

// Here run() is never called: complete_pending() alone has to write the text, put the file in
// place and unregister the saver.
TEST(MwSaverTest, ExitSequenceCompletesPendingWritesAndBadFoldersAreRefused) {
    qivtest::TempDir dir("mwsaver");
    mw::Manager m;
    m.add(new mw::StringToFileSaver(dir.file("pending.qiv"), "written at exit"));
    m.complete_pending();
    EXPECT_EQ(m.registered(), 0u);
    EXPECT_EQ(qivtest::read_text(dir.file("pending.qiv")), "written at exit");

    try {
        m.add(new mw::StringToFileSaver(dir.file("no/such/folder.qiv"), "x"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The message comes from add(), so constructing a saver for a missing folder does not
        // throw; the failure shows only on registration.
        EXPECT_STREQ(e.what(), "Manager::add Trying to insert invalid socket");
    }
}

}  // namespace
