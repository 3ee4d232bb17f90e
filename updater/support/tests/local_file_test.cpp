// Local file operations on real files, each case in its own folder. Cases
// that need a process without root's rights run in a child that becomes the
// user "nobody" when the tests run as root.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/recording.h"

namespace {

using qivtest::read_text;
using qivtest::TempDir;
using qivtest::write_text;
using VRUPD::LocalFile;

// Serves as user id and as group id, both when files are given away and when the child drops its
// rights.
constexpr uid_t kNobody = 65534;

// Copies by iterator, so zero bytes inside the text are kept.
std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // A failed lstat answers a mode that no test expects, so a missing file shows as a mismatch.
    // For a link this is the mode of the link, not of its target.
    if (::lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

bool is_link(const std::string& path) {
    struct stat st {};
    // lstat does not follow the link, so a dangling one is recognised as well.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> texts(const std::vector<STRING>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toString());
    return out;
}

size_t index_of(const std::vector<std::string>& list, const std::string& item) {
    // An item that is not in the list gives the list's size. Order checks mean something only once
    // the list is known to hold the item.
    return size_t(std::find(list.begin(), list.end(), item) - list.begin());
}

// Runs `body` without root's rights: in a child that becomes "nobody" when
// this process is root, in this process otherwise. `body` answers an empty
// text when all went well, else what went wrong.
std::string without_root(const std::function<std::string()>& body) {
    // The body then runs in the test process itself, so it must not change state that later cases
    // depend on.
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A failed gtest check in the child would not reach the parent's results. That is why the
        // body answers with a text, which travels through the pipe.
        std::string failure;
        // The order matters: once the user id is given up, the process may no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            failure = "cannot become nobody";
        else
            failure = body();
        // The child ends with _exit right after this, so the temporary folder it shares with the
        // parent is not deleted by a destructor in the child.
        ssize_t written = ::write(fds[1], failure.data(), failure.size());
        (void)written;
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. Otherwise the read loop would never see the
    // end of the pipe, even after the child is gone.
    std::string failure;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, size_t(n));
    ::close(fds[0]);
    // Waiting comes after the pipe is drained. A child blocked on a full pipe would never exit if
    // the parent waited first.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A body that crashes writes nothing, which would look like success. The added text turns it
    // into a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (child did not end cleanly)";
    return failure;
}

// Hands `path` to the user the unprivileged cases run as.
void give_away(const std::string& path) {
    // Without root there is nobody to give the file to, and the body runs as the owner anyway.
    // lchown changes a link itself, not its target.
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
    }
}

// Sets the umask for the life of the object.
class UmaskGuard {
public:
    // umask returns the previous mask while setting the new one. The mask belongs to the whole
    // process, so it has to be put back.
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST(LocalFile, ReadWriteAndSize) {
    TempDir dir("updlocal");
    updtest::RecordingLog log;
    // Filled beforehand, so that reading the empty file must also clear the caller's buffer.
    std::vector<uint8_t> content{1, 2, 3};

    write_text(dir / "empty", "");
    EXPECT_EQ(LocalFile(dir / "empty", &log).read(content), 0);
    EXPECT_TRUE(content.empty());

    content = {9};
    // 3 is the result for a missing file or folder throughout these tests.
    EXPECT_EQ(LocalFile(dir / "missing", &log).read(content), 3);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has("Read from file failed, because unable to open '" + dir / "missing" +
                        "', last error 'No such file or directory(2)'"))
        << log.all();

    // 100000 letters and two more bytes, a zero and 0xFF, make the 100002 expected below. The
    // second string is built with its length, since a plain literal would end at the zero.
    const std::string text(100000, 'q');
    EXPECT_EQ(LocalFile(dir / "f", &log).write(bytes(text + std::string("\0\xFF", 2))), 0);
    EXPECT_EQ(LocalFile(dir / "f", &log).read(content), 0);
    EXPECT_EQ(content, bytes(text + std::string("\0\xFF", 2)));
    EXPECT_EQ(LocalFile(dir / "f", &log).size(), 100002u);
    EXPECT_EQ(LocalFile(dir / "f", &log).write({}), 0);  // truncates
    EXPECT_EQ(read_text(dir / "f"), "");
    EXPECT_EQ(LocalFile(dir / "f", nullptr).size(), 0u);

