// The HTTP facility's requests and the parsing of answers, as tables: the
// request lines, the header fields that matter, status lines and the relayed
// FTP "not found".
#include <string>

#include <gtest/gtest.h>

#include "transport/http_request.h"
#include "transport/http_response.h"
#include "updtest/recording.h"

namespace {

// Compares whole GET requests built by CHTTPData, byte for byte, so the order of the header lines
// counts as much as their content. The table rows fill the request's fields by hand, while a
// separate test has init derive them from a target, a proxy and credentials. Answers go the other
// way: HTTPResponseHeader turns header text into a status, connection flags, a length and offered
// methods. Body bytes are searched separately for a relayed FTP error. In the build and parse
// tables every row gets a new object, so no row sees values left by another.
struct RequestCase {
    const char* name;
    // Passed to buildRequest rather than stored in the request. When true, the request line
    // carries the scheme and host before the path, and a Proxy-Connection line is added.
    bool proxy;
    const char* scheme;
    const char* host;
    // Left out of the request line and Host when it is the default of the scheme: 21 is dropped
    // for ftp, but 80 is written for ftp although a direct request drops it.
    uint16_t port;
    const char* serverPath;
    // Joined between serverPath and the file name with single slashes: "/b/", "x\y" and "a b.vrz"
    // give /b/x/y/a%20b.vrz, and a folder of "/" adds nothing.
    const char* folder;
    const char* file;
    // Bytes already held. A nonzero value adds an open-ended range, so 4096 gives "bytes=4096-";
    // zero adds no Range line.
    uint32_t offset;
    const char* identity;
    const char* authorization;
    const char* expected;
};

TEST(HttpRequest, BuildCases) {
    const RequestCase cases[] = {
        {"direct, default port", false, "", "upd.example", 80, "/bases/", "diffs/", "a.vrz", 0,
         "Updater1.3.100", "",
         "GET /bases/diffs/a.vrz HTTP/1.0\r\nHost: upd.example\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nConnection: keep-alive\r\nUser-Agent: Updater1.3.100\r\n\r\n"},
        {"direct, own port and resume", false, "", "upd.example", 8080, "/", "/", "a.vrz", 4096, "",
         "",
         "GET /a.vrz HTTP/1.0\r\nHost: upd.example:8080\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nConnection: keep-alive\r\nRange: bytes=4096-\r\n\r\n"},
        {"proxy, http with port", true, "http", "127.0.0.1", 8081, "/b/", "x\\y", "a b.vrz", 0,
         "id", "",
         "GET http://127.0.0.1:8081/b/x/y/a%20b.vrz HTTP/1.0\r\nHost: 127.0.0.1:8081\r\n"
         "Pragma: no-cache\r\nCache-Control: no-cache\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\nUser-Agent: id\r\n\r\n"},
        {"proxy, ftp default port", true, "ftp", "ftp.example", 21, "/pub/", "/", "i.xml", 7, "id",
         "Basic dTpw",
         "GET ftp://ftp.example/pub/i.xml HTTP/1.0\r\nHost: ftp.example\r\nPragma: no-cache\r\n"
         "Cache-Control: no-cache\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
         "User-Agent: id\r\nProxy-Authorization: Basic dTpw\r\nRange: bytes=7-\r\n\r\n"},
        {"proxy, ftp on port 80 names it", true, "ftp", "ftp.example", 80, "/", "/", "i.xml", 0, "",
         "",
         "GET ftp://ftp.example:80/i.xml HTTP/1.0\r\nHost: ftp.example:80\r\n"
         "Pragma: no-cache\r\nCache-Control: no-cache\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\n\r\n"},
        // A value that is only sent through a proxy.
        {"direct, no authorization line", false, "", "h", 80, "/", "/", "f", 0, "", "Basic dTpw",
         "GET /f HTTP/1.0\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "Connection: keep-alive\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHTTPData request(nullptr);
        request.file = VRUPD::FileRecord(c.file, c.folder, VRUPD::kFileTypeBase, false, 0);
        request.scheme = c.scheme;
        request.host = c.host;
        request.sourcePort = c.port;
        request.serverPath = c.serverPath;
        request.resumeOffset = c.offset;
        request.identity = c.identity;
        request.proxyAuthorization = c.authorization;
        // The escaped space and the backslash folder must pass this check too, since it refuses
        // control characters and not everything that needs rewriting.
        EXPECT_TRUE(request.pathIsSendable());
        EXPECT_EQ(request.buildRequest(c.proxy).str(), c.expected);
    }
}

// A CR or LF in a path would end the request line early and let the rest, such as "X: y", pass as
// a header of its own.
TEST(HttpRequest, ControlCharactersAreNotSendable) {
    // The explicit length of 3 keeps the embedded NUL; without it the string would stop at "a" and
    // be a valid name.
    for (const std::string& name :
         {std::string("a\r\nX: y"), std::string("a\nb"), std::string("a\0b", 3),
          std::string("a\tb"), std::string("a\x7f")}) {
        CHTTPData request(nullptr);
        request.file = VRUPD::FileRecord(name, "/", VRUPD::kFileTypeBase, false, 0);
        EXPECT_FALSE(request.pathIsSendable());
        // A good file name goes back in first, so that only serverPath can make the second check
        // fail.
        request.file = VRUPD::FileRecord("a.vrz", "/", VRUPD::kFileTypeBase, false, 0);
        request.serverPath = name;
        EXPECT_FALSE(request.pathIsSendable());
    }
}

// The scheme word stays readable and only the credentials become ***. Each CRLF turns into a
// single newline, and the blank line that ends a request is dropped.
TEST(HttpRequest, TraceHidesTheProxyPassword) {
    EXPECT_EQ(traceText("GET / HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                        "Range: bytes=1-\r\n\r\n"),
              "GET / HTTP/1.0\nProxy-Authorization: Basic ***\nRange: bytes=1-");
    // At most two line ends are cut from the tail: of the three here, one remains as a newline.
    EXPECT_EQ(traceText("A\r\n\r\n\r\n"), "A\n");
    EXPECT_EQ(CHTTPData::makeBasicCredentials("user", "secret"), "dXNlcjpzZWNyZXQ=");
    EXPECT_EQ(CHTTPData::makeBasicCredentials("", ""), "Og==");
}

// Target and proxy have different addresses and ports, so the values found afterwards show which
// of them init chose. One request object serves all the calls, so a later init also has to replace
// what an earlier one left.
TEST(HttpRequest, InitTakesTheProxyOrTheServer) {
    updtest::RecordingLog log;
    HTTPTarget target;
    target.facilityNumber = 3;
    target.host = "upd.example";
    target.address = 0x0100007f;
    target.port = 8080;
    VRUPD::HostAddress proxy("proxy", 3128);
    proxy.address = 0x0200007f;
    VRUPD::FileRecord file("missing.vrz", "/", VRUPD::kFileTypeBase, false, 0);
    file.localPath = "/nonexistent/";
    CHTTPData request(&log);
    // Facility number 3 is refused only on the way through a proxy, where a scheme has to be
    // named; the same target succeeds directly in the next call.
    EXPECT_FALSE(request.init(file, target, true, proxy, VRUPD::Credentials("u", "p"), 1, 0));
    EXPECT_TRUE(log.has("Failed to initialize HTTP date, invalid server type 3")) << log.all();
    EXPECT_TRUE(request.init(file, target, false, proxy, VRUPD::Credentials("u", "p"), 1, 0));
    EXPECT_EQ(request.address, 0x0100007fu);
    EXPECT_EQ(request.port, 8080);
    EXPECT_TRUE(request.scheme.empty());
    // The record's local folder does not exist, so there is no partial file to resume from and the
    // offset is zero.
    EXPECT_EQ(request.resumeOffset, 0u);
    target.facilityNumber = 2;
    EXPECT_TRUE(request.init(file, target, true, proxy, VRUPD::Credentials("u", "p"), 2, 2));
    EXPECT_EQ(request.address, 0x0200007fu);
    EXPECT_EQ(request.port, 3128);
    EXPECT_EQ(request.scheme, "ftp");
    EXPECT_EQ(request.proxyAuthorization, "Basic dTpw");
    EXPECT_FALSE(request.init(file, target, true, proxy, VRUPD::Credentials("u", "p"), 3, 3));
    // The log still holds the messages of the first failure, so the checks look for the part of
    // the text that only this failure writes.
    EXPECT_TRUE(log.has("NTLM authorization is not implemented under UNIX"));
    EXPECT_TRUE(
        log.has("Failed to initialize HTTP date, unable to construct proxy authorization phrase"));
}

// A malformed status line does not fail parse; it leaves status 0. Both close flags start at 1 and
// only a keep-alive clears them, each through its own header, while a later close overrides an
// earlier keep-alive.
TEST(HttpResponseHeader, ParseCases) {
    struct Case {
        const char* text;
        bool ok;
        int status;
        int close;
        int proxyClose;
        // Stays -1 both when the header is absent and when its value is unusable; the invalid flag
        // tells the two apart. 2147483647 is the largest accepted value, and one more sets the
        // flag.
        int length;
        bool invalid;
        // One entry for each Proxy-Authenticate line, in the order received, with the parameters
        // kept as sent.
        std::vector<std::string> offers;
    } cases[] = {
        {"HTTP/1.0 200 OK", true, 200, 1, 1, -1, false, {}},
        {"http/1.0 200 ok", true, 200, 1, 1, -1, false, {}},
        {"HTTP/1.1 404", true, 404, 1, 1, -1, false, {}},
        {"HTTP/1", true, 0, 1, 1, -1, false, {}},
        {"HTTP/1.1 20", true, 0, 1, 1, -1, false, {}},
        {"HTTP/1.1 2000 x", true, 0, 1, 1, -1, false, {}},
        {"HTTP/1.1 2x0 x", true, 0, 1, 1, -1, false, {}},
        {"ICY 200 OK", true, 0, 1, 1, -1, false, {}},
        {"HTTP/1.1 206 Partial\r\nConnection: Keep-Alive\r\nContent-Length: 12",
         true,
         206,
         0,
         1,
         12,
         false,
         {}},
        {"HTTP/1.1 200 OK\r\nConnection:close\r\nPROXY-CONNECTION: keep-alive",
         true,
         200,
         1,
         0,
         -1,
         false,
         {}},
        {"HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nConnection: close",
         true,
         200,
         1,
         1,
         -1,
         false,
         {}},
        {"HTTP/1.1 200 OK\r\nContent-Length:   0  ", true, 200, 1, 1, 0, false, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647", true, 200, 1, 1, 2147483647, false, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648", true, 200, 1, 1, -1, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5", true, 200, 1, 1, -1, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc", true, 200, 1, 1, -1, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1 2", true, 200, 1, 1, -1, true, {}},
        {"HTTP/1.1 407 P\r\nProxy-Authenticate: NTLM\r\nproxy-authenticate: basic realm=\"R\"",
         true,
         407,
         1,
         1,
         -1,
         false,
         {"NTLM", "basic realm=\"R\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HTTPResponseHeader header;
        EXPECT_EQ(header.parse(c.text), c.ok);
        EXPECT_EQ(header.status, c.status);
        EXPECT_EQ(header.connectionClose, c.close);
        EXPECT_EQ(header.proxyConnectionClose, c.proxyClose);
        EXPECT_EQ(header.contentLength, c.length);
        EXPECT_EQ(header.contentLengthInvalid, c.invalid);
        // Must be an ASSERT: the loop below indexes offeredMethods by the expected count and would
        // read past its end if fewer were parsed.
        ASSERT_EQ(header.offeredMethods.size(), c.offers.size());
        for (size_t i = 0; i < c.offers.size(); ++i)
            EXPECT_EQ(header.offeredMethods[i], c.offers[i]);
    }
    HTTPResponseHeader header;
    // "X: " and 4092 letters make a line of 4095 characters, the longest accepted; the next call's
    // 4096 make parse fail.
    EXPECT_TRUE(header.parse(("HTTP/1.1 200 OK\r\nX: " + std::string(4092, 'a')).c_str()));
    EXPECT_FALSE(header.parse(("HTTP/1.1 200 OK\r\nX: " + std::string(4093, 'a')).c_str()));
    EXPECT_FALSE(header.parse(nullptr));
}

// The code 550 counts only with a character before it, here a newline or the end of a tag, and a
// space after it. Hence "\n550 " matches, while "\n550" and a 550 that opens the data do not.
TEST(HttpResponseHeader, RelayedFtpNotFound) {
    struct Case {
        std::string bytes;
        bool found;
    } cases[] = {
        {"<pre>\n550 No such file", true},
        {"<b>550 not found</b>", true},
        {"550 at the very start", false},
        {"\n550", false},
        {"\n550 ", true},
        {"x\n551 other", false},
        {"\n5", false},
        {"", false},
    };
    // The length is passed explicitly, and the short rows check that data ending inside the
    // pattern, or holding nothing, gives false.
    for (const auto& c : cases)
        EXPECT_EQ(containsFtpNotFound(c.bytes.data(), c.bytes.size()), c.found) << c.bytes;
}

}  // namespace
