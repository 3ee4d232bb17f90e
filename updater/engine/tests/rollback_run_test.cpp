// The rollback run over the state an update leaves: product files replaced
// by a real file transaction, their old versions in the rollback folder and
// "rollback.conf" saved through the callback double. The copies put back
// byte for byte; nothing reserved, a damaged or missing copy, a record
// without MD5, an abort after the transaction, and a transaction that fails.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_list_builder.h"
#include "engine/file_transaction.h"
#include "engine/rollback_information.h"
#include "engine/updater.h"
#include "qivtest/temp_dir.h"
#include "support/ini_file.h"
#include "support/local_file.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

using qivtest::exists_nofollow;
using qivtest::read_text;
using qivtest::write_text;
using VRUPD::FileRecord;
using VRUPD::FileRecordList;

// Describes one file of a simulated update, from which the fixture builds the state that a
// rollback starts from. update() runs a real transaction over such files and saves the record; a
// test may then damage that state; rollback() runs the engine, and product() and reserved() read
// the outcome back from disk. The order matters, because the record holds the MD5 of copies that
// the transaction has to make first.
struct Spec {
    std::string name;
    VRUPD::ChangeStatus status;
    std::string old;  // empty for an Added file
    std::string fresh;
};

// log_, callbacks_ and journal_ are shared by every rollback() call of one test, so their contents
// add up over repeated runs.
class RollbackRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() + "/root/";
        data_ = dir_.path() + "/data/";
        incoming_ = dir_.path() + "/incoming/";
        callbacks_.settings().temporaryFolder = root_;
        callbacks_.settings().updateObjects.bases = true;
        callbacks_.setVariable("DataFolder", data_);
        // The paths are taken from the callbacks and not spelled out, so the tests look in the
        // same folders as the engine.
        rollback_ = callbacks_.rollbackFolder(false).str();
        temporary_ = callbacks_.rollbackTemporaryFolder(false).str();
        conf_ = rollback_ + "rollback.conf";
    }

    // What an update leaves: the product files replaced or added by a
    // transaction and the rollback information saved for them.
    void update(const std::vector<Spec>& files) {
        FileRecordList list;
        for (const Spec& s : files) {
            FileRecord r(STRING(s.name), STRING("bases/"), VRUPD::kFileTypeBase, false, 0);
            r.localPath = data_ + "bases/";
            // The three parts are the status, the folder where the product file is now and the
            // folder its new version comes from.
            r.transaction = {s.status, r.localPath, incoming_ + "bases/"};
            ASSERT_TRUE(VRUPD::createFolderRecursively(r.localPath, nullptr));
            ASSERT_TRUE(VRUPD::createFolderRecursively(r.transaction.newLocation, nullptr));
            // Only a modified file has an old version in the product folder; an added one must not
            // exist before the transaction.
            if (s.status == VRUPD::kModified) write_text(data_ + "bases/" + s.name, s.old);
            write_text(incoming_ + "bases/" + s.name, s.fresh);
            list.push_back(r);
        }
        // The update gets callbacks and a journal of its own, so that its messages and progress do
        // not mix with those of the rollback, which the tests compare exactly.
        updtest::TestCallbacks callbacks;
        callbacks.keepRollbackInformation(conf_);
        updtest::RecordingJournal journal;
        VRUPD::FileTransaction transaction(STRING(rollback_), callbacks, journal, false);
        // This puts the new files in place and the old versions into the rollback folder. It has
        // to come before saving, which calculates the MD5 from those copies.
        ASSERT_EQ(transaction.runInSystemContext(list), 0);
        // Saved through the slot the engine calls, with the operation's list.
        VRUPD::Updater updater(callbacks, journal, nullptr);
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
        VRUPD::FileListBuilder builder(updater, checker, false);
        builder.files = list;
        // The result is kept in a variable so that the checker is released before ASSERT_TRUE can
        // leave the function.
        bool saved = callbacks.saveRollbackInformation(builder, true, STRING(rollback_), false);
        checker.release();
        ASSERT_TRUE(saved);
    }

    int rollback() {
        callbacks_.keepRollbackInformation(conf_);
        VRUPD::Updater updater(callbacks_, journal_, &log_);
        return updater.doRollback();
    }

    // Counts the records through a new file object, so it sees what is on disk and not what a run
    // still holds in memory.
    size_t reserved() {
        VRUPD::IniFile ini(conf_, nullptr, 0);
        VRUPD::RollbackInformation info(ini, nullptr);
        FileRecordList list;
        info.readRollbackFiles(list);
        return list.size();
    }

    std::string product(const std::string& name) { return read_text(data_ + "bases/" + name); }

    // Members are built in this order: the folder exists before the rest and is removed last, and
    // log_ has to precede callbacks_, which is given its address.
    qivtest::TempDir dir_{"updrollback"};
    std::string root_, data_, incoming_, rollback_, temporary_, conf_;
    updtest::RecordingLog log_;
    updtest::TestCallbacks callbacks_{&log_};
    updtest::RecordingJournal journal_;
};