    log.clear();
    // A missing file and an empty one both have size 0. Only the trace tells them apart.
    EXPECT_EQ(LocalFile(dir / "missing", &log).size(), 0u);
    EXPECT_TRUE(log.has("Failed get file size '" + dir / "missing" + "'")) << log.all();
    // write does not create missing parent folders.
    EXPECT_EQ(LocalFile(dir / "no/such/f", &log).write(bytes("x")), 3);
    EXPECT_TRUE(log.has("Write to file failed, because unable to open file '" + dir / "no/such/f"))
        << log.all();

    // A folder is no file to read: a clear failure, not its end offset.
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    // 18 is the general failure, whose text appears in the move test as "File operation failure".
    EXPECT_EQ(LocalFile(dir / "d", &log).read(content), 18);
    EXPECT_EQ(LocalFile(dir / "d", nullptr).size(), 0u);

    // Without a log the same answers.
    EXPECT_EQ(LocalFile(dir / "missing", nullptr).read(content), 3);
}

TEST(LocalFile, RemoveFilesLinksAndFolders) {
    TempDir dir("updlocal");
    updtest::RecordingLog log;

    // Removing what is not there counts as done and leaves no trace, so callers need not check
    // first.
    EXPECT_EQ(LocalFile(dir / "missing", &log).remove(), 0);
    EXPECT_TRUE(log.lines().empty());

    write_text(dir / "f", "x");
    EXPECT_EQ(LocalFile(dir / "f", &log).remove(), 0);
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "f"));
    EXPECT_TRUE(log.has("File unlinked successfully '" + dir / "f" + "'"));

    // A link to a read-only file elsewhere: the link goes, the file and its
    // mode stay.
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    write_text(dir / "outside/ro", "keep");
    ASSERT_EQ(::chmod((dir / "outside/ro").c_str(), 0444), 0);
    ASSERT_EQ(::symlink((dir / "outside/ro").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    log.clear();
    // Works on the link alone. Neither the read-only target nor, for the next link, the missing
    // target may get in the way.
    EXPECT_EQ(LocalFile(dir / "link", &log).remove(), 0);
    EXPECT_EQ(LocalFile(dir / "dangling", &log).remove(), 0);
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "link"));
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "dangling"));
    EXPECT_EQ(read_text(dir / "outside/ro"), "keep");
    // chmod follows links, so making "link" writable first would have changed this mode.
    EXPECT_EQ(mode_of(dir / "outside/ro"), 0444);
    EXPECT_FALSE(log.has("read-only")) << log.all();

    ASSERT_EQ(::mkdir((dir / "full").c_str(), 0755), 0);
    write_text(dir / "full/f", "x");
    log.clear();
    // Removing a folder is not recursive: one file inside is enough to refuse it.
    EXPECT_EQ(LocalFile(dir / "full", &log).remove(), 18);
    EXPECT_TRUE(log.has("Failed to remove folder '" + dir / "full" + "', last error '"));
    ASSERT_EQ(::unlink((dir / "full/f").c_str()), 0);
    // The same folder goes once it is empty. A trailing slash is accepted and shows up unchanged
    // in the trace.
    EXPECT_EQ(LocalFile(dir / "full/", &log).remove(), 0);
    EXPECT_TRUE(log.has("Folder unlinked successfully '" + dir / "full/" + "'"));
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "full"));
}

