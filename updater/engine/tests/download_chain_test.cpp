// The download chain through upd-run, over sources served as a folder and by
// nginx that carry index difference sets, difference files and packed files
// beside the whole files: which forms each file takes (the journal's
// "Download file started" texts), the traces of the forms that give way, and
// the product, byte for byte, afterwards. Then a source that times out on
// the first ".dif" and an inlined record that cannot be written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "source_fixture.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

using wholerun::Finished;
using wholerun::fixture;
using wholerun::runUpdRun;
using wholerun::serve;
using wholerun::tree;

// The first texts of the journal's "Download file started" messages.
std::vector<std::string> started(const Finished& run) {
    // Returns the text between the first pair of quotes of each line, in the order of the
    // requests, which the search for consecutive forms below relies on. A line must contain a
    // quoted text.
    std::vector<std::string> out;
    for (const std::string& line : run.lines(103)) {
        const size_t open = line.find('\'');
        out.push_back(line.substr(open + 1, line.find('\'', open + 1) - open - 1));
    }
    return out;
}

// A prefix count takes in the derived names as well: index/master.xml also matches
// index/master.xml.dif and index/master.xml.vrz. So one .dif by exact count and one match by
// prefix together mean that no other form was asked for.
size_t countPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
    return size_t(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

size_t countExact(const std::vector<std::string>& texts, const std::string& text) {
    return size_t(std::count(texts.begin(), texts.end(), text));
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class DownloadChain : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        served_ = dir_.path() + "/served";
        data_ = dir_.path() + "/data/";
        work_ = dir_.path() + "/work/";
    }

    std::vector<std::string> args(const std::string& url,
                                  const std::vector<std::string>& more = {}) const {
        std::vector<std::string> a = {"-d", data_,
                                      "-w", work_,
                                      "-k", fixture("keys/trusted.key"),
                                      "-K", fixture("keys/first.keys"),
                                      "-v", "-s",
                                      url};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    Finished run(const std::vector<std::string>& arguments) {
        return runUpdRun(dir_.path(), arguments);
    }
    // A fresh product and working folder holding version 1.
    void install(const std::string& url) {
        // Both folders go first, so no product file, cached difference or half-done download of an
        // earlier row survives. Callers then serve a newer version into the same served_ folder,
        // which keeps the URL unchanged between install and update. A failed ASSERT leaves this
        // function alone, and the calling test runs on.
        qivtest::remove_tree(dir_.path() + "/data");
        qivtest::remove_tree(work_);
        serve("v1", served_);
        const Finished first = run(args(url));
        ASSERT_EQ(first.code, 0) << first.out << first.err;
    }
    std::map<std::string, std::string> product() const { return tree(dir_.path() + "/data"); }

public:
    // The temporary location of the bases' records.
    std::string basesTemporary() const { return work_ + "temporaryFolder/bases/"; }

protected:
    qivtest::TempDir dir_{"chain"};
    std::string served_, data_, work_;
};

TEST_F(DownloadChain, FormsPerSource) {
    // source is the fixture served for the second run and product the tree expected afterwards. An
    // empty before is allowed and skipped by the loop; check gets the finished run and the names
    // from started().
    struct Row {
        const char* what;
        const char* source;
        const char* product;
        // Prepares the working folder after the install.
        std::function<void(DownloadChain&)> before;
        std::function<void(const Finished&, const std::vector<std::string>&)> check;
    } rows[] = {
        {"indexes brought up to date by their sets",
         "dif2",
         "product2",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             EXPECT_EQ(countExact(s, "index/master.xml.dif"), 1u);
             EXPECT_EQ(countExact(s, "bases/bases.xml.dif"), 1u);
             // No whole index and no packed one.
             EXPECT_EQ(countPrefix(s, "index/master.xml"), 1u);
             EXPECT_EQ(countPrefix(s, "bases/bases.xml"), 1u);
             EXPECT_EQ(occurrences(r.err,
                                   "has been downloaded with difference for index file. "
                                   "Validity check passed"),
                       2u);
         }},
        {"bases two versions behind through two difference files",
         "diff3",
         "product3",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             EXPECT_EQ(countPrefix(s, "diffs/bases/daily.avc."), 2u);
             EXPECT_EQ(countPrefix(s, "diffs/bases/extra.avc."), 2u);
             EXPECT_EQ(countExact(s, "bases/daily.avc"), 0u);
             EXPECT_EQ(countExact(s, "bases/extra.avc"), 0u);
             // Both bases go from version 1 to 3 in two steps. The trace belongs to the second
             // step, so two bases give it twice.
             EXPECT_EQ(occurrences(r.err, "trying to download next recursive difference file"), 2u);
             // The primary index has neither signature 5 nor MD5: its set,
             // its packed form and the whole file, never a difference file.
             EXPECT_EQ(countPrefix(s, "diffs/index/"), 0u);
             const std::vector<std::string> primary = {"index/master.xml.dif",
                                                       "index/master.xml.vrz", "index/master.xml"};
             // std::search wants the three names next to each other and in this order, so it also
             // proves that no other request came between them.
             EXPECT_TRUE(std::search(s.begin(), s.end(), primary.begin(), primary.end()) !=
                         s.end());
             // The secondary index is described by its MD5: its difference
             // file is asked for (and missing).
             EXPECT_EQ(countPrefix(s, "diffs/bases/bases.xml."), 1u);
             // A base without a local copy: the whole file, no packed form.
             EXPECT_EQ(countExact(s, "bases/added.avc"), 1u);
             EXPECT_EQ(countPrefix(s, "bases/added.avc."), 0u);
             EXPECT_EQ(countPrefix(s, "diffs/bases/added.avc"), 0u);
         }},
        {"difference files already in the cache", "cache3", "product3",
         [](DownloadChain& t) {
             // This has to happen after the install, which deletes the working folder. Two bases
             // with two difference files each make the 4 cache hits counted below, and none of
             // them is requested from the source.
             const std::string cache = t.basesTemporary() + "ForDiff/";
             wholerun::makeFolders(cache);
             for (const auto& [path, content] : tree(fixture("diff3/diffs/bases")))
                 qivtest::write_text(cache + path, content);
         },
         [](const Finished& r, const std::vector<std::string>& s) {
             EXPECT_EQ(countPrefix(s, "diffs/bases/daily.avc."), 0u);
             EXPECT_EQ(countPrefix(s, "diffs/bases/extra.avc."), 0u);
             EXPECT_EQ(countExact(s, "bases/daily.avc"), 0u);
             EXPECT_EQ(occurrences(r.err,
                                   "Local difference file found, using difference file "
                                   "from local cache"),
                       4u);
         }},
        {"a difference that leaves the base as it was",
         "same2",
         "product2",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             // Applying the one difference file gives back the base it started from. The chain
             // takes this as a cycle, stops and gets the whole file.
             EXPECT_EQ(countPrefix(s, "diffs/bases/daily.avc."), 1u);
             EXPECT_EQ(occurrences(r.err, "Error: cycling in difference file apply algorithm"), 1u);
             EXPECT_EQ(countExact(s, "bases/daily.avc"), 1u);
         }},
        {"differences from A to B and back to A",
         "aba3",
         "product3",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             // A and B differ, so comparing with the step just before would not notice the return;
             // the result has to be compared with the earlier states too. Two files are fetched
             // before A turns up again.
             EXPECT_EQ(countPrefix(s, "diffs/bases/daily.avc."), 2u);
             EXPECT_EQ(occurrences(r.err, "Error: cycling in difference file apply algorithm"), 1u);
             EXPECT_EQ(countExact(s, "bases/daily.avc"), 1u);
         }},
        {"more than 64 difference files",
         "long2",
         "product2",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             // The limit ends a chain that does not repeat a state: 64 files are fetched, a 65th
             // is not, and the whole file takes the place of the work so far.
             EXPECT_EQ(countPrefix(s, "diffs/bases/daily.avc."), 64u);
             EXPECT_EQ(occurrences(r.err, "is longer than 64 difference files"), 1u);
             EXPECT_EQ(countExact(s, "bases/daily.avc"), 1u);
         }},
        {"a packed index",
         "vrz2",
         "product2",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             EXPECT_EQ(countExact(s, "bases/bases.xml.vrz"), 1u);
             EXPECT_EQ(countExact(s, "bases/bases.xml"), 0u);
             EXPECT_EQ(occurrences(r.err, "has been got and checked with vrz-file"), 1u);
         }},
        {"a packed index that does not check",
         "badvrz2",
         "product2",
         {},
         [](const Finished& r, const std::vector<std::string>& s) {
             EXPECT_EQ(countExact(s, "bases/bases.xml.vrz"), 1u);
             EXPECT_EQ(countExact(s, "bases/bases.xml"), 1u);
             // With no old packed file in place the first failed check leads straight to the whole
             // file, so the trace of a repeated fetch must be missing.
             EXPECT_EQ(occurrences(r.err, "Damaged Vrz-file"), 0u);
         }},
        {"a packed index that does not check, an old one lying there", "badvrz2", "product2",
         [](DownloadChain& t) {
             wholerun::makeFolders(t.basesTemporary());
             // The leftover makes a failed check ambiguous: the fault may lie in the old bytes and
             // not in the source. So the packed file is fetched once more without it before the
             // chain gives it up.
             qivtest::write_text(t.basesTemporary() + "bases.xml.vrz", "an old packed index");
         },
         [](const Finished& r, const std::vector<std::string>& s) {
             // Fetched again from scratch; the second failure (17) leads
             // to the whole file.
             EXPECT_EQ(countExact(s, "bases/bases.xml.vrz"), 2u);
             EXPECT_EQ(occurrences(r.err, "Damaged Vrz-file has downloaded with Regetting on file"),
                       1u);
             EXPECT_EQ(countExact(s, "bases/bases.xml"), 1u);
         }},
    };
    const std::vector<std::string> empty;
    // The rows run from a plain folder first and then over HTTP. nginx is started once for its
    // pass on served_, whose content the rows exchange while it runs.
    for (const bool viaNginx : {false, true}) {
        std::unique_ptr<qivtest::NginxServer> nginx;
        if (viaNginx) nginx = std::make_unique<qivtest::NginxServer>(served_);
        const std::string url = viaNginx ? nginx->url("/") : served_ + "/";
        for (const Row& row : rows) {
            SCOPED_TRACE(url + ": " + row.what);
            // The order matters: version 1 is installed, the working folder prepared, and then the
            // new version replaces the old one at the same URL.
            install(url);
            if (row.before) row.before(*this);
            serve(row.source, served_);
            const Finished r = run(args(url));
            ASSERT_EQ(r.code, 0) << r.out << r.err;
            row.check(r, started(r));
            auto expected = tree(fixture(row.product));
            // Compared with == inside EXPECT_TRUE so that a mismatch prints the run's output and
            // not the full content of both trees.
            EXPECT_TRUE(product() == expected) << r.out;
            if (HasFailure()) return;
        }
    }
}

