// The run object: preparation as a table of settings and folders, the loop
// over the sources with a scripted attempt in place of the real one, the
// source list built from the settings' entries (sites files signed with a
// test key, the built-in hosts on loopback), and source selection.
#include "engine/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "support/local_file.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

using VRUPD::Updater;
using VRUPD::UpdateSource;

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class UpdaterRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.path() + "/root/";
        data_ = dir_.path() + "/data/";
        base_ = dir_.path() + "/base/";
        retr_ = dir_.path() + "/retr/";
        ::mkdir(base_.c_str(), 0755);
        callbacks_.settings().temporaryFolder = root_;
        callbacks_.settings().retranslationFolder = retr_;
        callbacks_.setVariable("DataFolder", data_);
        callbacks_.setVariable("BaseFolder", base_);
        ::setenv("QIV_UPD_SITE_HOSTS",
                 "127.0.0.1:1 127.0.0.1:2 127.0.0.1:3 127.0.0.1:4 127.0.0.1:5 127.0.0.1:6 "
                 "127.0.0.1:7 127.0.0.1:8 127.0.0.1:9 127.0.0.1:10",
                 1);
    }
    void TearDown() override {
        Updater::setAttemptHook({});
        ::unsetenv("QIV_UPD_SITE_HOSTS");
        sign_set_builtin_pubkey(nullptr);
    }

    VRUPD::UpdaterSettings& settings() { return callbacks_.settings(); }
    void requestUpdate() { settings().updateObjects.bases = true; }
    void requestRetranslation() {
        settings().retranslationEnabled = true;
        settings().retranslationObjects.bases = true;
    }
    std::vector<int> codes() const {
        std::vector<int> out;
        for (const auto& m : journal_.messages()) out.push_back(m.code);
        return out;
    }

    qivtest::TempDir dir_;
    std::string root_, data_, base_, retr_;
    updtest::RecordingLog log_;
    updtest::TestCallbacks callbacks_{&log_};
    updtest::RecordingJournal journal_;
};

TEST_F(UpdaterRun, Preparation) {
    struct Case {
        const char* what;
        bool update, retranslation;
        std::string temporary, data, retranslationFolder;  // empty: the fixture's
        int prepared;                                      // answer of prepare()
        int updateResult, retranslationResult;
        bool retranslationFinished;
        std::string failedPath;  // message 1 with it; empty: no message 1
    } cases[] = {
        {"nothing requested", false, false, "", "", "", 36, 36, 36, true, ""},
        {"temporary folder", true, true, "/proc/none/", "", "", 1, 1, 1, false,
         "/proc/none/temporaryFolder/"},
        {"update folder, with retranslation", true, true, "", "/proc/none/data/", "", 1, 1, 1,
         false, "/proc/none/data/"},
        {"retranslation folder", true, true, "", "", "/proc/none/retr/", 0, 0, 1, true,
         "/proc/none/retr/"},
        {"both folders made", true, true, "", "", "", 0, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        updtest::RecordingJournal journal;
        auto& s = callbacks.settings();
        s.updateObjects.bases = c.update;
        s.retranslationEnabled = c.retranslation;
        s.retranslationObjects.bases = c.retranslation;
        std::string root = dir_.path() + "/" + std::to_string(&c - cases) + "/";
        s.temporaryFolder = c.temporary.empty() ? root + "root/" : c.temporary;
        s.retranslationFolder =
            c.retranslationFolder.empty() ? root + "retr/" : c.retranslationFolder;
        callbacks.setVariable("DataFolder", c.data.empty() ? root + "data/" : c.data);
        Updater updater(callbacks, journal, &log);
        EXPECT_EQ(updater.prepare(), c.prepared) << log.all();
        EXPECT_EQ(updater.updateResult(), c.updateResult);
        EXPECT_EQ(updater.retranslationResult(), c.retranslationResult);
        EXPECT_EQ(updater.retranslationFinished(), c.retranslationFinished);
        auto failures = journal.withCode(1);
        if (c.failedPath.empty()) {
            EXPECT_TRUE(failures.empty());
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].first, c.failedPath);
            EXPECT_TRUE(log.has("Failed to create folder (")) << log.all();
        }
        if (c.prepared == 36) {
            EXPECT_FALSE(exists(root));
            EXPECT_TRUE(journal.messages().empty());
            EXPECT_TRUE(log.has(
                "***** Update operation result: " + VRUPD::updateResultText(36).str() + " *****"));
        }
        if (c.prepared == 0) {
            EXPECT_TRUE(log.has("Network layer timeout is set to "));
        }
        EXPECT_TRUE(
            log.has("Updater build: 1.3.100, project version 5.7.13/RELEASE, component "
                    "build 58, project build 1"));
    }
}