TEST(LocalFile, ReadOnlyFileIsMadeWritableBeforeItIsRemoved) {
    TempDir dir("updlocal");
    // The unprivileged user must be able to pass through this folder to reach the file below it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Deleting a file takes write permission on its folder, and changing its mode takes ownership
    // of the file. A separate folder lets the test hand over both.
    const std::string own = dir / "own";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    write_text(own + "/ro", "x");
    ASSERT_EQ(::chmod((own + "/ro").c_str(), 0444), 0);
    give_away(own);
    give_away(own + "/ro");
    // Root may write to a 0444 file whatever its mode says, so the read-only path shows only for
    // an ordinary user.
    std::string failure = without_root([&]() -> std::string {
        updtest::RecordingLog log;
        LocalFile file(own + "/ro", &log);
        if (!VRUPD::isReadOnly(file)) return "not read-only";
        if (LocalFile(own + "/ro", &log).remove() != 0) return "remove failed: " + log.all();
        // The trace proves that the mode was changed first. A plain unlink would have succeeded
        // too, because it asks only for rights on the folder.
        if (!log.has("File '" + own + "/ro' is read-only, changing file attributes"))
            return "no read-only trace: " + log.all();
        if (qivtest::exists_nofollow(own + "/ro")) return "still there";
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(LocalFile, MoveReplacesAFileAndKeepsTheTargetWhenTheMoveFails) {
    TempDir dir("updlocal");
    updtest::RecordingLog log;
    write_text(dir / "new", "new");
    write_text(dir / "target", "old");
    EXPECT_EQ(LocalFile(dir / "new", &log).moveTo(dir / "target"), 0);
    EXPECT_EQ(read_text(dir / "target"), "new");
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "new"));
    EXPECT_TRUE(
        log.has("Successfully moved file '" + dir / "new" + "' to '" + dir / "target" + "'"));

    // A rename that fails leaves the target as it was.
    log.clear();
    // The target exists and must survive: it may not be removed before it is certain that the
    // source can take its place.
    EXPECT_EQ(LocalFile(dir / "missing", &log).moveTo(dir / "target"), 3);
    EXPECT_EQ(read_text(dir / "target"), "new");
    EXPECT_TRUE(log.has("Failed to move file: '" + dir / "missing" + "' to '" + dir / "target" +
                        "', last error 'No such file or directory(2)'"))
        << log.all();

    // A non-empty folder in the way: the move fails and the source stays.
    write_text(dir / "src", "s");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    write_text(dir / "folder/inside", "i");
    log.clear();
    // The folder in the way cannot be removed because of the file inside, so the move ends before
    // the source is touched.
    EXPECT_EQ(LocalFile(dir / "src", &log).moveTo(dir / "folder"), 18);
    EXPECT_EQ(read_text(dir / "src"), "s");
    EXPECT_EQ(read_text(dir / "folder/inside"), "i");
    EXPECT_TRUE(log.has("Failed to moved file '" + dir / "src" + "' to '" + dir / "folder" +
                        "', because failed to unlink destination file, result 'File operation "
                        "failure'"))
        << log.all();

    // An empty folder in the way is removed.
    ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
    // rename cannot put a file over a folder, so the folder has to go first.
    EXPECT_EQ(LocalFile(dir / "src", &log).moveTo(dir / "empty"), 0);
    EXPECT_EQ(read_text(dir / "empty"), "s");

    // A link in the way is replaced itself; what it points to stays.
    write_text(dir / "pointed", "p");
    ASSERT_EQ(::symlink((dir / "pointed").c_str(), (dir / "link").c_str()), 0);
    write_text(dir / "src2", "2");
    EXPECT_EQ(LocalFile(dir / "src2", &log).moveTo(dir / "link"), 0);
    // If the move had followed the link, "link" would still be one and "pointed" would now hold
    // "2".
    EXPECT_FALSE(is_link(dir / "link"));
    EXPECT_EQ(read_text(dir / "link"), "2");
    EXPECT_EQ(read_text(dir / "pointed"), "p");
}

// Mounts a small tmpfs for the life of the object (root only).
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& where) : where_(where) {
        // The limit of 1 MiB is part of the test: a copy of 200000 bytes fits beside the old
        // target, one of 2 MiB does not.
        mounted_ = ::mkdir(where.c_str(), 0755) == 0 &&
                   ::mount("updtest", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=1m,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        // A detached mount leaves the tree at once, even if something still has a file open on it.
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};

TEST(LocalFile, MoveToAnotherFileSystem) {
    TempDir dir("updlocal");
    // Declared after dir, so it is destroyed first and the mount is gone before the temporary
    // folder is deleted.
    SmallTmpfs other(dir / "mnt");
    if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    updtest::RecordingLog log;
    const std::string text(200000, 'z');
    write_text(dir / "src", text);
    // An unusual mode, so the check below shows that it was carried over and is not just a default
    // for new files.
    ASSERT_EQ(::chmod((dir / "src").c_str(), 0640), 0);
    write_text(dir / "mnt/target", "old");
    // rename does not work across file systems, so the content has to be copied and the source
    // removed afterwards.
    EXPECT_EQ(LocalFile(dir / "src", &log).moveTo(dir / "mnt/target"), 0) << log.all();
    EXPECT_EQ(read_text(dir / "mnt/target"), text);
    EXPECT_EQ(mode_of(dir / "mnt/target"), 0640);
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "src"));
    std::vector<STRING> left;
    ASSERT_TRUE(VRUPD::enumerateFolder(dir / "mnt/", left, nullptr, true));
    // The target is the only entry, so no helper file of the copy stays behind.
    EXPECT_EQ(texts(left), std::vector<std::string>{dir / "mnt/target"});

    // No room for the copy: the target and the source stay as they were.
    const std::string big(2 * 1024 * 1024, 'b');
    write_text(dir / "big", big);
    log.clear();
    EXPECT_EQ(LocalFile(dir / "big", &log).moveTo(dir / "mnt/target"), 18);
    // The old content can survive a full disk only if the copy is not written straight over the
    // target.
    EXPECT_EQ(read_text(dir / "mnt/target"), text);
    EXPECT_EQ(read_text(dir / "big").size(), big.size());
    EXPECT_TRUE(log.has("Failed to move file: '" + dir / "big" + "'")) << log.all();
    left.clear();
    ASSERT_TRUE(VRUPD::enumerateFolder(dir / "mnt/", left, nullptr, true));
    // The incomplete copy has been cleaned up as well.
    EXPECT_EQ(left.size(), 1u);
}

