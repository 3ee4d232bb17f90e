// The download of one file and the download lists, in process over the
// generated update sources served from a folder or by nginx: one transfer
// per file and attempt, regetting of partial files, the layout fall-backs,
// a copy found in the other operation's folder, optional and mandatory
// files missing on the source, and the attempt that ends when the
// retranslation's secondary index times out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "source_fixture.h"
#include "support/signature5.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

using VRUPD::FileListBuilder;
using VRUPD::FileRecord;
using VRUPD::Updater;
using wholerun::fixture;
using wholerun::serve;
using wholerun::tree;

size_t countWith(const std::vector<updtest::RecordingJournal::Message>& messages,
                 const std::string& part) {
    return size_t(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
        return m.first.find(part) != std::string::npos;
    }));
}

// One run's objects over a temporary product, a working folder and a
// served folder.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = qivtest::read_text(fixture("keys/trusted.key"));
        ASSERT_EQ(sign_set_builtin_pubkey(key_.c_str()), 0);
        ::chmod(dir_.path().c_str(), 0755);
        served_ = dir_.path() + "/served";
        data_ = dir_.path() + "/data/";
        work_ = dir_.path() + "/work/";
        reset();
    }
    void TearDown() override {
        Updater::setDownloadHook({});
        sign_set_builtin_pubkey(nullptr);
    }

    // Fresh callbacks, log and journal for the next run.
    void reset() {
        log_ = std::make_unique<updtest::RecordingLog>();
        journal_ = std::make_unique<updtest::RecordingJournal>();
        callbacks_ = std::make_unique<updtest::TestCallbacks>(log_.get());
        auto& s = callbacks_->settings();
        s.temporaryFolder = work_;
        s.localRegion = "*";
        s.language = "English";
        s.operatingSystem = VRUPD::OperatingSystem{"Linux", ""};
        s.updateObjects.bases = true;
        s.retranslationFolder = dir_.path() + "/mirror/";
        s.networkTimeout = 5;
        callbacks_->setVariable("DataFolder", data_);
        callbacks_->setVariable("BaseFolder", data_ + "bases/");
    }
    void addSource(const std::string& url, VRUPD::UpdateSourceType type = VRUPD::UserUrlSource) {
        callbacks_->settings().sources.add(type, STRING(url), false, STRING("diffs/"));
    }
    // An updater whose current source is the first one.
    std::unique_ptr<Updater> selected() {
        auto updater = std::make_unique<Updater>(*callbacks_, *journal_, log_.get());
        updater->buildSourceList(callbacks_->settings().sources, updater->sources());
        updater->sources().first(false);
        updater->selectSource();
        return updater;
    }
    std::map<std::string, std::string> product() const { return tree(dir_.path() + "/data"); }

    std::string key_;
    qivtest::TempDir dir_{"downloads"};
    std::string served_, data_, work_;
    std::unique_ptr<updtest::RecordingLog> log_;
    std::unique_ptr<updtest::RecordingJournal> journal_;
    std::unique_ptr<updtest::TestCallbacks> callbacks_;
};

// The record of a served base signed with signature 5.
FileRecord signedRecord(const std::string& name, const std::string& content) {
    FileRecord record(name, "bases/", VRUPD::kFileTypeBase, false, 0);
    record.signature5 = content.substr(content.size() - 60, VRUPD::kSignature5TextSize);
    record.size = int32_t(content.size());
    return record;
}

// The same record twice in one attempt: one transfer, the second answered
// from the attempts with the trace, a failure as well as a success.
TEST_F(Downloads, SameRecordTwice) {
    serve("v1", served_);
    addSource(served_ + "/");
    auto updater = selected();
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(log_.get());
    FileListBuilder builder(*updater, checker, false);
    const std::string main = qivtest::read_text(served_ + "/bases/main.avc");
    const FileRecord good = signedRecord("main.avc", main);
    FileRecord missing("absent.avc", "bases/", VRUPD::kFileTypeBase, false, 0);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(updater->downloadFile(good, builder), 0);
        const int result = updater->downloadFile(missing, builder);
        EXPECT_TRUE(result == 2 || result == 3 || result == 6) << result;
    }
    EXPECT_EQ(journal_->withCode(103).size(), 2u);
    EXPECT_EQ(log_->count("File has already been tried to be downloaded in this session "
                          "'bases/main.avc', result 'Success'"),
              1u)
        << log_->all();
    EXPECT_EQ(log_->count("File has already been tried to be downloaded in this session "
                          "'bases/absent.avc'"),
              1u);
    EXPECT_EQ(qivtest::read_text(work_ + "temporaryFolder/bases/main.avc"), main);
    checker.release();
}

