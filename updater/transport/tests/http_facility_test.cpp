// The HTTP facility through the facility set against real peers on loopback:
// nginx serving a folder (keep-alive, Range, a location with Basic
// authorization, one that serves no ranges), the fake server's misbehaving
// HTTP answers as one table of result and file on disk, a cancel during a
// slow trickle, and tinyproxy and squid in between.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/checksums.h"
#include "http_fixture.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "qivtest/waits.h"

namespace {

using transporttest::HttpFixture;
using transporttest::pattern;

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A folder of update files served by nginx: "bases/" with files of several
// sizes, "private/" behind Basic authorization, "norange/" without ranges.
struct Served {
    Served() : root("nginx-root") {
        ASSERT_MKDIRS();
        for (size_t i = 0; i < sizes.size(); ++i)
            root.write("bases/f" + std::to_string(i) + ".vrz", pattern(sizes[i], unsigned(i)));
        root.write("bases/with blank.vrz", "blank in its name\n");
        root.write("private/secret.vrz", "secret\n");
        root.write("norange/whole.vrz", pattern(300000, 9));
        root.write("htpasswd", "user:{PLAIN}password\n");
    }
    void ASSERT_MKDIRS() {
        for (const char* d : {"bases", "private", "norange"}) ::mkdir((root / d).c_str(), 0755);
    }
    std::string locations() const {
        return "    keepalive_requests 10000;\n"
               "    location /private/ { auth_basic \"updates\"; auth_basic_user_file " +
               root / "htpasswd" + "; }\n    location /norange/ { max_ranges 0; }\n";
    }

