// The servers for tests: started on a free port, accepting at once, stopped
// by pid; a missing program names its package.
#include "qivtest/test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"

namespace {

// Everything the server at `port` sends after `request`, until it closes.
std::string exchange(uint16_t port, const std::string& request) {
    // A failed connection is not reported separately: the caller gets an empty answer, the same as
    // from a server that sends nothing.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The odd "(void)!" keeps the compiler quiet about the unused result of write.
        if (!request.empty()) (void)!write(s, request.data(), request.size());
        char buffer[4096];
        ssize_t n;
        while ((n = read(s, buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
    }
    close(s);
    return answer;
}

TEST(TestServers, MissingProgramNamesItsPackage) {
    try {
        qivtest::require_program("/usr/sbin/no-such-server", "no-such-package");
        // FAIL returns from the test, so a call that does not throw cannot pass unnoticed.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "/usr/sbin/no-such-server is missing: install the Debian package no-such-package");
    }
}

TEST(TestServers, NginxServesItsFolderAndStopsByPid) {
    qivtest::TempDir root("nginx-root");
    root.write("a.txt", "content of a\n");
    qivtest::NginxServer first(root.path());
    // Two servers run at once on the same folder, which shows that each gets a port and state of
    // its own.
    qivtest::NginxServer second(root.path());
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.url("/a.txt"), "http://127.0.0.1:" + std::to_string(first.port()) + "/a.txt");
    const std::string answer = exchange(first.port(), "GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\ncontent of a\n"), std::string::npos) << answer;
    // Both values are saved first, since stop() resets the pid to -1.
    const pid_t pid = first.pid();
    const uint16_t port = first.port();
    first.stop();
    EXPECT_EQ(first.pid(), -1);
    // Signal 0 sends nothing and just asks whether the process exists. It would still succeed for
    // a zombie, so this also shows that stop() has reaped the child.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(qivtest::accepting(port));
    // Stopping one server must leave the other running.
    EXPECT_TRUE(qivtest::accepting(second.port()));
}

TEST(TestServers, ProxiesRelayToNginxAndNginxLogsConnections) {
    qivtest::TempDir root("nginx-root");
    root.write("a.txt", "content of a\n");
    qivtest::NginxServer nginx(root.path());
    qivtest::TinyproxyServer tinyproxy;
    qivtest::SquidServer squid;
    // A client asks a proxy with the whole URL in the request line, where a web server would get
    // just the path.
    const std::string request = "GET " + nginx.url("/a.txt") + " HTTP/1.0\r\n\r\n";
    for (uint16_t port : {tinyproxy.port(), squid.port()}) {
        const std::string answer = exchange(port, request);
        // The status is searched for without the protocol version, so either proxy may answer with
        // its own HTTP version.
        EXPECT_NE(answer.find(" 200 OK\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\n\r\ncontent of a\n"), std::string::npos) << answer;
    }
    // The logs are complete once the servers have stopped.
    squid.stop();
    nginx.stop();
    EXPECT_NE(squid.access_log().find(nginx.url("/a.txt")), std::string::npos)
        << squid.access_log();
    const std::string log = nginx.access_log();
    // Both searches must hit the same place, so the first entry with this prefix is also one with
    // status 200 and 13 bytes, the length of "content of a\n". Two misses would compare equal too,
    // which the next check rules out.
    EXPECT_EQ(log.find(" 1 \"GET /a.txt HTTP/1.0\" 200 13\n"), log.find(" 1 \"GET /a.txt")) << log;
    EXPECT_NE(log.find("\"GET /a.txt HTTP/1.0\" 200 13"), std::string::npos) << log;
}

TEST(TestServers, FakeServerAnswersInPiecesAndClosesAtOnce) {
    qivtest::TempDir dir("fake");
    const std::string file = dir.write("answer", "0123456789abcdefghij");
    // Twenty characters in pieces of 3 make six full pieces and one of 2, so the reader has to
    // collect them until the server closes.
    qivtest::FakeServer pieces("pieces", {"--file", file, "--piece", "3", "--delay", "0.01"});
    EXPECT_EQ(exchange(pieces.port(), ""), "0123456789abcdefghij");
    qivtest::FakeServer closing("close");
    // The server closes without sending a byte, even though the client has written something.
    EXPECT_EQ(exchange(closing.port(), "hello"), "");
    // An unknown mode shows up as an exception from the constructor, not later at the first
    // connection.
    EXPECT_THROW(qivtest::FakeServer("no-such-mode"), std::runtime_error);
}

}  // namespace