TEST(LocalFile, EnumerateListsFoldersFirstAndLinksAsEntries) {
    TempDir dir("updlocal");
    const std::string d = dir / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    write_text(d + "/f1", "1");
    write_text(d + "/sub/f2", "2");
    write_text(d + "/sub/deeper/f3", "3");
    // Reachable only through the link "sub/link". If it turned up in the list, the walk would have
    // left the folder.
    write_text(dir / "outside/secret", "s");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (d + "/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (d + "/dangling").c_str()), 0);

    std::vector<STRING> list;
    list.push_back(STRING("kept"));
    updtest::RecordingLog log;
    ASSERT_TRUE(VRUPD::enumerateFolder(d + "/", list, &log, true));
    auto all = texts(list);
    EXPECT_EQ(all[0], "kept");  // appended to what the list held
    std::vector<std::string> expected{"kept",          d + "/f1",         d + "/sub",
                                      d + "/sub/f2",   d + "/sub/deeper", d + "/sub/deeper/f3",
                                      d + "/sub/link", d + "/dangling"};
    // The file system gives no fixed order, so the content is compared sorted. The unsorted list
    // is kept for the order checks below.
    auto sorted_all = all;
    std::sort(sorted_all.begin(), sorted_all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_all, expected);
    // A folder comes before everything in it, so going through the list backwards meets the
    // content before its folder.
    EXPECT_LT(index_of(all, d + "/sub"), index_of(all, d + "/sub/f2"));
    EXPECT_LT(index_of(all, d + "/sub"), index_of(all, d + "/sub/deeper/f3"));
    EXPECT_LT(index_of(all, d + "/sub/deeper"), index_of(all, d + "/sub/deeper/f3"));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    list.clear();
    // Without folders in the result the walk still descends into them: "f3" is listed, "deeper" is
    // not. The link to a folder stays, since it counts as an entry of its own.
    ASSERT_TRUE(VRUPD::enumerateFolder(d + "/", list, nullptr, false));
    all = texts(list);
    std::sort(all.begin(), all.end());
    std::vector<std::string> files{d + "/dangling", d + "/f1", d + "/sub/deeper/f3", d + "/sub/f2",
                                   d + "/sub/link"};
    EXPECT_EQ(all, files);

    list.clear();
    EXPECT_FALSE(VRUPD::enumerateFolder(d + "/f1/", list, &log, true));
    EXPECT_TRUE(log.has("Failed to enumerate folder '" + d + "/f1/', last error '")) << log.all();
    EXPECT_FALSE(VRUPD::enumerateFolder(dir / "missing/", list, nullptr, true));
    // Neither failed call has added anything to the list.
    EXPECT_TRUE(list.empty());
}

TEST(LocalFile, EnumerateLeavesOutAnEntryThatCannotBeExamined) {
    TempDir dir("updlocal");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string d = dir / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/locked").c_str(), 0755), 0);
    // Written while the folder still has its normal mode; the chmod below makes that impossible
    // for an ordinary user.
    write_text(d + "/locked/x", "x");
    write_text(d + "/f", "f");
    // Readable but not searchable: its names can be listed, not examined.
    ASSERT_EQ(::chmod((d + "/locked").c_str(), 0444), 0);
    std::string failure = without_root([&]() -> std::string {
        updtest::RecordingLog log;
        std::vector<STRING> list;
        if (!VRUPD::enumerateFolder(d + "/", list, &log, true)) return "failed: " + log.all();
        auto all = texts(list);
        std::sort(all.begin(), all.end());
        // The locked folder itself is listed, as examining it takes rights on its parent only. The
        // file inside is left out, and the call as a whole still succeeds.
        if (all != std::vector<std::string>{d + "/f", d + "/locked"})
            return "listed " + std::to_string(all.size());
        // Exactly one line, so the skipped entry is reported once and nothing else went wrong.
        if (log.lines() != std::vector<std::string>{"Failed to stat (" + d + "/locked/x)\n"})
            return "traced " + log.all();
        return "";
    });
    EXPECT_EQ(failure, "");
    // Without its search permission the folder could not be emptied by an ordinary user when the
    // test cleans up.
    ASSERT_EQ(::chmod((d + "/locked").c_str(), 0755), 0);
}

TEST(LocalFile, CleanFolderRemovesLinksAsLinks) {
    TempDir dir("updlocal");
    const std::string d = dir / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/c").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    write_text(d + "/f", "1");
    write_text(d + "/a/b/f", "2");
    write_text(d + "/a/ro", "3");
    ASSERT_EQ(::chmod((d + "/a/ro").c_str(), 0400), 0);
    write_text(dir / "outside/keep", "k");
    ASSERT_EQ(::chmod((dir / "outside/keep").c_str(), 0444), 0);
    // Following this link would delete "outside/keep", and following the next one could change its
    // mode. Both are checked after the cleaning.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (d + "/a/to_folder").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/keep").c_str(), (d + "/c/to_file").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (d + "/dangling").c_str()), 0);

    updtest::RecordingLog log;
    EXPECT_TRUE(VRUPD::cleanFolder(d + "/", &log)) << log.all();
    // The folder itself is removed too, not only its content.
    EXPECT_FALSE(qivtest::exists_nofollow(d));
    EXPECT_EQ(read_text(dir / "outside/keep"), "k");
    EXPECT_EQ(mode_of(dir / "outside/keep"), 0444);
    EXPECT_EQ(mode_of(dir / "outside"), 0755);

    // A folder that does not exist counts as already cleaned.
    EXPECT_TRUE(VRUPD::cleanFolder(dir / "missing/", &log));
}

TEST(LocalFile, CleanFolderFailsOnASubFolderItCannotList) {
    TempDir dir("updlocal");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string d = dir / "d";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/hidden").c_str(), 0755), 0);
    write_text(d + "/hidden/x", "x");
    give_away(d);
    give_away(d + "/hidden");
    give_away(d + "/hidden/x");
    // Write and search without read: a file inside could be deleted by its name, but the names
    // cannot be listed.
    ASSERT_EQ(::chmod((d + "/hidden").c_str(), 0300), 0);
    std::string failure = without_root([&]() -> std::string {
        updtest::RecordingLog log;
        if (VRUPD::cleanFolder(d + "/", &log)) return "cleaned";
        // The trace names the folder the caller passed, not the sub-folder that could not be read.
        if (!log.has("Cleaning folder: error reading content of folder '" + d + "/'"))
            return "traced " + log.all();
        return "";
    });
    EXPECT_EQ(failure, "");
    // The check below has to reach the file again, and so does the deletion of the temporary
    // folder.
    ASSERT_EQ(::chmod((d + "/hidden").c_str(), 0755), 0);
    EXPECT_EQ(read_text(d + "/hidden/x"), "x");
}

TEST(LocalFile, CreateFoldersRecursively) {
    TempDir dir("updlocal");
    updtest::RecordingLog log;
    EXPECT_TRUE(VRUPD::createFolderRecursively(dir / "a/b/c", &log));
    EXPECT_TRUE(VRUPD::isFolder(dir / "a/b/c"));
    EXPECT_TRUE(VRUPD::createFolderRecursively(dir / "x/y/z/", &log));
    EXPECT_TRUE(VRUPD::isFolder(dir / "x/y/z"));
    EXPECT_TRUE(VRUPD::createFolderRecursively(dir / "a/b/c", &log));  // already there
    // Success is silent, also for the trailing slash and for the path that already existed.
    EXPECT_TRUE(log.lines().empty()) << log.all();

    write_text(dir / "file", "f");
    // A plain file stands where a parent folder is needed, so nothing can be created below it.
    EXPECT_FALSE(VRUPD::createFolderRecursively(dir / "file/sub", &log));
    EXPECT_TRUE(log.has("Failed to create folder '" + dir / "file/sub" + "'")) << log.all();

    // Relative names, from the case's folder.
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    // The working folder belongs to the whole process. Until it is restored the results are only
    // stored, because an assertion that fails here would leave later tests in the wrong place.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    bool relative = VRUPD::createFolderRecursively("r1/r2/", &log);
    // Longer than the 255 bytes that common Linux file systems allow for one name, so creating it
    // fails even for root.
    const std::string too_long(300, 'n');
    log.clear();
    bool failed = VRUPD::createFolderRecursively(too_long, &log);
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_TRUE(relative);
    EXPECT_TRUE(VRUPD::isFolder(dir / "r1/r2"));
    EXPECT_FALSE(failed);
    // A name without any slash fails with a different text from the path above.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Failed to create path recursively '" + too_long + "'"});
}

TEST(LocalFile, ModesDoNotDependOnTheUmask) {
    TempDir dir("updlocal");
    // With 0 an over-generous creation mode would show, with 077 a mode that the mask had cut
    // down.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        UmaskGuard guard(mask);
        // The mask is written in decimal, so the folders are "m0" and "m63".
        const std::string base = dir / ("m" + std::to_string(mask));
        EXPECT_TRUE(VRUPD::makeFolder(base));
        // A mode given to mkdir alone would come out as 0700 under the mask 077.
        EXPECT_EQ(mode_of(base), 0755) << mask;
        EXPECT_TRUE(VRUPD::createFolderRecursively(base + "/p/q", nullptr));
        // The folder created on the way gets the same mode as the last one.
        EXPECT_EQ(mode_of(base + "/p"), 0755) << mask;
        EXPECT_EQ(mode_of(base + "/p/q"), 0755) << mask;
        EXPECT_EQ(LocalFile(base + "/f", nullptr).write(bytes("x")), 0);
        EXPECT_EQ(mode_of(base + "/f"), 0644) << mask;
        EXPECT_EQ(VRUPD::copyFile(LocalFile(base + "/f", nullptr), base + "/p/"), 0);
        EXPECT_EQ(mode_of(base + "/p/f"), 0644) << mask;
        // An existing file keeps its mode when it is written again.
        ASSERT_EQ(::chmod((base + "/f").c_str(), 0600), 0);
        EXPECT_EQ(LocalFile(base + "/f", nullptr).write(bytes("y")), 0);
        EXPECT_EQ(mode_of(base + "/f"), 0600) << mask;
        // Unlike createFolderRecursively, which accepts a folder that is already there.
        EXPECT_FALSE(VRUPD::makeFolder(base));  // exists
    }
}

