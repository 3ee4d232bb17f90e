// The broker link against a test listener that reads frames with
// ipc::Helper, over TCP and UNIX-domain sockets: every event's value types
// and members, error texts cut and shown without passwords, descriptor 0, a
// broker that reads late or never, the exit step's retry, a socket path too
// long for the address field, and what a child process inherits.
#include "program/broker_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "event_listener.h"
#include "program/program_state.h"
#include "qivtest/temp_dir.h"

namespace {

using renewix::linkSocket;
using renewixtest::EventListener;
using renewixtest::Received;

in_addr_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

std::set<std::string> members(const ipc::Value& value) {
    std::set<std::string> names;
    for (const auto& [name, member] : value.as_struct()) names.insert(name);
    return names;
}

// The time value of an event: a long within the test's run.
void expectTime(const ipc::Value& value, long before) {
    ASSERT_EQ(value.my_type(), ipc::Value::VT_TIMET);
    const long t = value;
    EXPECT_GE(t, before);
    EXPECT_LE(t, static_cast<long>(std::time(nullptr)));
}

// Sends every event of the run, as the run's parts do, and checks what
// arrives.
void sendAndCheckAll(EventListener& listener) {
    const long before = static_cast<long>(std::time(nullptr));
    renewix::mwSendEvent("renewix_start");
    renewix::mwSendEventField("renewix_upd_source", "http://user:secret@mirror.example/bases/",
                              "url");
    renewix::mwSendEventField("renewix_file_start", "a.avc", "file_name");
    renewix::mwSendProgress("renewix_progress", 42, 100000, 42000);
    renewix::mwSendEvent("renewix_avbase_check");
    renewix::mwSendEvent("renewix_avbase_check_done");
    renewix::reportMessage(3, "information is not sent");
    renewix::reportMessage(-1, "nor is this");
    renewix::reportMessage(1, "Download error 'ftp://bob:pw@ftp.example/x.avc'");
    renewix::reportMessage(0, "Update 'Bases' failed");
    renewix::mwFinish();
    EXPECT_EQ(linkSocket(), -1);

    const std::vector<Received> got = listener.waitFor(9);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_FALSE(listener.broken());
    const char* names[] = {"renewix_start",    "renewix_upd_source",   "renewix_file_start",
                           "renewix_progress", "renewix_avbase_check", "renewix_avbase_check_done",
                           "renewix_error",    "renewix_critical",     "renewix_stop"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        const ipc::Response& m = got[i].message;
        SCOPED_TRACE(m.name);
        EXPECT_EQ(got[i].connection, 0);
        EXPECT_EQ(m.name, names[i]);
        EXPECT_TRUE(m.is_event());
        EXPECT_EQ(m.error, "");
        ASSERT_EQ(m.values.size(), 1u);
    }
    // The events of the time alone carry one top-level long.
    for (std::size_t i : {0u, 4u, 5u, 8u}) expectTime(got[i].message[0], before);

    const ipc::Value& source = got[1].message[0];
    EXPECT_EQ(members(source), (std::set<std::string>{"time", "url"}));
    EXPECT_EQ(source["url"].as_string(), "http://user:***@mirror.example/bases/");
    expectTime(source["time"], before);

    const ipc::Value& file = got[2].message[0];
    EXPECT_EQ(members(file), (std::set<std::string>{"file_name", "time"}));
    EXPECT_EQ(file["file_name"].as_string(), "a.avc");

    const ipc::Value& progress = got[3].message[0];
    EXPECT_EQ(members(progress),
              (std::set<std::string>{"full_size", "load_size", "percent", "time"}));
    EXPECT_EQ(static_cast<int>(progress["percent"]), 42);
    EXPECT_EQ(static_cast<int>(progress["full_size"]), 100000);
    EXPECT_EQ(static_cast<int>(progress["load_size"]), 42000);
    expectTime(progress["time"], before);

    const ipc::Value& error = got[6].message[0];
    EXPECT_EQ(members(error), (std::set<std::string>{"error", "time"}));
    EXPECT_EQ(error["error"].as_string(), "Download error 'ftp://bob:***@ftp.example/x.avc'");
    expectTime(error["time"], before);
    EXPECT_EQ(got[7].message[0]["error"].as_string(), "Update 'Bases' failed");
}

TEST(BrokerLink, EveryEventOverTcp) {
    EventListener listener;
    // Nothing is sent before a connection, and nothing breaks.
    renewix::mwSendEvent("renewix_start");
    renewix::reportMessage(1, "dropped");
    EXPECT_EQ(linkSocket(), -1);

    EXPECT_EQ(renewix::mwConnectTcp(loopback(), listener.port()), 0);
    EXPECT_EQ(renewix::linkMode(), renewix::kLinkTcp);
    ASSERT_GE(linkSocket(), 0);
    sendAndCheckAll(listener);
}

// Descriptor 0 is a connection like any other: the events go over it and
// the exit step closes it (the listener's thread may take 0 again at once).
TEST(BrokerLink, EveryEventOverUnixSocketOnDescriptorZero) {
    qivtest::TempDir dir("renewix-link");
    EventListener listener(dir / "mw.sock");
    const int savedStdin = ::dup(0);
    ::close(0);
    EXPECT_EQ(renewix::mwConnectUnix(dir / "mw.sock"), 0);
    EXPECT_EQ(renewix::linkMode(), renewix::kLinkUnix);
    EXPECT_EQ(linkSocket(), 0);
    sendAndCheckAll(listener);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
}

TEST(BrokerLink, ErrorTextsAreCutAndKeepErrno) {
    EventListener listener;
    ASSERT_EQ(renewix::mwConnectTcp(loopback(), listener.port()), 0);
    const std::string longText(2000, 'e');
    // A cut that would split a two-byte character leaves it out whole.
    const std::string accented = std::string(1021, 'a') + "\xc3\xa9" + "tail";
    // A password past the cut is hidden all the same, and hiding it comes
    // before the cut.
    const std::string late =
        std::string(1000, 'b') + " http://u:longpassword@host/ " + std::string(100, 'c');
    for (const std::string* text : {&longText, &accented, &late}) {
        errno = ENOENT;
        renewix::reportMessage(1, *text);
        EXPECT_EQ(errno, ENOENT);
    }
    const std::vector<Received> got = listener.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message[0]["error"].as_string(), std::string(1022, 'e'));
    EXPECT_EQ(got[1].message[0]["error"].as_string(), std::string(1021, 'a'));
    const std::string shown = got[2].message[0]["error"].as_string();
    EXPECT_EQ(shown.size(), 1022u);
    EXPECT_EQ(shown.find("longpass"), std::string::npos);
    EXPECT_EQ(shown.substr(1000, 20), " http://u:***@host/ ");
}