// A ".dif" transfer that times out ends the chain with 30, published with
// the source's URL without its password; nothing else is tried.
TEST_F(DownloadChain, SetTransferTimesOut) {
    // Version 1 is installed from the folder first, so that the second run meets an index it can
    // bring up to date by a set.
    install(served_ + "/");
    qivtest::FakeServer silent("silent");
    std::string url = silent.url("/");
    // The credentials go between the two slashes and the host. The password must then be missing
    // from both outputs, while the user name stays readable beside the stars.
    url.insert(url.find("//") + 2, "updater:secret@");
    const Finished r = run(args(url, {"-t", "1"}));
    EXPECT_EQ(r.code, 30) << r.out << r.err;
    const std::vector<std::string> s = started(r);
    EXPECT_GE(countExact(s, "index/master.xml.dif"), 1u) << r.out;
    EXPECT_EQ(countPrefix(s, "index/master.xml.vrz"), 0u) << r.out;
    EXPECT_EQ(countExact(s, "index/master.xml"), 0u) << r.out;
    ASSERT_FALSE(r.lines(30).empty()) << r.out;
    EXPECT_NE(r.lines(30).front().find("updater:***@"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

// An inlined record whose file cannot be written: the write's result is
// returned and published with the path; no other form is tried.
TEST_F(DownloadChain, InlinedRecordNotWritten) {
    updtest::RecordingLog log;
    updtest::RecordingJournal journal;
    updtest::TestCallbacks callbacks(&log);
    // basesTemporary() is built from work_, so the callbacks need the same folder or the obstacle
    // below would stand in the wrong place.
    callbacks.settings().temporaryFolder = work_;
    callbacks.settings().sources.add(VRUPD::UserUrlSource, STRING(served_ + "/"), false,
                                     STRING("diffs/"));
    serve("v1", served_);
    VRUPD::Updater updater(callbacks, journal, &log);
    // The sources are built from the settings, the first is taken and then selected. With a source
    // at hand, the empty list of download messages at the end shows that the record was not
    // fetched in another form.
    updater.buildSourceList(callbacks.settings().sources, updater.sources());
    updater.sources().first(false);
    updater.selectSource();
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(&log);
    VRUPD::FileListBuilder builder(updater, checker, false);
    VRUPD::FileRecord record("inline.reg", "bases/", VRUPD::kFileTypeIndex, false, 0);
    record.inlinedContent = {'r', 'e', 'g'};
    // A folder that is not empty stands where the file must go.
    const std::string path = basesTemporary() + "inline.reg";
    // A folder can't be opened for writing, and as it holds another one it can't be swept aside by
    // a plain remove or rename either, so the write fails even for root.
    wholerun::makeFolders(path + "/inside");
    const size_t before = journal.messages().size();
    const VRUPD::UpdateResult result = updater.fetchFile(record, builder);
    EXPECT_FALSE(VRUPD::isSuccess(result)) << log.all();
    ASSERT_EQ(journal.messages().size(), before + 1);
    EXPECT_EQ(journal.messages().back().code, result);
    EXPECT_EQ(journal.messages().back().first, path);
    EXPECT_TRUE(log.has("\tFailed to store inlined file content to disk '" + path + "'"))
        << log.all();
    EXPECT_TRUE(journal.withCode(103).empty());
    checker.release();
}

}  // namespace