// What lies in the target folder before the download, over a folder and
// over nginx (which resumes with a range).
TEST_F(Downloads, RegettingTable) {
    serve("v1", served_);
    const std::string main = qivtest::read_text(served_ + "/bases/main.avc");
    const std::string daily = qivtest::read_text(served_ + "/bases/daily.avc");
    const std::string extra = qivtest::read_text(served_ + "/bases/extra.avc");
    ASSERT_LT(daily.size(), main.size());
    struct Case {
        const char* what;
        std::string file;     // the record's file
        std::string present;  // bytes in the target folder before
        bool resumed;         // the regetting trace with the present size
        bool transferred;
    } cases[] = {
        {"half file resumed", "main.avc", main.substr(0, main.size() / 2), true, true},
        {"longer file removed", "main.avc", main + "tail", false, true},
        {"shorter file with a valid signature replaced", "main.avc", daily, false, true},
        {"complete file kept", "main.avc", main, false, false},
        {"no signature 5 text: half file removed", "extra.avc", extra.substr(0, 100), false, true},
    };
    qivtest::NginxServer nginx(served_);
    for (const std::string& url : {served_ + "/", nginx.url("/")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(url + ": " + c.what);
            reset();
            addSource(url);
            auto updater = selected();
            VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(log_.get());
            const std::string content = c.file == "main.avc" ? main : extra;
            FileRecord record = signedRecord(c.file, content);
            if (c.file == "extra.avc") {
                // Described by its MD5 only.
                FileListBuilder builder(*updater, checker, false);
                ASSERT_EQ(builder.readXmlIndex(
                              served_ + "/bases/",
                              FileRecord("bases.xml", "bases/", VRUPD::kFileTypeIndex, false, 0), 0,
                              true),
                          0);
                auto found =
                    std::find_if(builder.files.begin(), builder.files.end(),
                                 [](const FileRecord& r) { return r.fileName == "extra.avc"; });
                ASSERT_NE(found, builder.files.end());
                record = *found;
            }
            const std::string target = dir_.path() + "/target/";
            qivtest::remove_tree(target);
            wholerun::makeFolders(target);
            qivtest::write_text(target + c.file, c.present);
            EXPECT_EQ(updater->downloadCheckedFile(record, target, checker), 0) << log_->all();
            EXPECT_EQ(qivtest::read_text(target + c.file), content);
            const std::string resumed = "File downloaded with regetting from position '" +
                                        std::to_string(c.present.size()) + "'";
            EXPECT_EQ(log_->has(resumed), c.resumed) << log_->all();
            EXPECT_EQ(journal_->withCode(103).size(), c.transferred ? 1u : 0u);
            checker.release();
        }
    }
}

// A primary index missing in the directoried layout of a user's source: the
// source turns plain and every later file is asked at "/".
TEST_F(Downloads, PlainLayoutFallback) {
    serve("plain1", served_);
    addSource(served_ + "/");
    Updater updater(*callbacks_, *journal_, log_.get());
    EXPECT_EQ(updater.doUpdate(), 0) << log_->all();
    EXPECT_TRUE(
        log_->has("Plain update structure is used, because failed to get file "
                  "'master.xml' from directoried structure"));
    std::vector<std::string> downloaded;
    for (const auto& m : journal_->withCode(104)) downloaded.push_back(m.first);
    EXPECT_EQ(downloaded, (std::vector<std::string>{"/master.xml", "/bases.xml", "/daily.avc",
                                                    "/main.avc", "/extra.avc"}));
    auto expected = tree(fixture("plain1"));
    std::map<std::string, std::string> installed;
    for (const auto& [path, content] : product())
        installed[path.substr(path.rfind('/') + 1)] = content;
    EXPECT_EQ(installed, expected);
}

// The maker's servers get no fall-back: a missing primary index is
// missing at once.
TEST_F(Downloads, MakersSourceWithoutFallback) {
    serve("plain1", served_);
    addSource(served_ + "/", VRUPD::VendorSource);
    Updater updater(*callbacks_, *journal_, log_.get());
    updater.sources().add(VRUPD::VendorSource, STRING(served_ + "/"), false, STRING("diffs/"));
    updater.sources().first(false);
    updater.selectSource();
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(log_.get());
    const FileRecord& primary = updater.primaryIndexRecord(false, false);
    const int result = updater.transferFile(primary, work_ + "t/", &checker);
    EXPECT_TRUE(result == 2 || result == 3 || result == 6) << result;
    EXPECT_FALSE(log_->has("Plain update structure is used")) << log_->all();
    EXPECT_EQ(journal_->withCode(103).size(), 1u);
    checker.release();
}

