/*
 * Runs removing, moving, backing up, command execution and template expansion against real files,
 * links and FIFOs, then compares what is left on disk with what was reported. The fixture gives
 * its cases a fresh root and points TMP at it, so the working files of the actions are expected
 * below the same root as the test files. Recorder keeps the reports a handler makes, and
 * expect_error turns a thrown error into a value whose kind and detail can be checked. Cases about
 * refusal also check that the file, or what a link points to, is still there.
 */
#include "actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "actions/object_actions.h"
#include "files/temp_dir.h"
#include "qivtest/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a match with non-empty text also
    // shows that the file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step. Opening follows links and truncates whatever the name leads to.
    std::ofstream(path, std::ios::binary) << text;
}

bool present(const std::string& path) {
    struct stat st;
    // lstat looks at the name itself, so a link counts as present even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

// An actions handler that records its reports.
template <class Base>
class Recorder : public Base {
public:
    using Base::Base;
    // Keeps a copy of the report in order of arrival and does not pass it on to Base.
    void report(const QivActions::Report& r) override { reports.push_back(r); }
    std::vector<QivActions::Report> reports;
};

// Each case in a fresh folder (resolved, so paths compare with what the
// actions resolve), which is also the temporary folder.
class Actions : public ::testing::Test {
protected:
    // The old TMP is copied before setenv, because the pointer from getenv may no longer be valid
    // once the variable changes.
    void SetUp() override {
        const char* old = std::getenv("TMP");
        had_tmp_ = old != nullptr;
        if (had_tmp_) old_tmp_ = old;
        root_ = fs::canonical(temp_.path()).string();
        setenv("TMP", root_.c_str(), 1);
        fs::create_directories(root_ + "/x/y");
    }
    void TearDown() override {
        // An unset TMP and an empty one are different states, so the flag decides between
        // restoring the value and removing the variable.
        if (had_tmp_)
            setenv("TMP", old_tmp_.c_str(), 1);
        else
            unsetenv("TMP");
    }
    // An empty argument gives the root with a trailing slash, which the "cd" in the hostile names
    // test uses.
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    qivtest::TempDir temp_{"qivact"};
    std::string root_;
    bool had_tmp_ = false;
    std::string old_tmp_;
};

// E is named by the caller and must be default constructible; F is deduced. An exception of
// another type is not caught here and fails the test by itself. With no exception, the failure is
// recorded without ending the test, and an empty E goes back for the caller's further checks.
template <class E, class F>
E expect_error(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return E{};
}

// The detail appears in parentheses only when it is not empty, and a kind without a text of its
// own, such as 9, gives its number.
TEST(ActionsError, Texts) {
    struct Case {
        uint32_t kind;
        const char* detail;
        const char* text;
    } cases[] = {
        {0, "", "Can't remove file"},
        {1, "No such file or directory", "Can't rename file(No such file or directory)"},
        {2, "", "Can't exec file"},
        {3, "File opening error", "Can't backup file(File opening error)"},
        {4, "%LIST%", "Syntax error(%LIST%)"},
        {9, "", "Err = 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(QivActions::Error(c.kind, c.detail).text(), c.text);
}

TEST_F(Actions, RemoveWithoutBackupFolderJustUnlinks) {
    std::string f = at("x/y/f");
    write_all(f, "virus");
    Recorder<QivActions> a;
    a.remove(f);
    EXPECT_FALSE(present(f));
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0].kind, QivActions::Report::kRemoved);
    EXPECT_EQ(a.reports[0].file, f);
}

TEST_F(Actions, RemoveBacksUpUnderTheWholePathFirst) {
    std::string f = at("x/y/f");
    // Longer than one copy block, so a copy that stopped after its first read would fail the
    // comparison below.
    write_all(f, std::string(100000, 'v'));
    // The mode is set explicitly because the umask may have taken bits away when the file was
    // created. The copy must show the same 0640.
    chmod(f.c_str(), 0640);
    std::string backup = at("b");
    Recorder<QivActions> a(backup);
    a.remove(f);
    EXPECT_FALSE(present(f));
    std::string copy = backup + "/" + f;  // <b>//<root>/x/y/f
    EXPECT_EQ(read_all(copy), std::string(100000, 'v'));
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // root_ starts with a slash, so this is the folder inside the backup folder that mirrors the
    // root.
    ASSERT_EQ(stat((backup + root_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // folders made for backups are private
    // No half-written copies stay beside it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(backup + root_ + "/x/y"), fs::directory_iterator{}),
        1);
}

// Two places for a link are tried: the name of the copy itself, where the link is replaced, and a
// folder on the way to it, where the backup fails.
TEST_F(Actions, BackupReplacesPlantedLinkInsteadOfWritingThroughIt) {
    std::string f = at("x/y/f");
    write_all(f, "new");
    std::string victim = at("victim");
    write_all(victim, "keep");
    std::string backup = at("b");
    fs::create_directories(backup + root_ + "/x/y");
    // The copy's name already leads to the victim, so simply opening it for writing would
    // overwrite "keep".
    ASSERT_EQ(symlink(victim.c_str(), (backup + root_ + "/x/y/f").c_str()), 0);
    QivActions a(backup);
    a.backup(f);
    EXPECT_EQ(read_all(victim), "keep");
    struct stat st;
    // lstat is needed here: stat would follow a link that was left in place and still report a
    // regular file.
    ASSERT_EQ(lstat((backup + root_ + "/x/y/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_all(backup + root_ + "/x/y/f"), "new");
    EXPECT_TRUE(present(f));  // a backup alone leaves the file

    // A planted link among the folders below the backup folder is refused.
    fs::create_directories(at("elsewhere"));
    fs::create_directories(at("b2"));
    // The link stands for the first folder of the mirrored path. With a root of "/tmp/abc", find
    // gives 4 and substr gives "/tmp", so "b2/tmp" leads to "elsewhere".
    ASSERT_EQ(
        symlink(at("elsewhere").c_str(), (at("b2") + root_.substr(0, root_.find('/', 1))).c_str()),
        0);
    QivActions b(at("b2"));
    auto e = expect_error<QivActions::Error>([&] { b.backup(f); });
    EXPECT_EQ(e.kind, QivActions::Error::kBackup);
    EXPECT_TRUE(fs::is_empty(at("elsewhere")));
}

// remove makes its backup first, so an error there must leave the original with its content.
TEST_F(Actions, FailedBackupStopsRemoveBeforeTheFileIsTouched) {
    std::string f = at("x/y/f");
    write_all(f, "virus");
    write_all(at("notafolder"), "");
    // The backup folder is a plain file, so no folder can be made below it.
    QivActions a(at("notafolder"));
    auto e = expect_error<QivActions::Error>([&] { a.remove(f); });
    EXPECT_EQ(e.kind, QivActions::Error::kBackup);
    EXPECT_EQ(read_all(f), "virus");

    // Nothing to back up when the path does not exist; the remove then fails.
    QivActions b(at("b"));
    // This call must return without an exception; the error checked next comes from remove, with
    // the system's text for a missing file.
    b.backup(at("x/none"));
    e = expect_error<QivActions::Error>([&] { b.remove(at("x/none")); });
    EXPECT_EQ(e.kind, QivActions::Error::kRemove);
    EXPECT_EQ(e.detail, "No such file or directory");
}

// The identity taken at the check is passed along with the path, and an action goes ahead only
// when the path still leads to that same file.
TEST_F(Actions, ReplacedFileIsNotActedOn) {
    std::string f = at("x/y/f");
    write_all(f, "scanned");
    QivActions::FileId checked = QivActions::file_id(f);
    // Between the check and the action the name is made a link to another
    // file, then another plain file.
    std::string victim = at("victim");
    write_all(victim, "precious");
    std::string saved = at("saved");
    // A rename keeps the file's identity, so "saved" is now the file that was checked.
    ASSERT_EQ(rename(f.c_str(), saved.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0);

    Recorder<QivActions> a(at("b"));
    // The link must neither be removed nor followed: the victim keeps its content and the link
    // stays.
    auto e = expect_error<QivActions::Error>([&] { a.remove(f, &checked); });
    EXPECT_EQ(e.kind, QivActions::Error::kRemove);
    e = expect_error<QivActions::Error>([&] { a.move(f, at("q"), false, &checked); });
    EXPECT_EQ(e.kind, QivActions::Error::kRename);
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_TRUE(present(f));
    EXPECT_FALSE(present(at("q/f")));
    // A move that resolved the link would have left the file under the victim's own name.
    EXPECT_FALSE(present(at("q/victim")));
    EXPECT_TRUE(a.reports.empty());

    // The link has to go first, or write_all would write through it into the victim. The checked
    // file still exists as "saved", so the new file cannot be given its inode number.
    unlink(f.c_str());
    write_all(f, "other file");
    e = expect_error<QivActions::Error>([&] { a.remove(f, &checked); });
    EXPECT_EQ(e.kind, QivActions::Error::kRemove);
    EXPECT_TRUE(present(f));

    // The file that was checked, under its name again: acted on.
    ASSERT_EQ(rename(saved.c_str(), f.c_str()), 0);
    // The rename above replaced the other file, so the recorded identity matches again and the
    // same call that failed before succeeds.
    a.remove(f, &checked);
    EXPECT_FALSE(present(f));
}

TEST_F(Actions, LinkAsTheObjectItselfRemovesOnlyTheLink) {
    std::string target = at("target");
    write_all(target, "t");
    std::string link = at("x/link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    Recorder<QivActions> a(at("b"));
    a.remove(link);
    EXPECT_FALSE(present(link));
    EXPECT_EQ(read_all(target), "t");
    // The target is not copied to the backup folder either, although one is set.
    EXPECT_FALSE(present(at("b") + target));

    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // remove accepts a link but move does not, so the link is made again to show the difference.
    auto e = expect_error<QivActions::Error>([&] { a.move(link, at("q"), false); });
    EXPECT_EQ(e.detail, "Not a regular file");
    EXPECT_EQ(read_all(target), "t");
}

TEST_F(Actions, SpecialFilesAreRemovedWithoutBeingOpened) {
    // Opening a FIFO for reading would wait for a writer.
    std::string fifo = at("x/fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Recorder<QivActions> a(at("b"));
    a.remove(fifo);
    EXPECT_FALSE(present(fifo));
    // With a backup folder set, remove passes over the copy for a FIFO and still deletes it.
    EXPECT_FALSE(present(at("b") + fifo));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto e = expect_error<QivActions::Error>([&] { a.move(fifo, at("q"), false); });
    EXPECT_EQ(e.detail, "Not a regular file");
    // A direct call to backup reports the FIFO as an error, where remove went on without a copy.
    e = expect_error<QivActions::Error>([&] { a.backup(fifo); });
    EXPECT_EQ(e.kind, QivActions::Error::kBackup);
    EXPECT_TRUE(present(fifo));
}

// With keep set, the source's whole path is rebuilt under the folder: with a root of "/r",
// "/r/x/f2" goes to "/r/q/r/x/f2". Without it only the file name is kept. A file already at some
// depth inside the folder stays where it is, without an error or a report.
TEST_F(Actions, MoveTargetsAndFolderContainment) {
    struct Case {
        const char* file;
        const char* folder;
        bool keep;
        std::string target;  // relative to root_, empty: nothing is done
    } cases[] = {
        {"x/f1", "q", false, "q/f1"},
        {"x/f2", "q", true, "q" + std::string(fs::path(root_).string()) + "/x/f2"},
        {"q/f3", "q", false, ""},
        {"q/sub/f4", "q", true, ""},
        {"q2/f5", "q", false, "q/f5"},  // q2 is not inside q
    };
    fs::create_directories(at("q/sub"));
    fs::create_directories(at("q2"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string src = at(c.file);
        write_all(src, c.file);
        chmod(src.c_str(), 0604);
        Recorder<QivActions> a;
        a.move(src, at(c.folder), c.keep);
        // An empty target marks a source already inside the folder, so there is no destination to
        // check.
        if (c.target.empty()) {
            EXPECT_TRUE(present(src));
            EXPECT_TRUE(a.reports.empty());
            continue;
        }
        std::string target = at(c.target);
        EXPECT_FALSE(present(src));
        EXPECT_EQ(read_all(target), c.file);
        ASSERT_EQ(a.reports.size(), 1u);
        EXPECT_EQ(a.reports[0].kind, QivActions::Report::kMoved);
        EXPECT_EQ(a.reports[0].file, src);
        EXPECT_EQ(a.reports[0].destination, target);
    }
}

TEST_F(Actions, MoveRefusesFoldersAndMissingFiles) {
    QivActions a;
    // A folder exists but is not a regular file, so it gets its own detail, unlike the two missing
    // paths below.
    auto e = expect_error<QivActions::Error>([&] { a.move(at("x/y"), at("q"), false); });
    EXPECT_EQ(e.kind, QivActions::Error::kRename);
    EXPECT_EQ(e.detail, "Not a regular file");
    e = expect_error<QivActions::Error>([&] { a.move(at("x/none"), at("q"), false); });
    EXPECT_EQ(e.detail, "No such file or directory");
    // A missing parent folder gives the same detail as a missing file.
    e = expect_error<QivActions::Error>([&] { a.move(at("nodir/f"), at("q"), false); });
    EXPECT_EQ(e.detail, "No such file or directory");
}

TEST_F(Actions, MoveAcrossFileSystemsCopiesAndRemovesSource) {
    struct stat shm, here;
    // On a single file system a plain rename would do and the copying would go untested, so the
    // case is skipped unless the devices differ and /dev/shm can be written.
    if (stat("/dev/shm", &shm) != 0 || stat(root_.c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "/dev/shm is not a separate writable file system here";
    qivtest::TempDir shm_folder("qivact", "/dev/shm");
    const std::string shm_dir = shm_folder.path();
    std::string src = shm_dir + "/infected";
    // An odd length leaves a partial last block for any even block size, so a lost tail would
    // show.
    std::string data(123457, 'i');
    write_all(src, data);
    chmod(src.c_str(), 0640);
    Recorder<QivActions> a;
    a.move(src, at("q"), false);
    EXPECT_FALSE(present(src));
    EXPECT_EQ(read_all(at("q/infected")), data);
    struct stat st;
    ASSERT_EQ(stat(at("q/infected").c_str(), &st), 0);
    // The copy is a new file, so the source's mode has to be carried over to it.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0].destination, at("q/infected"));
    // One entry means that no temporary copy stays beside the finished file.
    EXPECT_EQ(std::distance(fs::directory_iterator(at("q")), fs::directory_iterator{}), 1);

    // And back, keeping folders.
    a.move(at("q/infected"), shm_dir, true);
    EXPECT_EQ(read_all(shm_dir + root_ + "/q/infected"), data);
    EXPECT_FALSE(present(at("q/infected")));
}

TEST_F(Actions, ExecReportsExitStatusAndCleansUp) {
    Recorder<QivActions> a;
    // A command that ends with a status other than 0 is still a report with that status, not an
    // exception.
    a.exec("echo ran > " + at("out") + "; exit 3");
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0].kind, QivActions::Report::kExecuted);
    EXPECT_EQ(a.reports[0].exit_code, 3);
    EXPECT_EQ(a.reports[0].command, "echo ran > " + at("out") + "; exit 3");
    EXPECT_EQ(read_all(at("out")), "ran\n");
    // The script lived in the private folder and is gone.
    const std::string& priv = qivio::private_temp_dir();
    // The private folder's path must begin with the root, which shows that TMP was followed.
    EXPECT_EQ(priv.rfind(root_, 0), 0u);
    EXPECT_TRUE(fs::is_empty(priv));

    // The second argument adds environment variables for the command. The value reaches the script
    // without becoming part of its text.
    a.exec("printf %s \"$QIV_T\" > " + at("env"), {{"QIV_T", "v a l"}});
    EXPECT_EQ(read_all(at("env")), "v a l");
    EXPECT_EQ(a.reports.back().exit_code, 0);
}

TEST_F(Actions, CommandGetsNoInheritedDescriptors) {
    std::string marker = at("leaked-marker");
    int fd = open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // deliberately not close-on-exec
    ASSERT_GE(fd, 0);
    QivActions a;
    // The shell replaces $$ with its own process id, so the listing shows the descriptors of the
    // shell rather than those of ls. The read that follows meets the end of input at once, leaves
    // line empty and so prints "[]".
    a.exec("ls -l /proc/$$/fd/ > " + at("fds") + "; read line; echo \"[$line]\" > " + at("stdin"));
    close(fd);
    EXPECT_EQ(read_all(at("fds")).find("leaked-marker"), std::string::npos);
    EXPECT_EQ(read_all(at("stdin")), "[]\n");  // standard input reads nothing
}

struct NameCase {
    const char* name;
};

// The names hold separators, substitutions, quotes, wildcards, an option and a trailing newline.
// Each must come out byte for byte as one argument, with nothing in it executed.
TEST_F(Actions, HostileFileNamesStayOneLiteralWord) {
    const char* names[] = {
        "a;touch X;'b", "$(touch X)", "`touch X`", "a b  *", "x\"; touch X; \"", "-n", "it's\n",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string path = at("x/y/") + name;
        write_all(path, "v");
        Recorder<QivActions_Object> a;
        // The detection name carries a substitution too, so the value from the entry is tested
        // along with the path.
        std::vector<ActionEntry> entries{{name, "EICAR;$(touch X)", 0x04}};
        // The macros in every quoting context.
        a.perform("cd " + at("") + " && printf '[%s]' %FILENAME% \"%VIRUSNAME%\" '%FULLPATH%' > " +
                      at("out"),
                  path, entries);
        // The command first changes to the root, so a "touch X" that did run would leave its file
        // there; the object's own folder is checked as well.
        EXPECT_FALSE(present(at("X")));
        EXPECT_FALSE(present(at("x/y/X")));
        // printf repeats its format for every argument, so a name split into two words would show
        // as an extra pair of brackets.
        EXPECT_EQ(read_all(at("out")),
                  "[" + std::string(name) + "][EICAR;$(touch X)][" + at("x/y") + "]");
        ASSERT_EQ(a.reports.size(), 1u);
        EXPECT_EQ(a.reports[0].exit_code, 0);
        unlink(path.c_str());
    }
}

// The paths need not exist, since the macros are worked out from the text of the path alone.
TEST_F(Actions, ObjectTemplateGivesFolderAndNameAsTwoWords) {
    Recorder<QivActions_Object> a;
    a.perform("for w in %FULLPATH% %FILENAME%; do echo \"<$w>\"; done > " + at("out"), "/x/y/f",
              {});
    EXPECT_EQ(read_all(at("out")), "</x/y>\n<f>\n");
    // A path without a slash gives "/" as its folder, and an empty list of entries gives an empty
    // detection name, hence "/:plain::".
    a.perform("echo %FULLPATH%:%FILENAME%:%VIRUSNAME%: > " + at("out"), "plain", {});
    EXPECT_EQ(read_all(at("out")), "/:plain::\n");
}

TEST_F(Actions, UnsupportedMacrosAreSyntaxErrors) {
    Recorder<QivActions_Object> o;
    auto e = expect_error<QivActions::Error>([&] { o.perform("cat %LIST%", "/x/f", {}); });
    EXPECT_EQ(e.kind, QivActions::Error::kSyntax);
    EXPECT_EQ(e.detail, "%LIST%");
    e = expect_error<QivActions::Error>([&] { o.perform("echo %CONTAINERTYPE%", "/x/f", {}); });
    EXPECT_EQ(e.detail, "%CONTAINERTYPE%");
    Recorder<QivActions_Container> c;
    // The container class does support "%LIST%", so the error must name the second macro, and the
    // check below covers a list begun for the first.
    e = expect_error<QivActions::Error>([&] { c.perform("cat %LIST% %VIRUSNAME%", "/x/f", {}); });
    EXPECT_EQ(e.kind, QivActions::Error::kSyntax);
    EXPECT_EQ(e.detail, "%VIRUSNAME%");
    EXPECT_TRUE(o.reports.empty());
    EXPECT_TRUE(c.reports.empty());
    const std::string& priv = qivio::private_temp_dir();
    EXPECT_TRUE(priv.empty() || fs::is_empty(priv));  // no list file left behind
}

// An entry is listed when its flags share a bit with kListedResultFlags, which is 0xD4. Here 0x04,
// 0x80 and 0x40 do and 0x00 does not, so three of the four entries appear, in their original
// order.
TEST_F(Actions, ContainerListsDetectionsAndRemovesTheList) {
    Recorder<QivActions_Container> c;
    std::vector<ActionEntry> entries = {
        {"arc.zip/a.exe", "Virus.A", 0x04},
        {"arc.zip/clean.txt", "", 0x00},
        {"arc.zip/b.doc", "Macro.B", 0x80},
        {"arc.zip/c;rm", "W", 0x40},
    };
    // The command copies the list because the original is deleted once the command ends.
    c.perform("cp %LIST% " + at("list") + "; echo %CONTAINERTYPE% %FILENAME% > " + at("type"),
              "/srv/arc.zip", entries, "ZIP archive");
    EXPECT_EQ(read_all(at("list")),
              "Virus.A\tarc.zip/a.exe\nMacro.B\tarc.zip/b.doc\nW\tarc.zip/c;rm\n");
    EXPECT_EQ(read_all(at("type")), "ZIP archive arc.zip\n");
    EXPECT_TRUE(fs::is_empty(qivio::private_temp_dir()));
    ASSERT_EQ(c.reports.size(), 1u);
    EXPECT_EQ(c.reports[0].kind, QivActions::Report::kExecuted);
}

TEST_F(Actions, MakeDirsAndRemoveEmptyFolders) {
    QivActions a;
    a.make_dirs(at("m/n/o"));
    EXPECT_TRUE(fs::is_directory(at("m/n/o")));
    a.make_dirs(at("m/n/o"));  // already there

    write_all(at("m/n/o/f"), "");
    write_all(at("m/keep"), "");
    // After the file, the emptied folders "o" and "n" go too, while "m" stays with its other file.
    remove_file_and_empty_dirs(at("m"), "n/o/f");
    EXPECT_FALSE(present(at("m/n")));
    EXPECT_TRUE(present(at("m/keep")));

    fs::create_directories(at("m/p/q"));
    write_all(at("m/p/other"), "");
    write_all(at("m/p/q/f"), "");
    // The climb ends at "p", which still holds "other"; only "q" was left empty.
    remove_file_and_empty_dirs(at("m"), "p/q/f");
    EXPECT_FALSE(present(at("m/p/q")));
    EXPECT_TRUE(present(at("m/p/other")));
    remove_file_and_empty_dirs(at("none"), "f");  // no base: nothing

    write_all(at("blocker"), "");
    // A plain file stands where a folder is needed. make_dirs reports this with the rename kind.
    auto e = expect_error<QivActions::Error>([&] { a.make_dirs(at("blocker/sub")); });
    EXPECT_EQ(e.kind, QivActions::Error::kRename);
}

TEST_F(Actions, ActionTempFileIsPrivateAndExclusive) {
    char buf[4096];
    int fd = create_action_temp_file(buf, sizeof buf);
    ASSERT_GE(fd, 0);
    std::string path = buf;
    // The buffer receives the full path, which starts with the private folder and the prefix "qd".
    EXPECT_EQ(path.rfind(qivio::private_temp_dir() + "/qd", 0), 0u);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Close-on-exec keeps the descriptor out of the commands that the actions start.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(stat(qivio::private_temp_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    close(fd);
    char small[8];
    // Eight bytes cannot hold the path, and the call answers -1 instead of giving a shortened one.
    EXPECT_EQ(create_action_temp_file(small, sizeof small), -1);
}

}  // namespace