TEST_F(UpdaterRun, NothingRequestedRun) {
    Updater updater(callbacks_, journal_, &log_);
    EXPECT_EQ(updater.doUpdate(), 36);
    EXPECT_TRUE(journal_.messages().empty());
    EXPECT_TRUE(callbacks_.progress().empty());
    EXPECT_FALSE(exists(root_));
}

// A retranslation folder that cannot be made stays finished with 1 for the
// whole run: selecting a source does not restart it.
TEST_F(UpdaterRun, RetranslationFolderFailureLastsTheRun) {
    requestUpdate();
    requestRetranslation();
    settings().retranslationFolder = "/proc/none/retr/";
    settings().sources.add(VRUPD::UserUrlSource, "http://a.test/", false, "diffs/");
    settings().sources.add(VRUPD::UserUrlSource, "http://b.test/", false, "diffs/");
    std::vector<bool> retranslationFinished;
    Updater::setAttemptHook([&](Updater& u, bool&) {
        retranslationFinished.push_back(u.retranslationFinished());
        u.setResults(30, u.retranslationResult());
    });
    Updater updater(callbacks_, journal_, &log_);
    EXPECT_EQ(updater.doUpdate(), 30);
    EXPECT_EQ(retranslationFinished, (std::vector<bool>{true, true}));
    EXPECT_EQ(updater.retranslationResult(), 1);
    EXPECT_EQ(journal_.retranslationResults(), (std::vector<int>{1}));
    EXPECT_TRUE(journal_.withCode(111).empty());
}

TEST(ProxyUserName, Normalised) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"user@domain", "domain\\user"},
        {"user@", "user"},
        {"@user", "@user"},
        {"a@b@c", "b@c\\a"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VRUPD::normaliseProxyUserName(c.in), c.out) << c.in;
}

TEST_F(UpdaterRun, RegionsAndSettingsDump) {
    struct Case {
        const char* region;
        const char* after;
        std::vector<std::string> traces;
    } cases[] = {
        {"", "*", {"Empty self_region, set to '*'"}},
        {"<default>",
         "*",
         {"Automatic region dectection is not implemented, region defaulted to '*'",
          "Region got from OS settings: *"}},
        {"RU", "RU", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        updtest::RecordingLog log;
        settings().localRegion = c.region;
        settings().proxyUserName = "me@corp";
        Updater updater(callbacks_, journal_, &log);
        updater.normaliseSettings();
        EXPECT_EQ(settings().localRegion, c.after);
        EXPECT_EQ(settings().proxyUserName, "corp\\me");
        for (const auto& t : c.traces) EXPECT_TRUE(log.has(t)) << log.all();
        if (c.traces.empty()) {
            EXPECT_FALSE(log.has("region")) << log.all();
        }
    }
    requestUpdate();
    Updater updater(callbacks_, journal_, &log_);
    log_.clear();
    ASSERT_EQ(updater.prepare(), 0);
    std::string dump;
    for (const auto& line : log_.lines())
        if (line.rfind("Updater settings:\n", 0) == 0) dump = line;
    ASSERT_FALSE(dump.empty());
    std::string body = dump.substr(std::string("Updater settings:\n").size());
    size_t start = 0;
    int lines = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty()) {
            ++lines;
            EXPECT_EQ(line[0], '\t') << line;
        }
        start = end + 1;
    }
    EXPECT_GT(lines, 5);
}