TEST(BrokerLink, ShownText) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"no address here", "no address here"},
        {"http://host/path/", "http://host/path/"},
        {"http://user@host/", "http://user@host/"},
        {"http://user:pw@host:8080/p", "http://user:***@host:8080/p"},
        {"Download error 'ftp://a:b@c/x.avc'", "Download error 'ftp://a:***@c/x.avc'"},
        {"from http://a:b@c/ and ftp://d:e@f/ done",
         "from http://a:***@c/ and ftp://d:***@f/ done"},
        {"p@ss in path http://h/a:b@c", "p@ss in path http://h/a:b@c"},
        {"http://u:***@host/", "http://u:***@host/"},
    };
    for (const auto& c : cases) EXPECT_EQ(renewix::shownText(c.text), c.shown) << c.text;
}

// A broker that takes nothing for a while and then reads: every frame
// arrives whole, short writes continued, and the link stays.
TEST(BrokerLink, FramesArriveWholeWhenTheBrokerReadsLate) {
    qivtest::TempDir dir("renewix-link");
    EventListener listener(dir / "mw.sock", EventListener::kNeverReads);
    ASSERT_EQ(renewix::mwConnectUnix(dir / "mw.sock"), 0);
    std::thread late([&listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        listener.startReading();
    });
    const int count = 2000;
    for (int i = 0; i < count; ++i) {
        renewix::reportMessage(1, std::to_string(i) + std::string(1000, 'x'));
    }
    late.join();
    EXPECT_GE(linkSocket(), 0);
    const std::vector<Received> got = listener.waitFor(count);
    EXPECT_FALSE(listener.broken());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; i += 499) {
        EXPECT_EQ(got[i].message[0]["error"].as_string(),
                  std::to_string(i) + std::string(1000, 'x'));
    }
}

