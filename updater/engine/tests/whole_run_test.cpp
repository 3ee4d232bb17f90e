// Whole runs of upd-run, one row per kind of source: a first install, a
// second run that finds everything up to date, an update from version 1 to
// 2 that replaces only the changed files and leaves their rollback
// information, and the rollback that brings version 1 back byte for byte.
// Then the rules of the source loop and of one attempt through real
// sources: a closed port, silent servers, a source whose files fail their
// signature, nothing requested, no source, an abort during a download, and
// retranslation.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "source_fixture.h"

namespace {

using wholerun::Finished;
using wholerun::fixture;
using wholerun::runUpdRun;
using wholerun::serve;
using wholerun::tree;

// The product files of a version as the source serves them.
std::map<std::string, std::string> productOf(const std::string& version) {
    const auto served = tree(fixture(version));
    std::map<std::string, std::string> product;
    for (const auto& [path, content] : served) {
        if (path == "index/master.xml")
            product["master.xml"] = content;
        else
            product[path] = content;  // bases/<name>
    }
    return product;
}

size_t count(const std::vector<int>& codes, int code) {
    return size_t(std::count(codes.begin(), codes.end(), code));
}

class WholeRun : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir_.path().c_str(), 0755);
        served_ = dir_.path() + "/served";
        data_ = dir_.path() + "/data/";
        work_ = dir_.path() + "/work/";
    }

    // The product as it is on disk.
    std::map<std::string, std::string> product() const { return tree(dir_.path() + "/data"); }

    std::vector<std::string> args(const std::vector<std::string>& sources,
                                  const std::vector<std::string>& more = {}) const {
        std::vector<std::string> a = {"-d", data_,
                                      "-w", work_,
                                      "-k", fixture("keys/trusted.key"),
                                      "-K", fixture("keys/first.keys"),
                                      "-v"};
        for (const std::string& s : sources) {
            a.push_back("-s");
            a.push_back(s);
        }
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    Finished run(const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment = {},
                 const std::function<void(pid_t, const std::string&)>& whileRunning = {}) {
        return runUpdRun(dir_.path(), arguments, environment, whileRunning);
    }

    qivtest::TempDir dir_{"wholerun"};
    std::string served_, data_, work_;
};

// How one kind of source is reached.
struct Reach {
    std::string url;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> environment;
};