// The loop over three sources with a scripted attempt: per selected source
// the results it leaves, whether the primary index came and its version.
TEST_F(UpdaterRun, SourceLoop) {
    struct Step {
        int result;
        bool primaryIndex;
        std::string version;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // one per attempt; the last repeats
        std::vector<std::string> tried;
        int outcome;
        int finalResult;
    } cases[] = {
        {"every source fails to connect",
         {{30, false, ""}},
         {"ftp://u:***@h1.test/", "http://h2.test/", "http://h3.test/"},
         30,
         30},
        {"data failure retried once per version",
         {{17, true, "v1"}, {17, true, "v1"}, {30, false, ""}},
         {"ftp://u:***@h1.test/", "ftp://u:***@h1.test/", "http://h2.test/", "http://h3.test/"},
         30,
         30},
        {"second source succeeds",
         {{30, false, ""}, {0, true, "v"}},
         {"ftp://u:***@h1.test/", "http://h2.test/"},
         0,
         0},
        {"any other failure ends the loop", {{31, false, ""}}, {"ftp://u:***@h1.test/"}, 31, 31},
        {"the built-in attempt: no source name resolves",
         {},
         {"ftp://u:***@h1.test/", "http://h2.test/", "http://h3.test/"},
         33,
         33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        updtest::RecordingLog log;
        updtest::TestCallbacks callbacks(&log);
        updtest::RecordingJournal journal;
        auto& s = callbacks.settings();
        s.updateObjects.bases = true;
        s.temporaryFolder = root_;
        callbacks.setVariable("DataFolder", data_);
        s.sources.add(VRUPD::UserUrlSource, "ftp://u:secret@h1.test/", false, "diffs/");
        s.sources.add(VRUPD::UserUrlSource, "http://h2.test/", false, "diffs/");
        s.sources.add(VRUPD::UserUrlSource, "http://h3.test/", false, "diffs/");
        size_t attempt = 0;
        if (!c.steps.empty()) {
            Updater::setAttemptHook([&](Updater& u, bool& primary) {
                const Step& step = c.steps[std::min(attempt, c.steps.size() - 1)];
                ++attempt;
                u.setResults(step.result, u.retranslationResult());
                primary = step.primaryIndex;
                u.setCurrentVersion(step.version);
                if (step.result == 0) u.setFinished(true, u.retranslationFinished());
            });
        } else {
            Updater::setAttemptHook({});
        }
        Updater updater(callbacks, journal, &log);
        EXPECT_EQ(updater.doUpdate(), c.outcome) << log.all();
        EXPECT_EQ(updater.updateResult(), c.finalResult);
        std::vector<std::string> announced;
        for (const auto& m : journal.withCode(100)) announced.push_back(m.first);
        // The retry stays on the source: no new announcement.
        std::vector<std::string> expected;
        for (const auto& url : c.tried)
            if (expected.empty() || expected.back() != url) expected.push_back(url);
        EXPECT_EQ(announced, expected);
        EXPECT_FALSE(log.has("secret")) << log.all();
        if (c.steps.empty()) {
            EXPECT_TRUE(log.has("Unable to resolve server name URL: 'ftp://u:***@h1.test/'"))
                << log.all();
            EXPECT_TRUE(log.has(
                "*** Failed to enumerate local files, local primary index file does not exist, "
                "application does not substitute index ***"));
        } else {
            EXPECT_EQ(attempt, c.tried.size());
        }
        EXPECT_EQ(journal.updateResults(), (std::vector<int>{c.finalResult}));
        EXPECT_EQ(journal.withCode(110).size(), 1u);
        EXPECT_EQ(journal.withCode(109).size(), 1u);
        EXPECT_EQ(callbacks.progress().back(), 100);
        Updater::setAttemptHook({});
    }
}

TEST_F(UpdaterRun, EmptySourceList) {
    requestUpdate();
    Updater::setAttemptHook([](Updater&, bool&) { FAIL() << "no source to try"; });
    Updater updater(callbacks_, journal_, &log_);
    EXPECT_EQ(updater.doUpdate(), 9);
    EXPECT_TRUE(updater.updateFinished());
}

std::vector<std::string> urls_of(VRUPD::UpdateSourceList& list) {
    std::vector<std::string> urls;
    for (const UpdateSource& s : list.sources()) urls.push_back(s.url.str());
    return urls;
}

TEST_F(UpdaterRun, SourceListWithoutSitesFiles) {
    settings().localRegion = "*";
    settings().sources.add(VRUPD::VendorSource, "", true, "vendor_diffs/");
    settings().sources.add(VRUPD::ControlCenterSource, "", true, "cc/");
    settings().sources.add(VRUPD::ControlCenterMasterSource, "", false, "master/");
    settings().sources.add(VRUPD::UserUrlSource, "/mirror/%Where%/..//x", true, "d/");
    callbacks_.setVariable("Where", "folder");
    Updater updater(callbacks_, journal_, &log_);
    ASSERT_TRUE(updater.buildSourceList(settings().sources, updater.sources()));
    const auto& list = updater.sources().sources();
    ASSERT_EQ(list.size(), 13u) << updater.sources().describe("").c_str();
    std::vector<std::string> builtin;
    for (int i = 1; i <= 10; ++i)
        builtin.push_back(std::string(i <= 5 ? "http://" : "ftp://") +
                          "127.0.0.1:" + std::to_string(i) + "/");
    std::vector<std::string> got = urls_of(updater.sources());
    std::vector<std::string> first(got.begin(), got.begin() + 10);
    std::sort(first.begin(), first.end());
    std::sort(builtin.begin(), builtin.end());
    EXPECT_EQ(first, builtin);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(list[size_t(i)].type, VRUPD::VendorSource);
        EXPECT_TRUE(list[size_t(i)].useProxy);
        EXPECT_EQ(list[size_t(i)].diffFolder, "vendor_diffs/");
    }
    EXPECT_EQ(list[10].type, VRUPD::ControlCenterSource);
    // Added with an empty URL, kept in folder form.
    EXPECT_EQ(list[10].url.str(), "/");
    EXPECT_FALSE(list[10].useProxy);
    EXPECT_EQ(list[11].type, VRUPD::ControlCenterMasterSource);
    EXPECT_EQ(list[11].url.str(), "/");
    EXPECT_EQ(list[12].type, VRUPD::UserUrlSource);
    EXPECT_EQ(list[12].url, "/mirror/x/");
    EXPECT_FALSE(list[12].useProxy);  // not a network URL
    EXPECT_TRUE(log_.has("Using hardcoded source list"));
    EXPECT_TRUE(log_.has("Failed to get user defined sites information from file "));
}

