// The file transaction: a table of lists run over their own product, new and
// rollback folders (success, the unknown status that touches nothing,
// failures and their complete revert, the order of application, the context
// switches); the locked-file way; a rollback folder on another file system
// and a full one; and a child killed at random moments in the middle of a
// transaction over 500 files.
#include "engine/file_transaction.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checksums.h"
#include "engine/rollback_information.h"
#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"
#include "updtest/small_tmpfs.h"

namespace {

using qivtest::read_text;
using qivtest::TempDir;
using qivtest::write_text;
using VRUPD::FileRecord;
using VRUPD::FileRecordList;
using VRUPD::FileTransaction;

// Callbacks that also record the reboot-time requests.
class Callbacks : public updtest::TestCallbacks {
public:
    using TestCallbacks::TestCallbacks;
    void removeFileOnReboot(const STRING& path) override { removeOnReboot.push_back(path.str()); }
    // The answer decides the outcome of a record whose file cannot be moved: the transaction
    // returns 0 for true and 18 for false.
    bool replaceFileOnReboot(const STRING& source, const STRING& target) override {
        replaceOnReboot.emplace_back(source.str(), target.str());
        return replaceOnRebootAnswer;
    }
    std::vector<std::string> removeOnReboot;
    std::vector<std::pair<std::string, std::string>> replaceOnReboot;
    bool replaceOnRebootAnswer = false;
};

// Base files live in "bases/", both index kinds directly in the product folder; kPrimary also sets
// the record's primary flag.
enum Kind { kBase, kIndex, kPrimary };

// The text pointers are borrowed, so the strings behind them must outlive every use of the spec. A
// record marked Modified with a null fresh is how these tests provoke a failure: the new version
// it promises does not exist.
struct FileSpec {
    const char* name;
    VRUPD::ChangeStatus status;
    const char* old;    // product file before the run; null: none
    const char* fresh;  // new version waiting; null: none
    Kind kind = kBase;
};

// The folders of one run: <root>/product/<sub>, <root>/new/<sub>,
// <root>/rollback/.
struct Folders {
    // The root comes without a trailing slash and the three folders end with one, because paths
    // are built from them by plain concatenation.
    explicit Folders(const std::string& root)
        : product(root + "/product/"), fresh(root + "/new/"), rollback(root + "/rollback/") {}

    // Local path and current location are the same product folder; the new location mirrors it
    // below the new folder. An index file has no subfolder, and its relative URL is then "/".
    FileRecord record(const FileSpec& f) const {
        std::string sub = f.kind == kBase ? "bases/" : "";
        FileRecord r(STRING(f.name), STRING(sub.empty() ? "/" : sub),
                     f.kind == kBase ? VRUPD::kFileTypeBase : VRUPD::kFileTypeIndex,
                     f.kind == kPrimary, 0);
        r.localPath = product + sub;
        r.transaction.changeStatus = f.status;
        r.transaction.currentLocation = product + sub;
        r.transaction.newLocation = fresh + sub;
        return r;
    }
    std::string productPath(const FileSpec& f) const {
        return product + (f.kind == kBase ? "bases/" : "") + f.name;
    }
    // Creates the folders and writes the files the specs describe. A null old writes nothing and
    // removes nothing, so a product file left by an earlier run stays; tests that prepare a second
    // time depend on this.
    FileRecordList prepare(const std::vector<FileSpec>& files) const {
        FileRecordList list;
        for (const FileSpec& f : files) {
            FileRecord r = record(f);
            VRUPD::createFolderRecursively(r.transaction.currentLocation, nullptr);
            VRUPD::createFolderRecursively(r.transaction.newLocation, nullptr);
            if (f.old) write_text(productPath(f), f.old);
            if (f.fresh) write_text((r.transaction.newLocation + r.fileName).str(), f.fresh);
            list.push_back(r);
        }
        return list;
    }