TEST_F(WholeRun, MainRoadPerSourceKind) {
    struct Kind {
        const char* name;
        std::function<Reach(const std::string& served, std::vector<std::shared_ptr<void>>& keep)>
            start;
        bool proxy;
    } kinds[] = {
        {"folder",
         [](const std::string& served, auto&) {
             return Reach{served + "/", {}, {}};
         },
         false},
        {"nginx",
         [](const std::string& served, auto& keep) {
             auto nginx = std::make_shared<qivtest::NginxServer>(served);
             keep.push_back(nginx);
             return Reach{nginx->url("/"), {}, {}};
         },
         false},
        {"nginx through squid with Basic credentials",
         [](const std::string& served, auto& keep) {
             auto nginx = std::make_shared<qivtest::NginxServer>(served);
             auto squid = std::make_shared<qivtest::SquidServer>("updater", "pass word");
             keep.push_back(nginx);
             keep.push_back(squid);
             return Reach{nginx->url("/"),
                          {"-x", "127.0.0.1:" + std::to_string(squid->port()), "-u", "updater"},
                          {{"UPD_RUN_PROXY_PASSWORD", "pass word"}}};
         },
         true},
        {"vsftpd passive",
         [](const std::string& served, auto& keep) {
             auto ftp = std::make_shared<qivtest::VsftpdServer>(served);
             keep.push_back(ftp);
             return Reach{ftp->ftp_url("/"), {}, {}};
         },
         false},
        {"vsftpd active",
         [](const std::string& served, auto& keep) {
             auto ftp = std::make_shared<qivtest::VsftpdServer>(served);
             keep.push_back(ftp);
             return Reach{ftp->ftp_url("/"), {"-a"}, {}};
         },
         false},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        qivtest::remove_tree(dir_.path() + "/data");
        qivtest::remove_tree(dir_.path() + "/work");
        serve("v1", served_);
        std::vector<std::shared_ptr<void>> keep;
        const Reach reach = kind.start(served_, keep);
        const auto arguments = args({reach.url}, reach.options);

        // First install: every file added.
        Finished first = run(arguments, reach.environment);
        ASSERT_EQ(first.code, 0) << first.out << first.err;
        std::vector<int> codes = first.codes();
        if (kind.proxy) {
            EXPECT_EQ(count(codes, 102), 1u) << first.out;
            codes.erase(std::remove(codes.begin(), codes.end(), 102), codes.end());
        }
        // The two indexes first ask for their packed form, which the source
        // does not serve.
        std::vector<int> expected = {118, 109, 100};
        for (int i = 0; i < 2; ++i) expected.insert(expected.end(), {103, 103, 104});
        for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {103, 104});
        expected.push_back(119);
        for (int i = 0; i < 5; ++i) expected.push_back(105);
        expected.push_back(110);
        EXPECT_EQ(codes, expected) << first.out;
        EXPECT_NE(first.out.find("update result 0 "), std::string::npos) << first.out;
        EXPECT_EQ(product(), productOf("v1"));
        // No trace and no journal text shows the proxy's password.
        EXPECT_EQ(first.err.find("pass word"), std::string::npos);
        EXPECT_EQ(first.out.find("pass word"), std::string::npos);

        // Nothing changed on the source.
        Finished second = run(arguments, reach.environment);
        EXPECT_EQ(second.code, 10) << second.out << second.err;
        EXPECT_EQ(count(second.codes(), 105) + count(second.codes(), 107), 0u) << second.out;

        // Version 2: only the changed files are replaced.
        serve("v2", served_);
        Finished update = run(arguments, reach.environment);
        ASSERT_EQ(update.code, 0) << update.out << update.err;
        std::vector<std::string> updated;
        for (const std::string& line : update.lines(107))
            updated.push_back(line.substr(line.rfind('/') + 1));
        std::sort(updated.begin(), updated.end());
        EXPECT_EQ(updated, (std::vector<std::string>{"bases.xml' ''", "daily.avc' ''",
                                                     "extra.avc' ''", "master.xml' ''"}))
            << update.out;
        EXPECT_EQ(update.lines(105).size(), 0u) << update.out;
        EXPECT_EQ(product(), productOf("v2"));
        const std::string rollbackInformation =
            qivtest::read_text(work_ + "update/rollback/rollback.conf");
        for (const char* name : {"daily.avc", "extra.avc", "bases.xml", "master.xml"})
            EXPECT_NE(rollbackInformation.find(name), std::string::npos) << name << "\n"
                                                                         << rollbackInformation;
        EXPECT_EQ(rollbackInformation.find("main.avc"), std::string::npos) << rollbackInformation;

        // The rollback brings version 1 back; a second one finds nothing.
        Finished rollback = run(args({}, {"-r"}));
        EXPECT_EQ(rollback.code, 0) << rollback.out << rollback.err;
        EXPECT_EQ(product(), productOf("v1"));
        Finished again = run(args({}, {"-r"}));
        EXPECT_EQ(again.code, 21) << again.out << again.err;
        EXPECT_EQ(product(), productOf("v1"));
    }
}