TEST_F(UpdaterRun, SourceListFromSignedSitesFile) {
    std::string key = qivtest::read_text(std::string(SITE_FIXTURES) + "/test.key");
    ASSERT_EQ(sign_set_builtin_pubkey(key.data()), 0);
    ASSERT_TRUE(VRUPD::isSuccess(VRUPD::copyFileContent(std::string(SITE_FIXTURES) + "/regions.xml",
                                                        base_ + "sites.xml", nullptr)));
    settings().localRegion = "RU";
    settings().sources.add(VRUPD::VendorSource, "", false, "diffs/");
    Updater updater(callbacks_, journal_, &log_);
    ASSERT_TRUE(updater.buildSourceList(settings().sources, updater.sources()));
    std::vector<std::string> got = urls_of(updater.sources());
    ASSERT_EQ(got.size(), 13u);
    EXPECT_EQ(got[0], "http://ru.test/");
    std::vector<std::string> next(got.begin() + 1, got.begin() + 3);
    std::sort(next.begin(), next.end());
    EXPECT_EQ(next, (std::vector<std::string>{"http://any.test/", "http://de.test/"}));
    EXPECT_TRUE(log_.has("3 user defined sites list are read successfully from file '"));
}

// An updater configuration file without any "site2" is read again in the
// old format; its sites come before the built-in ones.
TEST_F(UpdaterRun, SourceListFromOldFormat) {
    std::string key = qivtest::read_text(std::string(SITE_FIXTURES) + "/test.key");
    ASSERT_EQ(sign_set_builtin_pubkey(key.data()), 0);
    ASSERT_TRUE(VRUPD::isSuccess(VRUPD::copyFileContent(
        std::string(SITE_FIXTURES) + "/old_only.xml", base_ + "updcfg.xml", nullptr)));
    settings().localRegion = "*";
    settings().sources.add(VRUPD::VendorSource, "", false, "diffs/");
    Updater updater(callbacks_, journal_, &log_);
    ASSERT_TRUE(updater.buildSourceList(settings().sources, updater.sources()));
    std::vector<std::string> got = urls_of(updater.sources());
    ASSERT_EQ(got.size(), 3u) << log_.all();
    std::vector<std::string> first(got.begin(), got.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"http://old1.test/", "http://old2.test/"}));
    EXPECT_EQ(got[2].rfind("127.0.0.1:", got[2].find("//") + 2), got[2].find("//") + 2);
    EXPECT_TRUE(log_.has("Successfully got 2 sites in old format (using tag <site>) from '" +
                         base_ + "updcfg.xml'"))
        << log_.all();
}