TEST_F(RollbackRun, PutsBackWhatTheUpdateReplaced) {
    // The length is given because the text begins with a zero byte, where a plain literal would
    // end. The 15 bytes include the literal's closing zero, so zeros at both ends have to survive.
    const std::string binary("\0\x01\xff old base\r\n", 15);
    update({{"a.avc", VRUPD::kModified, binary, "new a"},
            {"b.avc", VRUPD::kModified, std::string(300000, 'b'), "new b"},
            {"c.avc", VRUPD::kAdded, "", "new c"}});
    ASSERT_EQ(reserved(), 3u);
    ASSERT_EQ(product("a.avc"), "new a");
    EXPECT_EQ(rollback(), 0) << log_.all();
    EXPECT_TRUE(product("a.avc") == binary);
    EXPECT_TRUE(product("b.avc") == std::string(300000, 'b'));
    // Files the update added stay.
    EXPECT_EQ(product("c.avc"), "new c");
    // A complete rollback clears up after itself: both folders are gone, along with the record
    // inside.
    EXPECT_FALSE(exists_nofollow(rollback_));
    EXPECT_FALSE(exists_nofollow(temporary_));
    EXPECT_EQ(callbacks_.removeRollbackCalls(), 1);
    EXPECT_TRUE(log_.has("Rollback performed succesfully"));
    EXPECT_TRUE(log_.has("Rollback finished, result "));
    std::vector<int> codes;
    for (const auto& m : journal_.messages()) codes.push_back(m.code);
    EXPECT_EQ(codes.front(), 113);
    EXPECT_EQ(codes.back(), 114);
    // One message for each file put back: a.avc and b.avc, but not the added c.avc.
    EXPECT_EQ(journal_.withCode(107).size(), 2u);
    // The result is reported once per run, with the same value that doRollback returns.
    EXPECT_EQ(journal_.rollbackResults(), std::vector<int>{0});
    EXPECT_EQ(callbacks_.progress(), (std::vector<int>{20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // Nothing is left to roll back.
    EXPECT_EQ(rollback(), 21);
}

// The program's rule, which the double follows: no record in retranslation
// mode, none (and the old one removed) after inconsistent local files.
TEST_F(RollbackRun, SavingRule) {
    update({{"a.avc", VRUPD::kModified, "old a", "new a"}});
    callbacks_.keepRollbackInformation(conf_);
    FileRecordList list;
    // In retranslation mode the call returns false and leaves the earlier record alone.
    EXPECT_FALSE(callbacks_.saveRollbackFiles(list, true, STRING(rollback_), true));
    EXPECT_EQ(reserved(), 1u);
    // After inconsistent local files the call returns true, although what it did was remove the
    // old record.
    EXPECT_TRUE(callbacks_.saveRollbackFiles(list, false, STRING(rollback_), false));
    EXPECT_EQ(reserved(), 0u);
    EXPECT_EQ(read_text(conf_), "");
}

TEST_F(RollbackRun, NothingReserved) {
    ASSERT_TRUE(VRUPD::createFolderRecursively(rollback_, nullptr));
    // A leftover file without a record: a run that finds nothing to do must not clear the folder.
    write_text(rollback_ + "stale", "s");
    EXPECT_EQ(rollback(), 21);
    EXPECT_TRUE(log_.has("No reserved files found, nothing to rollback"));
    EXPECT_EQ(journal_.withCode(21).size(), 1u);
    EXPECT_EQ(read_text(rollback_ + "stale"), "s");
    EXPECT_EQ(journal_.rollbackResults(), std::vector<int>{21});
    EXPECT_EQ(callbacks_.progress().back(), 100);
}

TEST_F(RollbackRun, AddedFilesOnly) {
    update({{"c.avc", VRUPD::kAdded, "", "new c"}});
    // The folder is made beforehand so that its absence afterwards shows it was removed, not
    // merely never created.
    ASSERT_TRUE(VRUPD::createFolderRecursively(temporary_, nullptr));
    // Added files count as reserved, so this is a success with nothing to copy back and not the
    // result 21 of an empty record.
    EXPECT_EQ(rollback(), 0) << log_.all();
    EXPECT_EQ(product("c.avc"), "new c");
    EXPECT_EQ(reserved(), 0u);
    EXPECT_FALSE(exists_nofollow(rollback_));
    EXPECT_FALSE(exists_nofollow(temporary_));
}

// Each case spoils b.avc, the second record, while the copy of a.avc stays sound. That a.avc is
// not put back either shows that the copies are checked before the first product file is replaced.
TEST_F(RollbackRun, CheckFailuresTouchNothing) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& rollback, const std::string& conf);
        int result;
        const char* trace;
    } cases[] = {
        {"a copy changed after the update",
         [](const std::string& rb, const std::string&) { write_text(rb + "bases/b.avc", "x"); }, 17,
         "File is damaged in rollback folder '"},
        {"a copy missing",
         [](const std::string& rb, const std::string&) {
             ASSERT_EQ(::unlink((rb + "bases/b.avc").c_str()), 0);
         },
         21, "File in rollback folder is absent '"},
        {"a copy under another letter case",
         [](const std::string& rb, const std::string&) {
             // Needs a file system that tells letter cases apart; there the name b.avc no longer
             // exists after the rename.
             ASSERT_EQ(::rename((rb + "bases/b.avc").c_str(), (rb + "bases/B.avc").c_str()), 0);
         },
         21, "File in rollback folder is absent '"},
        {"a record without MD5",
         [](const std::string&, const std::string& conf) {
             VRUPD::IniFile ini(conf, nullptr, 0);
             // The number in the section name is 1 because b.avc is the second file given to
             // update().
             ASSERT_TRUE(ini.removeKey("MD5", "AvailableForRollback:1(b.avc)"));
             ASSERT_TRUE(ini.save());
         },
         27, "Internal error: for rollback expects files consistent by MD5, but md5 is absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts over: without this the copies and the record of the case before would
        // still be there. The journal and callbacks are not reset, so they are not checked here.
        qivtest::remove_tree(dir_.path() + "/data");
        qivtest::remove_tree(root_);
        update({{"a.avc", VRUPD::kModified, "old a", "new a"},
                {"b.avc", VRUPD::kModified, "old b", "new b"}});
        c.spoil(rollback_, conf_);
        log_.clear();
        EXPECT_EQ(rollback(), c.result);
        EXPECT_TRUE(log_.has(c.trace)) << log_.all();
        EXPECT_EQ(product("a.avc"), "new a");
        EXPECT_EQ(product("b.avc"), "new b");
        EXPECT_EQ(read_text(rollback_ + "bases/a.avc"), "old a");
        // The record stays complete after a refused run, even where the MD5 was taken out.
        EXPECT_EQ(reserved(), 2u);
    }
}

TEST_F(RollbackRun, AbortAfterTheTransaction) {
    update({{"a.avc", VRUPD::kModified, "old a", "new a"}});
    // Polls at 20, 30, 40 and 50 answer no; the one at 80 yes.
    callbacks_.abortAfterPolls(4);
    // Once the product files are back the run counts as successful, even if it is aborted. The
    // record is removed, so the same rollback cannot run twice, but the clearing of both folders
    // is skipped.
    EXPECT_EQ(rollback(), 0);
    EXPECT_EQ(product("a.avc"), "old a");
    EXPECT_EQ(reserved(), 0u);
    EXPECT_TRUE(exists_nofollow(rollback_ + "bases/a.avc"));
    EXPECT_TRUE(exists_nofollow(temporary_ + "bases/a.avc"));
}

TEST_F(RollbackRun, AbortBeforeTheTransaction) {
    update({{"a.avc", VRUPD::kModified, "old a", "new a"}});
    // One poll fewer than above: the one at 50 now says yes, before the product is touched.
    callbacks_.abortAfterPolls(3);
    EXPECT_EQ(rollback(), 19);
    EXPECT_EQ(product("a.avc"), "new a");
    EXPECT_EQ(reserved(), 1u);
}

// A transaction that fails has put the product back as it was; the saved
// copies and their record stay, so the rollback can be tried again.
TEST_F(RollbackRun, FailedTransactionKeepsTheRollback) {
    update({{"a.avc", VRUPD::kModified, "old a", "new a"},
            {"b.avc", VRUPD::kModified, "old b", "new b"}});
    // The transaction expects to replace an existing b.avc, so removing it lets the checks of the
    // copies pass and makes the transaction itself fail.
    ASSERT_EQ(::unlink((data_ + "bases/b.avc").c_str()), 0);
    EXPECT_EQ(rollback(), 3) << log_.all();
    EXPECT_EQ(product("a.avc"), "new a");
    EXPECT_EQ(reserved(), 2u);
    // The record may be removed only after a successful transaction, or the retry below would find
    // nothing reserved.
    EXPECT_EQ(callbacks_.removeRollbackCalls(), 0);
    EXPECT_EQ(read_text(rollback_ + "bases/a.avc"), "old a");
    EXPECT_EQ(read_text(rollback_ + "bases/b.avc"), "old b");
    EXPECT_EQ(journal_.rollbackResults(), std::vector<int>{3});

    // The product file back: the retry succeeds.
    write_text(data_ + "bases/b.avc", "new b");
    log_.clear();
    // The retry works from the same copies and record, with no new update in between.
    EXPECT_EQ(rollback(), 0) << log_.all();
    EXPECT_EQ(product("a.avc"), "old a");
    EXPECT_EQ(product("b.avc"), "old b");
}

}  // namespace