// During the update, valid files in the retranslation folder are copied,
// not downloaded; the primary index is always downloaded.
TEST_F(Downloads, CopyFromTheOtherOperationsFolder) {
    serve("v1", served_);
    serve("v1", dir_.path() + "/mirror");
    addSource(served_ + "/");
    Updater updater(*callbacks_, *journal_, log_.get());
    EXPECT_EQ(updater.doUpdate(), 0) << log_->all();
    std::vector<std::string> started;
    for (const auto& m : journal_->withCode(103)) started.push_back(m.first);
    EXPECT_EQ(started, (std::vector<std::string>{"index/master.xml.vrz", "index/master.xml"}));
    EXPECT_EQ(log_->count("which is copied to"), 4u) << log_->all();
    EXPECT_EQ(product().size(), 5u);
}

// Files missing on the source: optional ones leave the list (the list
// starts again, downloads already made are not repeated), a component's
// file takes its component out (117); a mandatory one fails the update.
TEST_F(Downloads, MissingFilesTable) {
    struct Case {
        const char* source;
        const char* optional;
        bool ok;
        size_t components;  // messages 117
    } cases[] = {
        {"optional", "extra.avc", true, 0},
        {"component", "extra.avc", true, 1},
        {"mandatory", "", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        qivtest::remove_tree(dir_.path() + "/data");
        qivtest::remove_tree(dir_.path() + "/work");
        reset();
        serve(c.source, served_);
        addSource(served_ + "/");
        if (*c.optional) callbacks_->addOptionalFile(c.optional);
        callbacks_->settings().updateComponents = {"Extra"};
        Updater updater(*callbacks_, *journal_, log_.get());
        const int result = updater.doUpdate();
        if (c.ok) {
            EXPECT_EQ(result, 0) << log_->all();
            EXPECT_TRUE(log_->has("Warning: missing optional file 'bases/extra.avc'"));
            EXPECT_TRUE(
                log_->has("File has already been tried to be downloaded in this session "
                          "'bases/daily.avc'"))
                << log_->all();
            EXPECT_EQ(product().count("bases/extra.avc"), 0u);
            EXPECT_EQ(product().count("bases/main.avc"), 1u);
        } else {
            EXPECT_TRUE(result == 2 || result == 3 || result == 6) << result;
            EXPECT_TRUE(log_->has("Error: missing mandatory file 'bases/main.avc'"));
            EXPECT_TRUE(product().empty());
        }
        EXPECT_EQ(journal_->withCode(117).size(), c.components);
        if (c.components) {
            EXPECT_EQ(journal_->withCode(117)[0].first, "Extra");
        }
    }
}

// Update with retranslation: the retranslation's secondary index times out
// (30) before the update's is asked for; the attempt ends and the loop
// moves on, so the update, never failed, ends with 9.
TEST_F(Downloads, RetranslationIndexTimesOutFirst) {
    serve("v1", served_);
    const std::string second = dir_.path() + "/second";
    serve("v1", second);
    addSource(served_ + "/");
    addSource(second + "/");
    auto& s = callbacks_->settings();
    s.retranslationEnabled = true;
    s.retranslationObjects.bases = true;
    Updater::setDownloadHook([](Updater& u, const FileRecord& record, FileListBuilder& builder) {
        if (builder.retranslation && record.fileName == "bases.xml") return VRUPD::UpdateResult(30);
        return u.fetchFile(record, builder);
    });
    Updater updater(*callbacks_, *journal_, log_.get());
    // The update never failed: it ends with 9 when the sources run out.
    EXPECT_EQ(updater.doUpdate(), 9);
    EXPECT_EQ(updater.updateResult(), 9);
    EXPECT_EQ(updater.retranslationResult(), 30);
    EXPECT_EQ(log_->count("========= download index for retranslation operation started"), 2u);
    EXPECT_EQ(log_->count("========= download index for update operation started"), 0u)
        << log_->all();
    EXPECT_EQ(journal_->withCode(100).size(), 2u);
    EXPECT_EQ(countWith(journal_->withCode(103), "bases/"), 0u);
    EXPECT_TRUE(product().empty());
}

// Whether the downloaded copy of a secondary index or the local one is
// read, by the index dates, the local state and the kind of source.
TEST_F(Downloads, DownloadedOrLocalIndexTable) {
    const std::string downloaded = dir_.path() + "/downloaded/";
    const std::string local = dir_.path() + "/local/";
    wholerun::makeFolders(downloaded);
    wholerun::makeFolders(local);
    auto index = [](const std::string& date) {
        return "<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"" + date +
               "\">\n</UpdateFiles>\n";
    };
    struct Case {
        const char* what;
        std::string newDate, localDate;  // "-": no file
        bool md5;
        bool vendor;
        bool consistent;
        bool downloadedRead;
        const char* trace;
    } cases[] = {
        {"MD5 given", "01012026 1200", "01012026 1200", true, true, true, true, nullptr},
        {"same date", "01012026 1200", "01012026 1200", false, false, true, false,
         "is the same then local one"},
        {"older from a user's source", "01012026 1200", "02012026 1200", false, false, true, true,
         nullptr},
        {"older from the maker", "01012026 1200", "02012026 1200", false, true, true, false,
         "is NOT newer then local one"},
        {"older from the maker, local files damaged", "01012026 1200", "02012026 1200", false, true,
         false, true, nullptr},
        {"newer from the maker", "03012026 1200", "02012026 1200", false, true, true, true,
         nullptr},
        {"no local copy", "01012026 1200", "-", false, true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Updater updater(*callbacks_, *journal_, log_.get());
        updater.sources().add(c.vendor ? VRUPD::VendorSource : VRUPD::UserUrlSource,
                              STRING(served_ + "/"), false, STRING("diffs/"));
        updater.sources().first(false);
        updater.localConsistent(false) = c.consistent;
        qivtest::write_text(downloaded + "bases.xml", index(c.newDate));
        ::unlink((local + "bases.xml").c_str());
        if (c.localDate != "-") qivtest::write_text(local + "bases.xml", index(c.localDate));
        FileRecord record("bases.xml", "bases/", VRUPD::kFileTypeIndex, false, 0);
        if (c.md5) record.md5.assign(16, 1);
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(log_.get());
        EXPECT_EQ(updater.useDownloadedIndex(record, downloaded, local, checker, false),
                  c.downloadedRead)
            << log_->all();
        if (c.trace) {
            EXPECT_TRUE(log_->has(c.trace)) << log_->all();
        }
        checker.release();
    }

    // A downloaded copy too large for an index is never read for its date
    // (readXmlIndex refuses it next).
    reset();
    Updater updater(*callbacks_, *journal_, log_.get());
    // Dated like the local copy, which would make the local one read.
    const std::string huge = downloaded + "bases.xml";
    qivtest::write_text(huge, index("01012026 1200"));
    qivtest::write_text(local + "bases.xml", index("01012026 1200"));
    ASSERT_EQ(::truncate(huge.c_str(), off_t(VRUPD::kMaxIndexFileSize) + 1), 0);
    FileRecord record("bases.xml", "bases/", VRUPD::kFileTypeIndex, false, 0);
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(log_.get());
    EXPECT_TRUE(updater.useDownloadedIndex(record, downloaded, local, checker, false));
    EXPECT_FALSE(log_->has(huge)) << log_->all();
    checker.release();
}

// The replacement: an application that rejects the downloaded files stops
// the update with 39 before anything is touched; an accepted one saves the
// lists with the state the local files were in.
TEST_F(Downloads, ReplacementChecksAndSavedLists) {
    serve("v1", served_);
    addSource(served_ + "/");
    callbacks_->setCheckDownloadedFilesAnswer(false);
    {
        Updater updater(*callbacks_, *journal_, log_.get());
        EXPECT_EQ(updater.doUpdate(), 39);
    }
    EXPECT_TRUE(log_->has("** Check downloaded files by application failed **"));
    EXPECT_EQ(callbacks_->saveRollbackCalls(), 0);
    EXPECT_TRUE(product().empty());

    reset();
    addSource(served_ + "/");
    {
        Updater updater(*callbacks_, *journal_, log_.get());
        EXPECT_EQ(updater.doUpdate(), 0);
    }
    EXPECT_TRUE(
        log_->has("Saving updater configuration (files number 5) in update mode, local "
                  "bases were damaged before update"))
        << log_->all();
    EXPECT_TRUE(log_->has("Result list has been saved in update mode"));
    EXPECT_EQ(callbacks_->saveRollbackCalls(), 1);
    EXPECT_EQ(product().size(), 5u);
}

}  // namespace