TEST_F(UpdaterRun, Selection) {
    settings().sources.add(VRUPD::UserUrlSource, "http://me:pw@127.0.0.1/", true, "diffs/");
    settings().sources.add(VRUPD::ControlCenterSource, "", false, "diffs/");
    settings().detectProxyAutomatically = true;
    requestUpdate();
    Updater updater(callbacks_, journal_, &log_);
    ASSERT_TRUE(updater.buildSourceList(settings().sources, updater.sources()));
    updater.publishDownloadResult(41, "file");
    updater.publishDownloadResult(17, "file");
    updater.selectSource();
    UpdateSource current(STRING(), VRUPD::NoSource, false, "diffs/", 0);
    ASSERT_TRUE(updater.sources().current(current));
    EXPECT_FALSE(current.useProxy);
    EXPECT_TRUE(log_.has("Automatic proxy server address detection result: direct connection"));
    EXPECT_FALSE(updater.updateFinished());
    updater.sources().next(false);
    updater.selectSource();
    ASSERT_EQ(journal_.messages().size(), 4u);
    EXPECT_EQ(journal_.messages()[0].first, ":0");
    EXPECT_EQ(journal_.messages()[1].first, "file");
    EXPECT_EQ(journal_.messages()[2].code, 100);
    EXPECT_EQ(journal_.messages()[2].first, "http://me:***@127.0.0.1/");
    EXPECT_EQ(journal_.messages()[3].code, 101);
    EXPECT_EQ(journal_.messages()[3].first, "");
    EXPECT_FALSE(log_.has(":pw@")) << log_.all();

    // Past the last source: attempts forgotten, nothing announced.
    updater.downloadAttempts()["x"] = 3;
    updater.sources().next(false);
    updater.selectSource();
    EXPECT_TRUE(updater.downloadAttempts().empty());
    EXPECT_EQ(journal_.messages().size(), 4u);
}

}  // namespace

// ---- transfers through squid --------------------------------------------------