TEST(LocalFile, CopyFile) {
    TempDir dir("updlocal");
    updtest::RecordingLog log;
    ASSERT_TRUE(VRUPD::createFolderRecursively(dir / "x", nullptr));
    ASSERT_TRUE(VRUPD::createFolderRecursively(dir / "a/b", nullptr));
    write_text(dir / "x/y.dat", "payload");

    // A target ending in a slash is a folder, and the file name of the source is added: "a/b/"
    // becomes "a/b/y.dat".
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/y.dat", &log), dir / "a/b/"), 0);
    EXPECT_EQ(read_text(dir / "a/b/y.dat"), "payload");
    EXPECT_TRUE(log.has("File copied: '" + dir / "x/y.dat" + "' => '" + dir / "a/b/y.dat" + "'"))
        << log.all();
    // Without the slash the existing folder still has to be recognised on disk, or the copy would
    // try to write to the folder itself.
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/y.dat", &log), dir / "a/b"), 0);  // a folder
    // "a/z.dat" does not exist, so it is taken as the name of the new file.
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/y.dat", &log), dir / "a/z.dat"), 0);
    EXPECT_EQ(read_text(dir / "a/z.dat"), "payload");

    log.clear();
    // The source ends in a slash and so has no file name to add, which leaves the folder "a/" as
    // the target.
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/", &log), dir / "a/"), 18);
    EXPECT_TRUE(log.has("Failed to copy file, because target is not file name, but folder."));
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/none", &log), dir / "a/"), 3);
    EXPECT_TRUE(log.has("Failed to copy file, because source file does not exist '" +
                        dir / "x/none" + "' (destination '" + dir / "a/" + "')"));
    log.clear();
    // Two traces are expected, one for the step that failed and one for the copy as a whole.
    EXPECT_EQ(VRUPD::copyFile(LocalFile(dir / "x/y.dat", &log), dir / "no/such/t"), 3);
    EXPECT_TRUE(log.has("Failed to copy file, because can not write to destination file '" +
                        dir / "no/such/t" + "', result 'No such file or directory'"))
        << log.all();
    EXPECT_TRUE(log.has("Failed to copy file '" + dir / "x/y.dat" + "' to '" + dir / "no/such/t" +
                        "', result 'No such file or directory'"));
    EXPECT_EQ(VRUPD::copyFileContent(dir / "x/none", dir / "a/t", &log), 3);
    EXPECT_TRUE(log.has("Failed to copy file, because can not read source file '" + dir / "x/none" +
                        "', result 'No such file or directory'"));
}