// A broker that never reads costs the link after the bound, not the run.
TEST(BrokerLink, BrokerThatNeverReadsDelaysByAtMostTheBound) {
    qivtest::TempDir dir("renewix-link");
    EventListener listener(dir / "mw.sock", EventListener::kNeverReads);
    ASSERT_EQ(renewix::mwConnectUnix(dir / "mw.sock"), 0);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (linkSocket() >= 0 && sent < 1000000) {
        renewix::mwSendProgress("renewix_progress", sent % 100, 1 << 30, sent);
        ++sent;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(linkSocket(), -1);
    EXPECT_GE(spent, renewix::kLinkWriteBound - std::chrono::milliseconds(50));
    EXPECT_LE(spent, renewix::kLinkWriteBound + std::chrono::seconds(3));
    // Later events cost nothing.
    const auto after = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) renewix::mwSendEvent("renewix_avbase_check");
    EXPECT_LT(std::chrono::steady_clock::now() - after, std::chrono::seconds(1));
}

// The broker came up after the run's connection failed: the exit step
// connects once more and "renewix_stop" arrives.
TEST(BrokerLink, ExitStepConnectsAgain) {
    qivtest::TempDir dir("renewix-link");
    EXPECT_EQ(renewix::mwConnectUnix(dir / "mw.sock"), 0);
    EXPECT_EQ(linkSocket(), -1);
    renewix::mwSendEvent("renewix_start");
    EventListener listener(dir / "mw.sock");
    renewix::mwFinish();
    const std::vector<Received> got = listener.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message.name, "renewix_stop");
    EXPECT_EQ(listener.connections(), 1);

    // Over TCP the same, with the remembered address and port.
    EventListener tcp;
    const uint16_t port = tcp.port();
    ASSERT_EQ(renewix::mwConnectTcp(loopback(), port), 0);
    ASSERT_GE(linkSocket(), 0);
    ::shutdown(linkSocket(), SHUT_WR);
    // The write fails once the peer is known closed for writing; the link
    // drops it and the exit step comes on a fresh connection.
    for (int i = 0; i < 100 && linkSocket() >= 0; ++i) renewix::mwSendEvent("renewix_avbase_check");
    EXPECT_EQ(linkSocket(), -1);
    renewix::mwFinish();
    const std::vector<Received> tcpGot = tcp.waitFor(1);
    ASSERT_FALSE(tcpGot.empty());
    EXPECT_EQ(tcpGot.back().message.name, "renewix_stop");
    EXPECT_EQ(tcpGot.back().connection, 1);
}

// A path that does not fit the address field is refused, never cut: the
// socket its first bytes name gets no connection.
TEST(BrokerLink, SocketPathTooLongIsRefused) {
    qivtest::TempDir dir("renewix-link");
    const std::string log = dir / "trace.log";
    renewix::ProgramState& state = renewix::programState();
    state.logger.open("Renewix", log, 0);
    state.logger.set_level(9);

    const std::size_t field = sizeof(sockaddr_un{}.sun_path);
    std::string path = dir.path() + "/";
    path += std::string(field - path.size(), 's');
    EventListener cut(path);  // bound by the first `field` bytes
    const std::string longPath = path + ".sock";
    EXPECT_EQ(renewix::mwConnectUnix(longPath), 0);
    EXPECT_EQ(linkSocket(), -1);
    renewix::mwSendEvent("renewix_start");
    renewix::mwFinish();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cut.connections(), 0);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Broker socket path is too long"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(longPath), std::string::npos);

    // One byte shorter than the field fits and connects.
    const std::string fits = path.substr(0, field - 1);
    EventListener listener(fits);
    EXPECT_EQ(renewix::mwConnectUnix(fits), 0);
    EXPECT_GE(linkSocket(), 0);
    renewix::mwFinish();
    EXPECT_EQ(listener.waitFor(1).size(), 1u);
}

// A child command inherits no link descriptor, and a forked child that
// ends through exit does not speak as the updater.
TEST(BrokerLink, ChildrenCannotSpeakAsTheUpdater) {
    EventListener listener;
    ASSERT_EQ(renewix::mwConnectTcp(loopback(), listener.port()), 0);
    const int fd = linkSocket();
    ASSERT_GE(fd, 0);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    child = ::fork();
    if (child == 0) std::exit(0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    renewix::mwSendEvent("renewix_avbase_check");
    const std::vector<Received> got = listener.waitFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<Received> all = listener.received();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].message.name, "renewix_avbase_check");
}

}  // namespace