    const std::vector<size_t> sizes = {0, 1, 4095, 65536, 65537, 1000000, 3 << 20};
    qivtest::TempDir root;
};

TEST(HttpFacility, NginxManyFilesOnOneConnection) {
    Served served;
    qivtest::NginxServer nginx(served.root.path(), served.locations());
    HttpFixture f;
    const std::string url = nginx.url("/");
    for (size_t i = 0; i < served.sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".vrz";
        ASSERT_EQ(f.fetch(url, "bases/", name), 0) << f.log.all();
        EXPECT_TRUE(f.onDisk(name) == pattern(served.sizes[i], unsigned(i))) << name;
    }
    EXPECT_EQ(f.fetch(url, "bases/", "with blank.vrz"), 0) << f.log.all();
    EXPECT_EQ(f.onDisk("with blank.vrz"), "blank in its name\n");
    EXPECT_EQ(f.log.count("Connected successfully to '127.0.0.1'"), 1u) << f.log.all();
    EXPECT_EQ(f.log.count("Connection to HTTP server is closed by updater"), 0u);
    EXPECT_TRUE(f.log.has("Connection: keep-alive")) << f.log.all();
    // Every byte counted once in the engine's progress.
    size_t total = 18;
    for (size_t s : served.sizes) total += s;
    EXPECT_EQ(f.received(), total);

    // A missing file: 6, and the connection is given up.
    EXPECT_EQ(f.fetch(url, "bases/", "missing.vrz"), 6);
    EXPECT_TRUE(
        f.log.has("Analyze proxy authorization request failed, error 'File does not "
                  "exist on update source'"))
        << f.log.all();
    EXPECT_FALSE(qivtest::exists_nofollow(f.dir / "missing.vrz"));

    // nginx writes a line once its answer has gone: all are there once it
    // has stopped.
    nginx.stop();
    const std::string log = nginx.access_log();
    EXPECT_EQ(countOf(log, "\"GET /bases/"), served.sizes.size() + 2) << log;
    EXPECT_EQ(countOf(log, "\"GET /bases/with%20blank.vrz HTTP/1.0\" 200"), 1u) << log;
    // All on one connection of nginx: every line names the first line's.
    const std::string first = log.substr(0, log.find(' ') + 1);
    EXPECT_EQ(countOf("\n" + log, "\n" + first), served.sizes.size() + 2) << log;
}

TEST(HttpFacility, NginxAuthorizationResumeAndWholeAnswer) {
    Served served;
    qivtest::NginxServer nginx(served.root.path(), served.locations());
    HttpFixture f;
    const std::string url = nginx.url("/");

    // A server that wants a login: 32 after one request.
    EXPECT_EQ(f.fetch(url, "private/", "secret.vrz"), 32) << f.log.all();
    EXPECT_EQ(f.log.count("Sending HTTP request"), 1u);
    EXPECT_FALSE(qivtest::exists_nofollow(f.dir / "secret.vrz"));

    // A partial file is resumed with 206.
    const std::string whole = pattern(3 << 20, 6);
    qivtest::write_text(f.dir / "f6.vrz", whole.substr(0, 1000000));
    f.log.clear();
    EXPECT_EQ(f.fetch(url, "bases/", "f6.vrz"), 0) << f.log.all();
    EXPECT_TRUE(f.onDisk("f6.vrz") == whole);
    EXPECT_TRUE(f.log.has("Range: bytes=1000000-")) << f.log.all();

    // A server that serves no ranges sends the whole file: it replaces the
    // part on disk, which here is not even a part of it.
    qivtest::write_text(f.dir / "whole.vrz", std::string(5000, 'z'));
    EXPECT_EQ(f.fetch(url, "norange/", "whole.vrz"), 0) << f.log.all();
    EXPECT_TRUE(f.onDisk("whole.vrz") == pattern(300000, 9));

    nginx.stop();
    const std::string log = nginx.access_log();
    EXPECT_EQ(countOf(log, "\"GET /private/secret.vrz HTTP/1.0\" 401"), 1u) << log;
    EXPECT_EQ(countOf(log, "\"GET /bases/f6.vrz HTTP/1.0\" 206 2145728"), 1u) << log;
    EXPECT_EQ(countOf(log, "\"GET /norange/whole.vrz HTTP/1.0\" 200 300000"), 1u) << log;
}

// The fake server's answers: result, and what is on disk afterwards.
TEST(HttpFacility, MisbehavingAnswers) {
    const std::string body = pattern(100000, 3);
    enum Disk { kWhole, kNothing, kHalf };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int downloadForm;
        bool ftpThroughProxy;
        int timeout;
        int expected;
        Disk disk;
        const char* trace;
    } cases[] = {
        {"ok", {"--answer", "ok"}, 0, false, 10, 0, kWhole, "content length = 100000"},
        {"no length", {"--answer", "no-length"}, 0, false, 10, 0, kWhole, "content length = -1"},
        {"no length, packed",
         {"--answer", "no-length"},
         1,
         false,
         10,
         0,
         kWhole,
         "content length = -1"},
        {"no length, difference", {"--answer", "no-length"}, 2, false, 10, 0, kWhole, nullptr},
        {"cut short",
         {"--answer", "cut"},
         0,
         false,
         10,
         29,
         kHalf,
         "error 'Connection has been closed by remote host'"},
        {"negative length",
         {"--answer", "length-negative"},
         0,
         false,
         10,
         28,
         kNothing,
         "invalid HTTP content length"},
        {"huge length", {"--answer", "length-huge"}, 0, false, 10, 28, kNothing, nullptr},
        {"garbage length", {"--answer", "length-garbage"}, 0, false, 10, 28, kNothing, nullptr},
        {"bytes past the length",
         {"--answer", "past"},
         0,
         false,
         10,
         0,
         kWhole,
         "Connection to HTTP server is closed by updater"},
        {"header in pieces",
         {"--answer", "header-pieces", "--piece", "5", "--delay", "0.0005"},
         0,
         false,
         10,
         0,
         kWhole,
         nullptr},
        {"header of 8191 bytes",
         {"--answer", "header-size", "--size", "8191"},
         0,
         false,
         10,
         0,
         kWhole,
         nullptr},
        {"header of 8192 bytes",
         {"--answer", "header-size", "--size", "8192"},
         0,
         false,
         10,
         27,
         kNothing,
         "HTTP header lenght 8192, buffer size 8192"},
        {"line over 4095",
         {"--answer", "long-line"},
         0,
         false,
         10,
         27,
         kNothing,
         "failed to load HTTP header"},
        {"first line HTTP/1",
         {"--answer", "short-status"},
         0,
         false,
         10,
         28,
         kNothing,
         "Unexpected HTTP resonse code '0'"},
        {"503", {"--answer", "status", "--status", "503"}, 0, false, 10, 38, kNothing, nullptr},
        {"403",
         {"--answer", "status", "--status", "403"},
         0,
         false,
         10,
         28,
         kNothing,
         "Unexpected HTTP resonse code '403'"},
        {"404", {"--answer", "status", "--status", "404"}, 0, false, 10, 6, kNothing, nullptr},
        {"401", {"--answer", "status", "--status", "401"}, 0, false, 10, 32, kNothing, nullptr},
        {"407 through a proxy",
         {"--answer", "status", "--status", "407"},
         0,
         true,
         10,
         32,
         kNothing,
         "Authorization type 'no authorization'"},
        {"407 without a length, peer silent",
         {"--answer", "status-no-length", "--status", "407"},
         0,
         true,
         1,
         32,
         kNothing,
         "Timeout, waited 1 seconds"},
        {"407 without a length, peer closes",
         {"--answer", "status-no-length-close", "--status", "407"},
         0,
         true,
         10,
         32,
         kNothing,
         nullptr},
        {"550 relayed for ftp",
         {"--answer", "ftp-550"},
         0,
         true,
         10,
         6,
         kNothing,
         "FTP code 550 detected: file is not found"},
        {"silence", {}, 0, false, 1, 30, kNothing, "Timeout, waited 1 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture f;
        f.session.setTimeout(c.timeout);
        const std::string file = f.dir.write("served", body);
        std::vector<std::string> options = {"--file", file, "--report", f.dir / "requests"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        qivtest::FakeServer fake(c.options.empty() ? "silent" : "http", options);
        const int result =
            c.ftpThroughProxy
                ? f.fetch("ftp://ftp.example/pub/", "/", "a.vrz", fake.port(), c.downloadForm)
                : f.fetch(fake.url("/"), "/", "a.vrz", 0, c.downloadForm);
        EXPECT_EQ(result, c.expected) << f.log.all();
        const bool exists = qivtest::exists_nofollow(f.dir / "a.vrz");
        switch (c.disk) {
            case kWhole:
                EXPECT_TRUE(f.onDisk("a.vrz") == body);
                break;
            case kNothing:
                EXPECT_TRUE(!exists || f.onDisk("a.vrz").empty());
                break;
            case kHalf:
                EXPECT_TRUE(f.onDisk("a.vrz") == body.substr(0, body.size() / 2));
                break;
        }
        if (c.trace) {
            EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        }
        if (c.ftpThroughProxy && !c.options.empty()) {
            const std::string requests = qivtest::read_text(f.dir / "requests");
            EXPECT_EQ(requests.rfind("GET ftp://ftp.example/pub/a.vrz HTTP/1.0\r\n"
                                     "Host: ftp.example\r\n",
                                     0),
                      0u)
                << requests;
        }
    }
}

// Whether the next file goes over the same connection: an answer read to its
// length on a connection kept alive, yes;
// an answer without a Connection line, one that ended at the peer's close,
// a proxy's first challenge (the updater closes before it answers), or a
// kept connection the peer has closed since, no.
TEST(HttpFacility, ConnectionKeptOrNot) {
    struct Case {
        const char* answer;
        int status;
        bool proxy;
        int expected;
        size_t connects;
    } cases[] = {
        {"ok", 200, false, 0, 1},
        {"no-connection", 200, false, 0, 2},
        {"ok-then-close", 200, false, 0, 2},
        {"status", 407, true, 32, 2},
        {"status-no-length-close", 407, true, 32, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        HttpFixture f;
        const std::string file = f.dir.write("served", "served bytes\n");
        qivtest::FakeServer fake(
            "http", {"--file", file, "--answer", c.answer, "--status", std::to_string(c.status),
                     "--report", f.dir / "requests"});
        for (const char* name : {"a.vrz", "b.vrz"}) {
            const int result = c.proxy ? f.fetch("http://upd.example/", "/", name, fake.port())
                                       : f.fetch(fake.url("/"), "/", name);
            EXPECT_EQ(result, c.expected) << f.log.all();
            // A server that closes does so before the next file is asked for.
            if (std::string(c.answer) == "ok-then-close") {
                for (int i = 0; i < 24000; ++i) {
                    if (qivtest::read_text(f.dir / "requests").find("closed") != std::string::npos)
                        break;
                    qivtest::pause_briefly();
                }
            }
        }
        EXPECT_EQ(f.log.count("Connected successfully"), c.connects) << f.log.all();
        if (c.expected == 0) {
            EXPECT_EQ(f.onDisk("b.vrz"), "served bytes\n");
        }
    }
}

// A body without a length on a kept connection ends as soon as the file's
// own checks pass (its size or its MD5), without waiting for the peer to
// close; one that never passes them ends at the close or the time-out.
TEST(HttpFacility, BodyWithoutLengthEndsWhenComplete) {
    const std::string body = pattern(300000, 5);
    uint8_t digest[16];
    VRUPD::calcMD5(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()), digest);
    const std::vector<uint8_t> good(digest, digest + 16);
    std::vector<uint8_t> bad = good;
    bad[0] ^= 1;
    struct Case {
        const char* name;
        const char* answer;
        std::vector<uint8_t> md5;
        int32_t size;
        int timeout;
        int expected;
        const char* trace;
    } cases[] = {
        {"MD5 passes, peer stays", "no-length-kept", good, -1, 3, 0, "content length = -1"},
        {"size reached, peer stays", "no-length-kept", {}, int32_t(body.size()), 3, 0, nullptr},
        {"MD5 fails, peer stays", "no-length-kept", bad, -1, 1, 30, "Timeout, waited 1 seconds"},
        {"MD5 fails, peer closes", "no-length-kept-close", bad, -1, 10, 0, "content length = -1"},
        {"nothing to check, peer closes", "no-length-kept-close", {}, -1, 10, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture f;
        f.session.setTimeout(c.timeout);
        const std::string file = f.dir.write("served", body);
        qivtest::FakeServer fake("http", {"--file", file, "--answer", c.answer, "--delay", "0.3",
                                          "--report", f.dir / "requests"});
        VRUPD::FileRecord record = f.record("a.vrz");
        record.md5 = c.md5;
        record.size = c.size;
        EXPECT_EQ(f.fetch(fake.url("/"), record), c.expected) << f.log.all();
        EXPECT_TRUE(f.onDisk("a.vrz") == body);
        if (c.trace) {
            EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        }
        // Ended early, while the peer still held the connection open.
        if (c.expected == 0 && std::string(c.answer) == "no-length-kept") {
            EXPECT_FALSE(f.log.has("Timeout")) << f.log.all();
        }
    }
}

// A send that fails (here cancelled right after the connect) leaves no
// connection behind: what the peer got of the request is unknown.
TEST(HttpFacility, FailedSendClosesTheConnection) {
    HttpFixture f;
    const std::string file = f.dir.write("served", "served bytes\n");
    qivtest::FakeServer fake("http", {"--file", file});
    f.abortAtPoll(2);  // the connect's wait asks once, the send's next
    EXPECT_EQ(f.fetch(fake.url("/"), "/", "a.vrz"), 19) << f.log.all();
    EXPECT_TRUE(f.log.has("Failed to send HTTP request, error Operation canceled"));
    EXPECT_TRUE(f.log.has("Connection to HTTP server is closed by updater")) << f.log.all();
    ASSERT_NE(f.facilities.facility(1), nullptr);
    EXPECT_FALSE(f.facilities.facility(1)->connected());
}

// A file cut short by a broken answer is resumed by the next request.
TEST(HttpFacility, CutAnswerThenResumed) {
    Served served;
    qivtest::NginxServer nginx(served.root.path(), served.locations());
    HttpFixture f;
    const std::string body = pattern(1000000, 5);
    const std::string file = f.dir.write("served", body);
    {
        qivtest::FakeServer fake("http", {"--file", file, "--answer", "cut"});
        EXPECT_EQ(f.fetch(fake.url("/"), "bases/", "f5.vrz"), 29);
    }
    EXPECT_EQ(f.onDisk("f5.vrz").size(), body.size() / 2);
    EXPECT_EQ(f.fetch(nginx.url("/"), "bases/", "f5.vrz"), 0) << f.log.all();
    EXPECT_TRUE(f.onDisk("f5.vrz") == body);
    EXPECT_TRUE(f.log.has("Range: bytes=500000-"));
}

// The engine's cancel question is asked before every one-second wait: a
// cancel during a slow answer ends the file with 19 long before its end.
TEST(HttpFacility, CancelDuringSlowTrickle) {
    struct CancelCallbacks : updtest::TestCallbacks {
        bool updateAborted() override { return cancel.load(); }
        std::atomic<bool> cancel{false};
    } callbacks;
    updtest::RecordingLog log;
    updtest::RecordingJournal journal;
    VRUPD::TransferSession session(&callbacks, &journal, &log);
    session.setTimeout(30);
    VRUPD::FacilitySet facilities(session, &log);
    qivtest::TempDir dir("trickle");
    const std::string file = dir.write("served", std::string(200, 't'));
    // 200 bytes, one every half second: 100 seconds.
    qivtest::FakeServer fake("http", {"--file", file, "--answer", "trickle", "--delay", "0.5"});
    VRUPD::FileRecord record("a.vrz", "/", VRUPD::kFileTypeBase, false, 0);
    record.localPath = dir.path() + "/";
    VRUPD::AuthorizationMethodList methods;
    VRUPD::HostAddress proxy;
    // The cancel comes while the answer trickles (or, on a slow machine,
    // before it began: 19 all the same).
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        callbacks.cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const int result = facilities.getRemoteFile(
        VRUPD::UpdateSource(fake.url("/"), VRUPD::UserUrlSource, false, "diffs/", 0), record, "",
        methods, proxy, VRUPD::Credentials(), nullptr);
    canceller.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, 19) << log.all();
    EXPECT_LT(seconds, 60.0);
    EXPECT_LT(qivtest::read_text(dir / "a.vrz").size(), 200u);
}

template <typename Proxy>
void fetchThroughProxy(Proxy& proxy) {
    Served served;
    qivtest::NginxServer nginx(served.root.path(), served.locations());
    HttpFixture f;
    const std::string url = nginx.url("/");
    for (size_t i = 0; i < served.sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".vrz";
        ASSERT_EQ(f.fetch(url, "bases/", name, proxy.port()), 0) << f.log.all();
        EXPECT_TRUE(f.onDisk(name) == pattern(served.sizes[i], unsigned(i))) << name;
    }
    EXPECT_EQ(f.fetch(url, "bases/", "missing.vrz", proxy.port()), 6) << f.log.all();
    const std::string absolute =
        "GET http://127.0.0.1:" + std::to_string(nginx.port()) + "/bases/f1.vrz HTTP/1.0";
    EXPECT_TRUE(f.log.has(absolute)) << f.log.all();
    // Neither proxy answers with a Proxy-Connection line: each file
    // connects anew.
    EXPECT_EQ(f.log.count("Connected successfully to '127.0.0.1'"), served.sizes.size() + 1)
        << f.log.all();
}

TEST(HttpFacility, ThroughTinyproxy) {
    qivtest::TinyproxyServer tinyproxy;
    fetchThroughProxy(tinyproxy);
}

TEST(HttpFacility, ThroughSquid) {
    qivtest::SquidServer squid;
    fetchThroughProxy(squid);
}

// Facility numbers and the facility they make.
// Basic authorization through a proxy that asks for it: the first file
// sees one 407 and the next files carry the value from their first request;
// a wrong password gives 32 and the next file starts without authorization;
// an empty method list gives 32 at once. No trace holds the password or its
// base64.
template <typename Proxy>
void authorizeOnProxy() {
    const std::string user = "updater";
    const std::string password = "pa55-w0rd";
    Served served;
    qivtest::NginxServer nginx(served.root.path(), served.locations());
    const std::string url = nginx.url("/");
    Proxy proxy(user, password);
    const std::string secret = CHTTPData::makeBasicCredentials(user, password).str();
    {
        SCOPED_TRACE("right password");
        HttpFixture f;
        f.methods.add(VRUPD::kBasicAuthorization, true);
        f.proxyCredentials = VRUPD::Credentials(user, password);
        for (size_t i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(i) + ".vrz";
            ASSERT_EQ(f.fetch(url, "bases/", name, proxy.port()), 0) << f.log.all();
            EXPECT_TRUE(f.onDisk(name) == pattern(served.sizes[i], unsigned(i))) << name;
        }
        EXPECT_EQ(f.log.count("Authorization methods known by proxy server:\n\t0: Basic"), 1u)
            << f.log.all();
        EXPECT_EQ(f.log.count("Trying authorize on proxy using 'Basic authorization'"), 1u);
        // One request without the value, then one per file with it.
        EXPECT_EQ(f.log.count("Proxy-Authorization: Basic ***"), 4u) << f.log.all();
        EXPECT_EQ(f.log.count("GET http://"), 5u);
        EXPECT_EQ(f.log.all().find(password), std::string::npos);
        EXPECT_EQ(f.log.all().find(secret), std::string::npos);
    }
    {
        SCOPED_TRACE("wrong password");
        HttpFixture f;
        f.methods.add(VRUPD::kBasicAuthorization, true);
        f.proxyCredentials = VRUPD::Credentials(user, "wrong");
        EXPECT_EQ(f.fetch(url, "bases/", "f1.vrz", proxy.port()), 32) << f.log.all();
        auto* http = static_cast<CNetFacilityHTTP*>(f.facilities.facility(1));
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->authorizationType(), VRUPD::kNoAuthorization);
        EXPECT_EQ(http->authorizationPhase(), 0);
        f.log.clear();
        EXPECT_EQ(f.fetch(url, "bases/", "f1.vrz", proxy.port()), 32);
        EXPECT_TRUE(f.log.has("HTTP get file: authorization type: no authorization"))
            << f.log.all();
        EXPECT_EQ(f.log.all().find(CHTTPData::makeBasicCredentials(user, "wrong").str()),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("no method allowed");
        HttpFixture f;
        f.proxyCredentials = VRUPD::Credentials(user, password);
        EXPECT_EQ(f.fetch(url, "bases/", "f1.vrz", proxy.port()), 32) << f.log.all();
        EXPECT_TRUE(f.log.has(
            "Authorization failed, because authorization is disabled by updater configuration"))
            << f.log.all();
        EXPECT_EQ(f.log.count("GET http://"), 1u);
    }
    if constexpr (std::is_same_v<Proxy, qivtest::SquidServer>) {
        // What squid saw: one challenge for the right password's four files,
        // two for each file of the wrong one, one without a method.
        proxy.stop();
        const std::string log = proxy.access_log();
        EXPECT_EQ(countOf(log, "TCP_DENIED/407"), 6u) << log;
        EXPECT_EQ(countOf(log, "/200 "), 4u) << log;
    }
}

TEST(HttpFacility, BasicAuthorizationOnSquid) {
    authorizeOnProxy<qivtest::SquidServer>();
}

TEST(HttpFacility, BasicAuthorizationOnTinyproxy) {
    authorizeOnProxy<qivtest::TinyproxyServer>();
}

// Proxies whose offers the configuration cannot answer, through the fake:
// each ends the file with 32 and says why.
TEST(HttpFacility, ProxyOffersThatFail) {
    struct Case {
        const char* name;
        const char* answer;
        std::vector<std::string> offers;
        int method;
        const char* trace;
    } cases[] = {
        {"NTLM only",
         "offer",
         {"NTLM"},
         VRUPD::kBasicAuthorization,
         "Authorization failed, because authorization is disabled by updater configuration"},
        {"Digest only",
         "offer",
         {"Digest realm=\"proxy\""},
         VRUPD::kBasicAuthorization,
         "Authorization failed, because authorization is disabled by updater configuration"},
        {"several fields, Basic refused",
         "offer",
         {"Digest realm=\"proxy\"", "NTLM", "basic realm=\"proxy\""},
         VRUPD::kBasicAuthorization,
         "Authorization methods known by proxy server:\n\t0: Digest realm=\"proxy\"\n\t1: "
         "NTLM\n\t2: basic realm=\"proxy\""},
        {"403 after 407",
         "offer-then-403",
         {"Basic realm=\"proxy\""},
         VRUPD::kBasicAuthorization,
         "Authorization refused code obtained. Previously received authorization methods are "
         "going to be used"},
        {"NTLM allowed and offered",
         "offer",
         {"NTLM"},
         VRUPD::kNtlmAuthorization,
         "NTLM authorization is not implemented under UNIX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpFixture f;
        f.methods.add(c.method, true);
        f.proxyCredentials = VRUPD::Credentials("updater", "pa55-w0rd");
        std::vector<std::string> options = {"--answer", c.answer};
        for (const auto& o : c.offers) {
            options.push_back("--offer");
            options.push_back(o);
        }
        qivtest::FakeServer fake("http", options);
        EXPECT_EQ(f.fetch("http://upd.example/", "/", "a.vrz", fake.port()), 32) << f.log.all();
        EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        EXPECT_EQ(f.log.all().find("pa55-w0rd"), std::string::npos);
        EXPECT_EQ(f.log.all().find(CHTTPData::makeBasicCredentials("updater", "pa55-w0rd").str()),
                  std::string::npos);
    }
}

// A proxy that refuses a request without authorization, with "no
// authorization" and Basic allowed but no credentials to answer with: 32 after
// the one challenge, not the same refused request again and again.
TEST(HttpFacility, NoUsableMethodLeftEndsWith32) {
    HttpFixture f;
    f.methods.add(VRUPD::kNoAuthorization, false);
    f.methods.add(VRUPD::kBasicAuthorization, true);
    qivtest::FakeServer fake("http", {"--answer", "offer", "--offer", "Basic realm=\"proxy\""});
    EXPECT_EQ(f.fetch("http://upd.example/", "/", "a.vrz", fake.port()), 32) << f.log.all();
    EXPECT_TRUE(f.log.has("All authorization types failed")) << f.log.all();
    EXPECT_EQ(f.log.count("GET http://"), 1u) << f.log.all();
}

// An FTP source through squid: absolute "ftp" URLs naming the server's port,
// the files as vsftpd serves them, a missing file 6.
TEST(HttpFacility, FtpSourceThroughSquid) {
    qivtest::TempDir root("ftp-root");
    ::mkdir((root / "pub").c_str(), 0755);
    const std::vector<size_t> sizes = {1, 70000, 300001};
    for (size_t i = 0; i < sizes.size(); ++i)
        root.write("pub/f" + std::to_string(i) + ".vrz", pattern(sizes[i], unsigned(i)));
    qivtest::VsftpdServer vsftpd(root.path());
    qivtest::SquidServer squid;
    HttpFixture f;
    const std::string url = vsftpd.ftp_url("/pub/");
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".vrz";
        ASSERT_EQ(f.fetch(url, "/", name, squid.port()), 0) << f.log.all();
        EXPECT_TRUE(f.onDisk(name) == pattern(sizes[i], unsigned(i))) << name;
    }
    EXPECT_TRUE(
        f.log.has("GET ftp://127.0.0.1:" + std::to_string(vsftpd.port()) + "/pub/f1.vrz HTTP/1.0"))
        << f.log.all();
    EXPECT_EQ(f.fetch(url, "/", "missing.vrz", squid.port()), 6) << f.log.all();
}

TEST(FacilitySet, ActivateCreatesTheHttpFacility) {
    HttpFixture f;
    EXPECT_FALSE(f.facilities.activate(2, false));
    EXPECT_TRUE(f.log.has("Failed to activate facility, unexpected source type 2"));
    EXPECT_FALSE(f.facilities.activate(4, true));
    EXPECT_EQ(f.facilities.facility(1), nullptr);
    EXPECT_TRUE(f.facilities.activate(1, false));
    CNetFacility* made = f.facilities.facility(1);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->connected());
    EXPECT_TRUE(f.facilities.activate(2, true));
    EXPECT_EQ(f.facilities.facility(1), made);
    EXPECT_EQ(f.facilities.activeFacility(), 1);
    EXPECT_EQ(f.facilities.facility(2), nullptr);
}

TEST(FacilitySet, NamesThatDoNotResolveAndRefusedPaths) {
    HttpFixture f;
    EXPECT_EQ(f.fetch("http://no-such-host.invalid/", "/", "a.vrz"), 33);
    VRUPD::FileRecord file("a.vrz", "/", VRUPD::kFileTypeBase, false, 0);
    VRUPD::HostAddress proxy("no-such-proxy.invalid", 3128);
    EXPECT_EQ(f.facilities.getRemoteFile(
                  VRUPD::UpdateSource("http://127.0.0.1/", VRUPD::UserUrlSource, true, "", 0), file,
                  "", f.methods, proxy, VRUPD::Credentials(), nullptr),
              42);
    // Methods used up.
    VRUPD::AuthorizationMethodList methods;
    methods.add(VRUPD::kBasicAuthorization, true);
    methods.reset(false);
    proxy = VRUPD::HostAddress("127.0.0.1", 3128);
    EXPECT_EQ(f.facilities.getRemoteFile(
                  VRUPD::UpdateSource("http://127.0.0.1/", VRUPD::UserUrlSource, true, "", 0), file,
                  "", methods, proxy, VRUPD::Credentials(), nullptr),
              32);
    EXPECT_TRUE(f.log.has("Failed to get file, no more authorization methods"));
    // A name from an index that would break the request line: nothing sent.
    EXPECT_EQ(f.fetch("http://127.0.0.1:1/", "/", "a\r\nX-Injected: 1"), 28);
    EXPECT_TRUE(f.log.has("Failed to get file, control character in the path of file"));
    EXPECT_FALSE(f.log.has("Connected successfully")) << f.log.all();
    EXPECT_FALSE(f.log.has("Sending HTTP request")) << f.log.all();
}

}  // namespace