TEST(LocalFile, PathPredicates) {
    TempDir dir("updlocal");
    write_text(dir / "f", "x");
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "to_dir").c_str()), 0);
    struct Case {
        std::string path;
        bool folder;
    };
    // The empty text and a path ending in either kind of slash count as folders by their text
    // alone; nothing named "a" is created here. The others are looked up, and a link to a folder
    // counts as one.
    const Case cases[] = {{"", true},
                          {"a/", true},
                          {"a\\", true},
                          {dir.path(), true},
                          {dir / "f", false},
                          {dir / "missing", false},
                          {dir / "to_dir", true}};
    for (const auto& c : cases) EXPECT_EQ(VRUPD::isFolder(c.path), c.folder) << c.path;

    EXPECT_TRUE(VRUPD::fileExists(LocalFile(dir / "f", nullptr)));
    EXPECT_FALSE(VRUPD::fileExists(LocalFile(dir / "missing", nullptr)));
    // A missing file is not read-only, so a false here does not mean that the file can be written.
    EXPECT_FALSE(VRUPD::isReadOnly(LocalFile(dir / "missing", nullptr)));
    EXPECT_EQ(VRUPD::fileNameOf("/a/b/c.dat").toString(), "c.dat");
    EXPECT_EQ(VRUPD::fileNameOf("/a/b/").toString(), "");
    EXPECT_EQ(VRUPD::fileNameOf("c.dat").toString(), "c.dat");
    // The slash stays with the folder, so folder and file name joined give the whole path again:
    // "/a/b/" and "c.dat".
    EXPECT_EQ(VRUPD::folderOf("/a/b/c.dat").toString(), "/a/b/");
    // A bare name has an empty folder part, which isFolder accepts as a folder.
    EXPECT_EQ(VRUPD::folderOf("c.dat").toString(), "");
}

}  // namespace