    std::string product, fresh, rollback;
};

// Every file below `folder`, by path, with its content.
std::map<std::string, std::string> contentOf(const std::string& folder) {
    std::vector<STRING> listed;
    std::map<std::string, std::string> out;
    // A folder that cannot be listed gives the same empty map as an empty one, so an expected
    // empty rollback folder may equally have been removed.
    if (!VRUPD::enumerateFolder(STRING(folder), listed, nullptr, false)) return out;
    // The key is the path without the folder prefix, so the folder must end in a slash:
    // "bases/m1.avc" and not "/bases/m1.avc".
    for (const STRING& path : listed) out[path.str().substr(folder.size())] = read_text(path.str());
    return out;
}

TEST(FileTransaction, Runs) {
    struct Case {
        const char* what;
        std::vector<FileSpec> files;
        // 0 is success, 27 a change status the transaction does not apply, and 3 a record whose
        // new file is missing.
        int result;
        bool retranslation;
        // After the run: the product folder's files; the rollback folder's
        // files (null: left as it was, holding "stale").
        std::map<std::string, std::string> product;
        // A pointer, so that "left untouched" (null) can be told from "expected to be empty" (an
        // empty map).
        const std::map<std::string, std::string>* rollback;
        std::vector<std::string> traces;
    };
    // These maps are declared before the table because its rows hold their addresses.
    const std::map<std::string, std::string> emptyRollback;
    const std::map<std::string, std::string> savedOne = {{"bases/m1.avc", "old1"}};
    const std::map<std::string, std::string> savedTwo = {{"bases/m1.avc", "old1"},
                                                         {"bases/m2.avc", "old2"}};
    // Statuses are checked before any file is touched: in the 27 rows m1 stands ahead of the bad
    // record and still keeps "old1". The old version is saved before the replacement is tried, so
    // even a failure at the first record leaves "old1" in the rollback folder. In the long revert
    // row m3 fails, so m4 is never reached and has no saved copy. An Added file gets no saved
    // copy, even when it lands on an existing one.
    const Case cases[] = {
        {"empty list",
         {},
         0,
         false,
         {},
         &emptyRollback,
         {"** Running file transaction, size 0, update mode **",
          "** File transaction finished with no error **",
          "Updater rollback folder removed with all its content"}},
        {"unchanged only",
         {{"u.avc", VRUPD::kUnchanged, "same", nullptr}},
         0,
         false,
         {{"bases/u.avc", "same"}},
         &emptyRollback,
         {"\tIgnoring unchanged file '"}},
        {"modified and added",
         {{"m1.avc", VRUPD::kModified, "old1", "new1"},
          {"a1.avc", VRUPD::kAdded, nullptr, "add1"},
          {"u.avc", VRUPD::kUnchanged, "same", nullptr}},
         0,
         false,
         {{"bases/m1.avc", "new1"}, {"bases/a1.avc", "add1"}, {"bases/u.avc", "same"}},
         &savedOne,
         {"\tReplacing ", "Adding "}},
        {"retranslation mode",
         {{"m1.avc", VRUPD::kModified, "old1", "new1"}},
         0,
         true,
         {{"bases/m1.avc", "new1"}},
         &savedOne,
         {"retranslation mode"}},
        {"a deleted record after others touches nothing",
         {{"m1.avc", VRUPD::kModified, "old1", "new1"},
          {"a1.avc", VRUPD::kAdded, nullptr, "add1"},
          {"d.avc", VRUPD::kDeleted, "del", "new"}},
         27,
         false,
         {{"bases/m1.avc", "old1"}, {"bases/d.avc", "del"}},
         nullptr,
         {"** Error: unknown atomic file operation change status '"}},
        {"an unknown status touches nothing",
         {{"m1.avc", VRUPD::kModified, "old1", "new1"}, {"x.avc", 7, "x", "y"}},
         27,
         false,
         {{"bases/m1.avc", "old1"}, {"bases/x.avc", "x"}},
         nullptr,
         {}},
        {"failure at the first changed record",
         {{"m1.avc", VRUPD::kModified, "old1", nullptr}},
         3,
         false,
         {{"bases/m1.avc", "old1"}},
         &savedOne,
         {"** Transaction error, trying to rollback copied files to revert to initial state **",
          "** Transaction reverted, all files are reverted to initial state **",
          "\tFailed to replace file '"}},
        {"a Modified failing after two Modified and one Added leaves every file as before",
         {{"m1.avc", VRUPD::kModified, "old1", "new1"},
          {"a1.avc", VRUPD::kAdded, nullptr, "add1"},
          {"m2.avc", VRUPD::kModified, "old2", "new2"},
          {"m3.avc", VRUPD::kModified, "old3", nullptr},
          {"m4.avc", VRUPD::kModified, "old4", "new4"}},
         3,
         false,
         {{"bases/m1.avc", "old1"},
          {"bases/m2.avc", "old2"},
          {"bases/m3.avc", "old3"},
          {"bases/m4.avc", "old4"}},
         &savedTwo,
         {"** Transaction reverted, all files are reverted to initial state **",
          "\tReplaced file is reverted to initial state: ", "\tAdded file is removed: "}},
        {"an Added file over an existing one stays on revert",
         {{"a1.avc", VRUPD::kAdded, "was there", "add1"},
          {"m1.avc", VRUPD::kModified, "old1", nullptr}},
         3,
         false,
         {{"bases/a1.avc", "add1"}, {"bases/m1.avc", "old1"}},
         &savedOne,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("updtrans");
        Folders f(dir.path());
        FileRecordList list = f.prepare(c.files);
        ASSERT_TRUE(VRUPD::createFolderRecursively(f.rollback, nullptr));
        // The stale file shows whether the run cleared the rollback folder: it must be gone once a
        // transaction starts and still be there when the list is refused with 27.
        write_text(f.rollback + "stale", "from the last update");
        updtest::RecordingLog log;
        Callbacks callbacks(&log);
        updtest::RecordingJournal journal;
        FileTransaction transaction(f.rollback, callbacks, journal, c.retranslation);
        EXPECT_EQ(transaction.runInSystemContext(list), c.result) << log.all();
        EXPECT_EQ(contentOf(f.product), c.product);
        if (c.rollback) {
            auto saved = contentOf(f.rollback);
            // The failing record's own copy may be there too.
            saved.erase("bases/m3.avc");
            EXPECT_EQ(saved, *c.rollback);
        } else {
            EXPECT_EQ(read_text(f.rollback + "stale"), "from the last update");
        }
        for (const std::string& t : c.traces) EXPECT_TRUE(log.has(t)) << t << "\n" << log.all();
        // Update mode switches context around the run, whatever it gives.
        size_t switches = c.retranslation ? 0 : 1;
        // One switch each way is expected for failed runs as well, so results 3 and 27 must also
        // come back to the user context.
        EXPECT_EQ(log.count("Switch to system context is not implemented"), switches);
        EXPECT_EQ(log.count("Switch to user context is not implemented"), switches);
        // A refused list never started, so there is nothing to publish and nothing to revert.
        if (c.result == 27) {
            EXPECT_TRUE(journal.messages().empty());
            EXPECT_FALSE(log.has("Transaction reverted"));
        }
        // Every failure reaches the journal with the product file.
        if (c.result == 3) {
            auto failures = journal.withCode(3);
            ASSERT_FALSE(failures.empty());
            // rfind with position 0 is a "starts with" test: the last failure published must name
            // a path inside the product folder.
            EXPECT_EQ(failures.back().first.rfind(f.product, 0), 0u);
        }
    }
}

TEST(FileTransaction, EventsAndOrderOfApplication) {
    TempDir dir("updtrans");
    Folders f(dir.path());
    // The list is deliberately in the wrong order. The run has to apply base files first, then the
    // other index, and the primary index last, as the published events below show.
    FileRecordList list = f.prepare({{"master.xml", VRUPD::kModified, "old", "new", kPrimary},
                                     {"second.xml", VRUPD::kAdded, nullptr, "new", kIndex},
                                     {"b1.avc", VRUPD::kModified, "old", "new"},
                                     {"b2.avc", VRUPD::kAdded, nullptr, "new"}});
    updtest::RecordingLog log;
    Callbacks callbacks(&log);
    updtest::RecordingJournal journal;
    FileTransaction transaction(f.rollback, callbacks, journal, false);
    ASSERT_EQ(transaction.run(list), 0) << log.all();
    std::vector<std::pair<int, std::string>> published;
    for (const auto& m : journal.messages()) {
        // A successful file event carries one path; the second text stays empty.
        EXPECT_TRUE(m.second.empty());
        published.emplace_back(m.code, m.first);
    }
    // 107 is published for a Modified file and 105 for an Added one.
    EXPECT_EQ(published,
              (std::vector<std::pair<int, std::string>>{{107, f.product + "bases/b1.avc"},
                                                        {105, f.product + "bases/b2.avc"},
                                                        {105, f.product + "second.xml"},
                                                        {107, f.product + "master.xml"}}));
    ASSERT_EQ(journal.fileEvents().size(), 4u);
    // The way tells how the file got into place: 0 is the ordinary replacement, 1 the locked-file
    // way and 2 the replacement left to the reboot.
    EXPECT_EQ(journal.fileEvents()[0].way, 0);
    EXPECT_TRUE(journal.fileEvents()[1].added);
    EXPECT_TRUE(callbacks.removeOnReboot.empty());
    // A new file keeps the mode of the one it replaces.
    FileRecordList again = f.prepare({{"b1.avc", VRUPD::kModified, nullptr, "newer"}});
    // The mode is set on the product file only; the waiting file keeps its default mode, so 0640
    // afterwards can only come from the replaced file.
    ASSERT_EQ(::chmod((f.product + "bases/b1.avc").c_str(), 0640), 0);
    ASSERT_EQ(transaction.run(again), 0);
    struct stat st;
    ASSERT_EQ(::stat((f.product + "bases/b1.avc").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_text(f.rollback + "bases/b1.avc"), "new");
}

TEST(FileTransaction, LockedFileWay) {
    TempDir dir("updtrans");
    Folders f(dir.path());
    FileRecordList list = f.prepare({{"m.avc", VRUPD::kModified, "old", "new"},
                                     {"gone.avc", VRUPD::kModified, "old gone", nullptr}});
    // replaceLockedFile is called directly here, without run, so the test creates the folder for
    // the saved copy itself.
    ASSERT_TRUE(VRUPD::createFolderRecursively(f.rollback + "bases/", nullptr));
    updtest::RecordingLog log;
    Callbacks callbacks(&log);
    updtest::RecordingJournal journal;
    FileTransaction transaction(f.rollback, callbacks, journal, false);
    // The name the old file is moved to, which frees its place for the new one.
    const std::string marked = f.product + "bases/m.avc" + VRUPD::kRemoveOnNextRebootSuffix;
    EXPECT_TRUE(transaction.replaceLockedFile(list[0])) << log.all();
    EXPECT_EQ(read_text(f.product + "bases/m.avc"), "new");
    EXPECT_EQ(read_text(f.rollback + "bases/m.avc"), "old");
    // The file moved aside is already gone when the call returns, and its removal at reboot has
    // been requested all the same; both are expected.
    EXPECT_FALSE(qivtest::exists_nofollow(marked));
    EXPECT_EQ(callbacks.removeOnReboot, std::vector<std::string>{marked});
    ASSERT_EQ(journal.fileEvents().size(), 1u);
    EXPECT_EQ(journal.fileEvents()[0].way, 1);
    EXPECT_TRUE(log.has("\tFile replaced with 'replace-locked-file' mechanism '"));

    // No new file: the old one goes back to its place.
    EXPECT_FALSE(transaction.replaceLockedFile(list[1]));
    EXPECT_EQ(read_text(f.product + "bases/gone.avc"), "old gone");
    // The name used for moving aside must not remain either, which shows that the old file was
    // moved back and not copied.
    EXPECT_FALSE(
        qivtest::exists_nofollow(f.product + "bases/gone.avc" + VRUPD::kRemoveOnNextRebootSuffix));
    EXPECT_TRUE(log.has("Failed to copy new file to the location where locked file was '"));
}

// A file that cannot be renamed away (a mount point stands for a locked
// file) goes the reboot way: the product decides.
TEST(FileTransaction, FileThatCannotMoveIsLeftToTheReboot) {
    TempDir dir("updtrans");
    updtest::SmallTmpfs mounts(dir / "mounts", "1m");
    // Mounting needs privileges the test run may not have, so the test is skipped and not failed.
    if (!mounts.mounted()) GTEST_SKIP() << "cannot mount here";
    Folders f(dir.path());
    // The old content is empty but not null: a bind mount over a file needs an existing file as
    // its target.
    FileRecordList list = f.prepare({{"m.avc", VRUPD::kModified, "", "new"}});
    const std::string product = f.product + "bases/m.avc";
    write_text(dir / "mounts/locked", "locked content");
    // Once mounted, the product path reads "locked content", and Linux refuses to rename a mount
    // point, so moving the file aside fails as it would for a locked file.
    ASSERT_EQ(::mount((dir / "mounts/locked").c_str(), product.c_str(), nullptr, MS_BIND, nullptr),
              0);
    // Declared after the temporary folder and the tmpfs, so it is destroyed before them: the
    // product path is unmounted first, and only then can the rest be cleaned up. MNT_DETACH lets
    // this work even if the mount is still in use.
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{product};
    // One prepared list serves both rounds because neither answer changes the product file.
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        updtest::RecordingLog log;
        Callbacks callbacks(&log);
        callbacks.replaceOnRebootAnswer = answer;
        updtest::RecordingJournal journal;
        FileTransaction transaction(f.rollback, callbacks, journal, false);
        // With a positive answer the run counts as successful although the product file still has
        // its old content; the replacement is only promised.
        EXPECT_EQ(transaction.run(list), answer ? 0 : 18) << log.all();
        EXPECT_EQ(read_text(product), "locked content");
        // The copy is saved before the replacement is tried, so it exists whichever way the
        // attempt ends.
        EXPECT_EQ(read_text(f.rollback + "bases/m.avc"), "locked content");
        // The removal of the moved-aside name is requested even though the move itself failed.
        EXPECT_EQ(callbacks.removeOnReboot,
                  std::vector<std::string>{product + VRUPD::kRemoveOnNextRebootSuffix});
        ASSERT_EQ(callbacks.replaceOnReboot.size(), 1u);
        // The product is given the path in the new folder as the source and the product path as
        // the target.
        EXPECT_EQ(callbacks.replaceOnReboot[0].first, f.fresh + "bases/m.avc");
        EXPECT_EQ(callbacks.replaceOnReboot[0].second, product);
        if (answer) {
            ASSERT_EQ(journal.fileEvents().size(), 1u);
            EXPECT_EQ(journal.fileEvents()[0].way, 2);
            EXPECT_TRUE(log.has("\tFile will be replaced on reboot by product '" + product));
        } else {
            EXPECT_TRUE(log.has("Product failed to shcedule replace locked file on reboot '"));
        }
        // Only the mounted file may be there; nothing half made is left beside it.
        EXPECT_EQ(contentOf(f.product).size(), 1u);
    }
}

TEST(FileTransaction, RollbackFolderOnAnotherFileSystem) {
    TempDir dir("updtrans");
    // The size is chosen for the second half of the test: 256 KiB hold two copies of 100 KiB and
    // the 40 KiB filler, but not a third copy.
    updtest::SmallTmpfs other(dir / "other", "256k");
    if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    Folders f(dir.path());
    const std::string rollback = dir / "other/rollback/";
    const std::string big(100 * 1024, 'o');
    // big.c_str() is borrowed by the specs, and big lives until the end of the test. Its content
    // has no zero byte, so nothing is cut off when it is written as a C string.
    FileRecordList list = f.prepare({{"m1.avc", VRUPD::kModified, big.c_str(), "new1"},
                                     {"a1.avc", VRUPD::kAdded, nullptr, "add1"}});
    updtest::RecordingLog log;
    Callbacks callbacks(&log);
    updtest::RecordingJournal journal;
    {
        FileTransaction transaction(rollback, callbacks, journal, false);
        ASSERT_EQ(transaction.run(list), 0) << log.all();
    }
    EXPECT_EQ(read_text(f.product + "bases/m1.avc"), "new1");
    EXPECT_TRUE(read_text(rollback + "bases/m1.avc") == big);
    ASSERT_EQ(journal.fileEvents().size(), 2u);
    // A rename cannot cross file systems, yet the ordinary way must still work here, without
    // falling back to the locked-file or reboot way.
    EXPECT_EQ(journal.fileEvents()[0].way, 0);
    EXPECT_TRUE(callbacks.removeOnReboot.empty());
    // Exactly m1 and a1: no temporary or moved-aside file may stay in the product folder.
    EXPECT_EQ(contentOf(f.product).size(), 2u);

    // The rollback folder full: the transaction fails and puts back what it
    // changed.
    FileRecordList more = f.prepare({{"m1.avc", VRUPD::kModified, big.c_str(), "again1"},
                                     {"m2.avc", VRUPD::kModified, big.c_str(), "again2"},
                                     {"a2.avc", VRUPD::kAdded, nullptr, "add2"},
                                     {"m3.avc", VRUPD::kModified, big.c_str(), "again3"}});
    // The filler lies outside the rollback folder, so clearing that folder does not free its
    // space. With it, the copies of m1 and m2 bring the total to 240 KiB; at most 16 KiB remain
    // and saving m3 fails. By then a2 has been added, so the revert has both replaced and added
    // files to undo.
    write_text(dir / "other/filler", std::string(40 * 1024, 'f'));
    // The log is shared with the first run; clearing it makes the check for the revert message
    // speak of this run alone.
    log.clear();
    FileTransaction transaction(rollback, callbacks, journal, false);
    int result = transaction.run(more);
    EXPECT_EQ(result, 18) << log.all();
    EXPECT_TRUE(log.has("** Transaction reverted, all files are reverted to initial state **"))
        << log.all();
    auto product = contentOf(f.product);
    // m1, m2 and m3 plus a1 from the first run. The count is taken before the lookups below,
    // because indexing a map inserts a missing name.
    EXPECT_EQ(product.size(), 4u);
    // Comparing inside EXPECT_TRUE keeps two texts of 100 KiB out of the failure message.
    for (const char* name : {"bases/m1.avc", "bases/m2.avc", "bases/m3.avc"})
        EXPECT_TRUE(product[name] == big) << name;
    EXPECT_EQ(product["bases/a1.avc"], "add1");
    EXPECT_EQ(product.count("bases/a2.avc"), 0u);
}

// The child: one transaction and the rollback information saved, as an
// update does, in its own process.
[[noreturn]] void runChild(const Folders& f, const FileRecordList& list) {
    // The child leaves through _exit, so it neither runs the destructors of objects inherited from
    // the parent, such as the temporary folder, nor goes on with the other tests.
    updtest::TestCallbacks callbacks;
    callbacks.keepRollbackInformation(f.rollback + "rollback.conf");
    updtest::RecordingJournal journal;
    FileTransaction transaction(f.rollback, callbacks, journal, false);
    int result = transaction.runInSystemContext(list);
    // The record is written only after the whole transaction succeeded; the check that a filled
    // record means 500 replaced files rests on this order. A failed save becomes exit code 1,
    // which round 0 notices.
    if (result == 0 && !callbacks.saveRollbackFiles(list, true, f.rollback, false)) result = 1;
    ::_exit(result);
}

TEST(FileTransaction, SurvivesKillsAtRandomMoments) {
    constexpr int kFiles = 500;
    constexpr int kRounds = 8;
    TempDir dir("updcrash");
    // Each file gets its own length and letter, so mixed-up or shortened files are noticed. For i
    // = 100 the old text is "old100" followed by 2000 + 3700 % 3000 = 2700 times 'w'; the new one
    // differs only in its first three letters.
    auto content = [](const char* kind, int i) {
        return std::string(kind) + std::to_string(i) +
               std::string(2000 + (i * 37) % 3000, 'a' + i % 26);
    };
    // The seed is fresh on each run, so the kill moments differ and a failure may not repeat at
    // once.
    std::mt19937 random(std::random_device{}());
    double fullRun = 0;
    int mixed = 0, recorded = 0;
    // Round 0 runs undisturbed and is timed; the eight rounds after it are killed.
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Folders f(dir / ("r" + std::to_string(round)));
        std::vector<std::string> names, olds, news;
        std::vector<FileSpec> specs;
        for (int i = 0; i < kFiles; ++i) {
            names.push_back("f" + std::to_string(i) + ".avc");
            olds.push_back(content("old", i));
            news.push_back(content("new", i));
        }
        // A separate loop on purpose: growing the vectors can move their strings and invalidate
        // c_str() pointers, so the pointers are taken only when names, olds and news are complete.
        for (int i = 0; i < kFiles; ++i)
            specs.push_back({names[i].c_str(), VRUPD::kModified, olds[i].c_str(), news[i].c_str()});
        FileRecordList list = f.prepare(specs);
        // The clock starts after the files are prepared, so the measured span covers the child's
        // work and not the setup.
        auto start = std::chrono::steady_clock::now();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) runChild(f, list);
        int status = 0;
        if (round == 0) {
            // An uninterrupted run sets the span of the kill times.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            fullRun =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        } else {
            // The span reaches a tenth beyond the measured run, so some kills can fall near or
            // after the end: for a run of 2 s the moments go from 0 to 2.2 s. If the child has
            // already exited, its process id stays reserved until waitpid, so the signal cannot
            // hit another process.
            std::uniform_real_distribution<double> moment(0, fullRun * 1.1);
            std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
            ::kill(child, SIGKILL);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        // Every product file whole: its old or its new version.
        int replaced = 0;
        for (int i = 0; i < kFiles; ++i) {
            std::string now = read_text(f.product + "bases/" + names[i]);
            // ASSERT_TRUE with the name and size keeps whole file contents out of the message. A
            // shortened or mixed file equals neither version and fails here.
            ASSERT_TRUE(now == olds[i] || now == news[i])
                << names[i] << " holds " << now.size() << " bytes";
            replaced += now == news[i];
        }
        // Counts the rounds stopped between the first and the last replacement, the ones that
        // really test the middle of a transaction.
        if (replaced > 0 && replaced < kFiles) ++mixed;
        // "rollback.conf" is never torn; when it records the update it
        // describes exactly what was replaced, with copies that match.
        const std::string conf = f.rollback + "rollback.conf";
        VRUPD::IniFile ini(conf, nullptr, 0);
        VRUPD::RollbackInformation info(ini, nullptr);
        FileRecordList saved;
        // Reading must also succeed when the child was killed before it wrote any record; the list
        // is then empty.
        ASSERT_TRUE(info.readRollbackFiles(saved));
        if (qivtest::exists_nofollow(conf)) {
            EXPECT_TRUE(ini.load());
        }
        // The implication goes one way only. A kill between the last replacement and the save
        // leaves 500 new files and no record, which is accepted; a record with fewer replaced
        // files is not.
        if (!saved.empty()) {
            ++recorded;
            ASSERT_EQ(saved.size(), size_t(kFiles));
            EXPECT_EQ(replaced, kFiles);
            for (int i = 0; i < kFiles; ++i) {
                EXPECT_EQ(saved[i].fileName, names[i]);
                const std::string copy = f.rollback + "bases/" + names[i];
                std::vector<uint8_t> md5;
                // The recorded MD5 is checked against the saved copy, and the copy against the old
                // text, so the record and the rollback folder must agree on the version before the
                // update.
                ASSERT_TRUE(VRUPD::calcFileMD5(copy, md5));
                EXPECT_EQ(md5, saved[i].md5);
                EXPECT_TRUE(read_text(copy) == olds[i]);
            }
        }
        // The undisturbed run must have left a record, otherwise the checks above would pass
        // without having looked at one.
        if (round == 0) {
            EXPECT_EQ(recorded, 1);
        }
    }
    // The counts depend on timing, so they are printed and not asserted. Round 0 is taken off the
    // recorded rounds; it never counts as mixed, since it replaces all 500 files.
    std::printf("full run %.2f s; kills: %d mid-transaction, %d after the record\n", fullRun, mixed,
                recorded - 1);
}

}  // namespace