namespace {

// Counts the product's credential questions.
class CountingCallbacks : public updtest::TestCallbacks {
public:
    using updtest::TestCallbacks::TestCallbacks;
    bool requestProxyCredentials(STRING& userName, STRING& password) override {
        ++asked;
        return updtest::TestCallbacks::requestProxyCredentials(userName, password);
    }
    int asked = 0;
};

class ProxyTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        served_ = dir_.path() + "/served/";
        target_ = dir_.path() + "/target/";
        ::mkdir(served_.c_str(), 0755);
        ::mkdir(target_.c_str(), 0755);
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(served_.c_str(), 0755);
        std::vector<uint8_t> bytes(1000, 'b');
        ASSERT_EQ(VRUPD::LocalFile(served_ + "f.vrz", nullptr).write(bytes), 0);
        auto& s = callbacks_.settings();
        s.updateObjects.bases = true;
        s.proxyAddress = "127.0.0.1";
        s.authorizationMethods.add(VRUPD::kBasicAuthorization, true);
    }

    // A fresh copy each time: a complete file left in the target would be
    // continued from its end.
    int transfer(Updater& updater, const std::string& url) {
        ::unlink((target_ + "f.vrz").c_str());
        VRUPD::FileRecord record("f.vrz", "/", VRUPD::kFileTypeBase, false, 0);
        UpdateSource source(url, VRUPD::UserUrlSource, true, "diffs/", 0);
        return updater.transferThroughFacility(record, "/", target_, source, nullptr);
    }

    qivtest::TempDir dir_;
    std::string served_, target_;
    updtest::RecordingLog log_;
    CountingCallbacks callbacks_{&log_};
    updtest::RecordingJournal journal_;
};

}  // namespace

TEST_F(ProxyTransfer, BasicCredentialsOnSquid) {
    qivtest::NginxServer nginx(served_);
    qivtest::SquidServer squid("updater", "pa55-w0rd");
    const std::string proxy = "127.0.0.1:" + std::to_string(squid.port());
    callbacks_.settings().proxyPort = squid.port();
    {
        SCOPED_TRACE("no user name and none supplied");
        Updater updater(callbacks_, journal_, &log_);
        EXPECT_EQ(transfer(updater, nginx.url("/")), 32) << log_.all();
        EXPECT_EQ(callbacks_.asked, 1);
        auto refused = journal_.withCode(32);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].first, "/f.vrz");
        EXPECT_EQ(refused[0].second, proxy);
        EXPECT_EQ(journal_.withCode(102).size(), 1u);
        EXPECT_TRUE(callbacks_.acceptedCredentials().empty());
        EXPECT_TRUE(updater.proxyUsable());
    }
    {
        SCOPED_TRACE("credentials from the product");
        updtest::RecordingJournal journal;
        callbacks_.asked = 0;
        callbacks_.setProxyCredentials("updater", "pa55-w0rd");
        Updater updater(callbacks_, journal, &log_);
        EXPECT_EQ(transfer(updater, nginx.url("/")), 0) << log_.all();
        EXPECT_EQ(callbacks_.asked, 1);
        EXPECT_TRUE(
            log_.has("Credentials to authenticate on proxy were asked, user name "
                     "provided is 'updater'"));
        ASSERT_EQ(callbacks_.acceptedCredentials().size(), 1u);
        EXPECT_EQ(callbacks_.acceptedCredentials()[0].first, "updater");
        EXPECT_EQ(qivtest::read_text(target_ + "f.vrz"), std::string(1000, 'b'));
        // The same proxy on the same source is announced once; a newly
        // selected source announces it again.
        EXPECT_EQ(transfer(updater, nginx.url("/")), 0) << log_.all();
        EXPECT_EQ(journal.withCode(102).size(), 1u);
        EXPECT_EQ(journal.withCode(102)[0].first, proxy);
        callbacks_.settings().sources.add(VRUPD::UserUrlSource, nginx.url("/"), true, "diffs/");
        ASSERT_TRUE(updater.buildSourceList(callbacks_.settings().sources, updater.sources()));
        updater.selectSource();
        EXPECT_EQ(transfer(updater, nginx.url("/")), 0) << log_.all();
        EXPECT_EQ(journal.withCode(102).size(), 2u);
        EXPECT_EQ(log_.all().find("pa55-w0rd"), std::string::npos);
    }
    {
        SCOPED_TRACE("the product keeps handing over a refused password");
        updtest::RecordingJournal journal;
        CountingCallbacks callbacks(&log_);
        callbacks.settings() = callbacks_.settings();
        callbacks.settings().proxyUserName = STRING();
        callbacks.settings().proxyPassword = STRING();
        callbacks.setProxyCredentials("updater", "wrong");
        Updater updater(callbacks, journal, &log_);
        EXPECT_EQ(transfer(updater, nginx.url("/")), 32) << log_.all();
        EXPECT_EQ(callbacks.asked, 2);
        EXPECT_EQ(journal.withCode(32).size(), 2u);
        EXPECT_EQ(journal.withCode(32)[1].second, "updater@" + proxy);
        EXPECT_TRUE(callbacks.acceptedCredentials().empty());
    }
    {
        SCOPED_TRACE("aborted");
        callbacks_.abortAfterPolls(0);
        Updater updater(callbacks_, journal_, &log_);
        EXPECT_EQ(transfer(updater, nginx.url("/")), 19) << log_.all();
    }
}