// A closed port first, then a good source: 38 on the first, the update
// from the second.
TEST_F(WholeRun, ClosedPortThenGoodSource) {
    serve("v1", served_);
    const uint16_t closed = qivtest::free_port();
    qivtest::NginxServer nginx(served_);
    Finished r = run(args({"http://127.0.0.1:" + std::to_string(closed) + "/", nginx.url("/")}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.lines(100).size(), 2u) << r.out;
    EXPECT_EQ(r.lines(38).size(), 1u) << r.out;
    EXPECT_EQ(product(), productOf("v1"));
}

// Every source silent: 30 when the list runs out (the time-out shortened).
TEST_F(WholeRun, EverySourceSilent) {
    qivtest::FakeServer first("silent"), second("silent");
    Finished r = run(args({first.url("/"), second.url("/")}, {"-t", "1"}));
    EXPECT_EQ(r.code, 30) << r.out << r.err;
    EXPECT_EQ(r.lines(100).size(), 2u) << r.out;
    EXPECT_TRUE(product().empty());
}

// A source whose files fail their signature: tried once more (the same
// version read again), stopped after the primary index, then the next
// source brings the update.
TEST_F(WholeRun, DamagedSourceTriedOnceMore) {
    serve("damaged", served_);
    const std::string good = dir_.path() + "/good";
    serve("v1", good);
    Finished r = run(args({served_ + "/", good + "/"}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Try the same source second time to check if bases version changed"),
              std::string::npos);
    EXPECT_NE(r.err.find("Index downloaded second time, but the version on the source is the same"),
              std::string::npos);
    // The damaged base is asked for in the first attempt only; the primary
    // index three times (twice on the damaged source, once on the good one).
    size_t primary = 0, daily = 0;
    for (const std::string& line : r.lines(103)) {
        primary += line.find("'index/master.xml'") != std::string::npos;
        daily += line.find("'bases/daily.avc'") != std::string::npos;
    }
    EXPECT_EQ(primary, 3u) << r.out;
    EXPECT_EQ(daily, 2u) << r.out;
    EXPECT_EQ(r.lines(17).size(), 1u) << r.out;
    EXPECT_EQ(product(), productOf("v1"));

    // Alone, the damaged source ends the run with 17.
    qivtest::remove_tree(dir_.path() + "/data");
    qivtest::remove_tree(dir_.path() + "/work");
    Finished alone = run(args({served_ + "/"}));
    EXPECT_EQ(alone.code, 17) << alone.out;
}

TEST_F(WholeRun, NothingRequestedAndNoSource) {
    Finished nothing = run(args({served_ + "/"}, {"-o", "none"}));
    EXPECT_EQ(nothing.code, 36) << nothing.out;
    EXPECT_TRUE(nothing.codes().empty()) << nothing.out;
    Finished none = run(args({}));
    EXPECT_EQ(none.code, 9) << none.out;
    EXPECT_EQ(none.codes(), (std::vector<int>{118, 109, 110})) << none.out;
}

// SIGINT while a base trickles in: 19 for both unfinished operations.
TEST_F(WholeRun, AbortDuringDownload) {
    serve("v1", served_);
    // nginx sends the bases slowly.
    qivtest::NginxServer nginx(served_, "location /bases/ { limit_rate 200; }");
    Finished r =
        run(args({nginx.url("/")}, {"-R", dir_.path() + "/mirror"}), {},
            [](pid_t pid, const std::string& out) {
                for (int i = 0; i < 200; ++i) {
                    if (qivtest::read_text(out).find(
                            "message 103 Download file started: 'bases/daily") != std::string::npos)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(pid, SIGINT);
            });
    EXPECT_EQ(r.code, 19) << r.out << r.err;
    EXPECT_NE(r.out.find("update result 19 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("retranslation result 19 "), std::string::npos) << r.out;
    EXPECT_TRUE(product().empty());
}

// Update with retranslation: both succeed (35 published, the update's 0
// returned); the retranslation folder mirrors the source.
TEST_F(WholeRun, UpdateWithRetranslation) {
    serve("v1", served_);
    const std::string mirror = dir_.path() + "/mirror";
    Finished r = run(args({served_ + "/"}, {"-R", mirror}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.lines(35).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("retranslation result 0 "), std::string::npos) << r.out;
    EXPECT_EQ(tree(mirror), tree(fixture("v1")));
    EXPECT_EQ(product(), productOf("v1"));

    // Retranslation only: 35.
    qivtest::remove_tree(mirror);
    Finished only = run(args({served_ + "/"}, {"-R", mirror, "-o", "none"}));
    EXPECT_EQ(only.code, 35) << only.out << only.err;
    EXPECT_EQ(tree(mirror), tree(fixture("v1")));
}

// The update succeeds while the retranslation cannot even make its folder:
// 37, and the update's result published.
TEST_F(WholeRun, UpdateWithFailedRetranslation) {
    serve("v1", served_);
    qivtest::write_text(dir_.path() + "/plain-file", "x");
    Finished r = run(args({served_ + "/"}, {"-R", dir_.path() + "/plain-file/mirror"}));
    EXPECT_EQ(r.code, 37) << r.out << r.err;
    EXPECT_EQ(r.lines(37).size(), 1u) << r.out;
    EXPECT_EQ(r.lines(1).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("update result 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("retranslation result 1 "), std::string::npos) << r.out;
    EXPECT_EQ(product(), productOf("v1"));
}

// Passwords in source URLs never reach a trace or a journal text: over
// HTTP (nginx ignores them) and over FTP (vsftpd refuses the user: 31).
TEST_F(WholeRun, SourcePasswordNeverShown) {
    serve("v1", served_);
    qivtest::NginxServer nginx(served_);
    qivtest::VsftpdServer ftp(served_);
    const std::string http = "http://reader:s3cr3t@127.0.0.1:" + std::to_string(nginx.port()) + "/";
    const std::string ftpUrl = "ftp://reader:s3cr3t@127.0.0.1:" + std::to_string(ftp.port()) + "/";
    Finished refused = run(args({ftpUrl}));
    EXPECT_EQ(refused.code, 31) << refused.out << refused.err;
    Finished fetched = run(args({http}));
    EXPECT_EQ(fetched.code, 0) << fetched.out << fetched.err;
    for (const Finished* r : {&refused, &fetched}) {
        EXPECT_EQ(r->out.find("s3cr3t"), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find("s3cr3t"), std::string::npos) << r->err;
        EXPECT_NE(r->out.find("reader:***@127.0.0.1"), std::string::npos) << r->out;
    }
    EXPECT_NE(refused.err.find("Copying remote file 'ftp://reader:***@127.0.0.1"),
              std::string::npos);
}

}  // namespace