// A configured proxy that cannot be connected (41) or resolved (42): the
// trace names the configured address and port, and the source loop skips
// the remaining proxy sources.
TEST_F(ProxyTransfer, UnreachableProxySkipsProxySources) {
    qivtest::NginxServer nginx(served_);
    struct Case {
        std::string host;
        uint16_t port;
        int result;
    } cases[] = {
        {"127.0.0.1", qivtest::free_port(), 41},
        {"no-such-proxy.invalid", 3128, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        updtest::RecordingLog log;
        CountingCallbacks callbacks(&log);
        updtest::RecordingJournal journal;
        auto& s = callbacks.settings();
        s.updateObjects.bases = true;
        s.authorizationMethods.add(VRUPD::kBasicAuthorization, true);
        s.proxyAddress = c.host;
        s.proxyPort = c.port;
        s.sources.add(VRUPD::UserUrlSource, nginx.url("/a/"), true, "diffs/");
        s.sources.add(VRUPD::UserUrlSource, nginx.url("/b/"), true, "diffs/");
        s.sources.add(VRUPD::UserUrlSource, nginx.url("/"), false, "diffs/");
        Updater updater(callbacks, journal, &log);
        ASSERT_TRUE(updater.buildSourceList(s.sources, updater.sources()));
        VRUPD::FileRecord record("f.vrz", "/", VRUPD::kFileTypeBase, false, 0);
        UpdateSource source(nginx.url("/a/"), VRUPD::UserUrlSource, true, "diffs/", 0);
        EXPECT_EQ(updater.transferThroughFacility(record, "/", target_, source, nullptr), c.result)
            << log.all();
        EXPECT_FALSE(updater.proxyUsable());
        EXPECT_TRUE(log.has("Proxy server '" + c.host + ":" + std::to_string(c.port) +
                            "' is not reachable, all sources with proxy server will be skipped"))
            << log.all();
        updater.sources().next(!updater.proxyUsable());
        UpdateSource current(STRING(), VRUPD::NoSource, false, "diffs/", 0);
        ASSERT_TRUE(updater.sources().current(current));
        EXPECT_EQ(current.url, nginx.url("/"));
        EXPECT_TRUE(log.has("Source skipped, because it uses proxy server: "));
        // Published before any proxy came into use on a newly selected source.
        updater.selectSource();
        updater.publishDownloadResult(c.result, "f.vrz");
        EXPECT_EQ(journal.withCode(c.result).back().first, ":0");
    }
}
