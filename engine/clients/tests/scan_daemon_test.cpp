/*
 * Runs scan-daemon sessions against fake daemons: which addresses and greetings a connect accepts,
 * how replies become a status and a ScanRecord, and when a file sent back replaces the scanned
 * one; a file digest is tested as well. A session is created, connected and then given one
 * exchange at a time. Without kFlagAsync the call returns the final status; with it a scan returns
 * kInProgress, and finish() polls and steps the session until the exchange ends, so the record
 * must live that long. A NOOP that succeeds afterwards shows that the connection is still in step
 * with the daemon.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "clients/file_md5.h"
#include "clients/scan_daemon.h"
#include "fake_scand.h"
#include "qivtest/temp_dir.h"

using namespace ScanDaemon;

namespace {

using qivtest::FakeDaemon;
using qivtest::kEicar;

// Frees the session on every way out of a test, including the early return of a failed ASSERT.
struct SessionDeleter {
    void operator()(ScanDaemonSession* s) const { scan_session_free(s); }
};
using Session = std::unique_ptr<ScanDaemonSession, SessionDeleter>;

Session new_session(unsigned flags = 0, int timeout = 30, std::size_t buffer = 4096) {
    // The one timeout argument fills both time-outs of the session.
    return Session(scan_session_new(buffer, timeout, timeout, flags));
}

// The sorted names in a folder, each followed by a blank.
std::string folder_names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir() promises no order. Sorted, the result can be compared as one string, and a
    // leftover temporary file shows up as an extra name. A folder that cannot be opened gives an
    // empty string.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += n + " ";
    return all;
}

// Drives an exchange that an asynchronous session started to its end, the way
// an event loop would; a synchronous status is returned as it is.
std::uint32_t finish(ScanDaemonSession* s, std::uint32_t status) {
    // A null step marks a session with no exchange running; stepping on is pointless then,
    // whatever the status says.
    while (status == kInProgress && s->step != nullptr) {
        // The direction is asked for anew in each round, because an exchange turns from sending
        // its command to reading the reply.
        pollfd p{s->fd, static_cast<short>(scan_session_wants_write(s) ? POLLOUT : POLLIN), 0};
        // An error from poll() is reported as kTimeOut too, so that a test cannot hang here.
        if (poll(&p, 1, 30000) != 1) return kTimeOut;
        status = scan_session_step(s);
    }
    return status;
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& unix_path) {
    args.push_back("--unix");
    args.push_back(unix_path);
    return args;
}

TEST(ScanDaemonConnect, BadAddressesAreRefusedBeforeAnySocket) {
    // A slash and 107 letters make 108 characters. On Linux a socket address has room for 108
    // bytes including the closing zero, so this is the shortest path that is too long.
    const std::string long_socket = "/" + std::string(107, 's');
    for (const std::string& address :
         {std::string("127.0.0.1:0"), std::string("127.0.0.1:65536"), std::string("127.0.0.1:x"),
          std::string("127.0.0.1:"), std::string("127.0.0.1:-5"), std::string(), long_socket}) {
        auto s = new_session();
        // dup() returns the lowest free descriptor number. Getting the same number again after the
        // refused connect proves that it left no descriptor open.
        int probe = dup(0);
        close(probe);
        EXPECT_EQ(scan_session_connect(address.c_str(), 5, s.get()), kBadArgument) << address;
        EXPECT_EQ(s->fd, -1) << address;
        int after = dup(0);
        close(after);
        EXPECT_EQ(after, probe) << "a descriptor was left open for " << address;
    }
}

TEST(ScanDaemonConnect, HostWithoutPortUsesTheDefaultPort) {
    // A loopback address of its own keeps this test apart from others on 9001.
    std::string host = "127." + std::to_string(40 + getpid() % 200) + "." +
                       std::to_string(getpid() / 200 % 250 + 1) + ".9";
    FakeDaemon daemon({"--host", host, "--port", "9001"});
    auto s = new_session();
    EXPECT_EQ(scan_session_connect(host.c_str(), 5, s.get()), 0u);
    EXPECT_EQ(s->flags & kFlagNetwork, kFlagNetwork);
    EXPECT_EQ(scan_session_noop(s.get()), 0u);
}

TEST(ScanDaemonConnect, GreetingDecidesTheStatus) {
    struct Case {
        const char* greet;
        std::uint32_t status;
    } cases[] = {{"ok", 0},
                 {"v3", kWrongVersion},
                 {"short", kUnexpectedReply},
                 {"401", kGreeting401},
                 {"402", kGreeting402}};
    for (const Case& c : cases) {
        FakeDaemon daemon({"--greet", c.greet});
        // Connecting gives the final status even with kFlagAsync: the greeting has been read when
        // the call returns, and only later exchanges are left to the caller.
        for (unsigned flags : {0u, kFlagAsync}) {
            auto s = new_session(flags);
            EXPECT_EQ(scan_session_connect(daemon.tcp().c_str(), 5, s.get()), c.status) << c.greet;
            if (c.status == 0) {
                EXPECT_EQ(s->greet_first, 1u);
                EXPECT_EQ(s->greet_third, 7u);
                EXPECT_EQ(s->greet_day, 17u);
                EXPECT_EQ(s->greet_month, 12u);
                EXPECT_EQ(s->greet_year, 2026u);
                EXPECT_EQ(s->greet_fifth, 3u);
                EXPECT_EQ(s->greet_word, "fakescand");
            }
        }
    }
}

// The first eight letters are always sent, as a capital when the option is on and in lower case
// when it is off; the others appear only when on. So 0x4 adds just an "l", and 0x2 with 0x2000
// gives a capital M and an "a", while 0x400000 adds nothing.
TEST(ScanDaemonScan, OptionLetters) {
    struct Case {
        std::uint32_t options;
        const char* letters;
    } cases[] = {{0, "mqprstuw"},
                 {0x1FF6 | 0x3FE000, "MQPRSTUWabcdefghil"},
                 {0x4, "mqprstuwl"},
                 {0x2 | 0x2000 | 0x400000, "Mqprstuwa"}};
    for (const Case& c : cases) EXPECT_EQ(scan_option_letters(c.options), c.letters);
}

class ScanDaemonTest : public ::testing::Test {
protected:
    qivtest::TempDir dir{"scand"};
    std::string sock = dir / "scand.sock";
};

TEST_F(ScanDaemonTest, EicarIsFoundOverBothTransports) {
    FakeDaemon daemon(with({}, sock));
    std::string infected = dir.write("eicar.com", kEicar);
    std::string clean = dir.write("clean.txt", "nothing here");
    for (const std::string& address : {daemon.tcp(), sock}) {
        auto s = new_session();
        ASSERT_EQ(scan_session_connect(address.c_str(), 5, s.get()), 0u) << address;
        ScanRecord rec;
        ASSERT_EQ(scan_session_scan(s.get(), infected.c_str(), &rec, 0), 0u) << address;
        EXPECT_EQ(rec.verdict, 1u);
        EXPECT_EQ(rec.counts[0], 1u);
        EXPECT_EQ(rec.names[0], "EICAR-Test-File\n");
        // The record still holds the first scan's result; the checks below show that a new scan
        // clears its counts and names.
        ASSERT_EQ(scan_session_scan(s.get(), clean.c_str(), &rec, 0), 0u);
        EXPECT_EQ(rec.verdict, 0u);
        EXPECT_EQ(rec.counts[0], 0u);
        EXPECT_EQ(rec.names[0], "");
        EXPECT_EQ(scan_session_env(s.get(), 'L', "en\r\n"), 0u);
        EXPECT_EQ(scan_session_quit(s.get()), 0u);
        // Saying goodbye also closes the descriptor, and -1 marks the session as not connected.
        EXPECT_EQ(s->fd, -1);
    }
}

TEST_F(ScanDaemonTest, EmptyFileOnTcpIsCleanWithoutAsking) {
    // The daemon falls silent after any scan command: a NOOP that still works
    // shows that nothing was sent.
    FakeDaemon daemon({"--reply", "silent"});
    std::string empty = dir.write("empty", "");
    auto s = new_session(0, 2);
    ASSERT_EQ(scan_session_connect(daemon.tcp().c_str(), 5, s.get()), 0u);
    ScanRecord rec;
    // Set to something other than the expected 0, so that the check shows the verdict was really
    // written.
    rec.verdict = 7;
    EXPECT_EQ(scan_session_scan(s.get(), empty.c_str(), &rec, 0), 0u);
    EXPECT_EQ(rec.verdict, 0u);
    EXPECT_EQ(scan_session_noop(s.get()), 0u);
}

// A reply cut into pieces gives the same result as a whole one. For "close" the record keeps the
// detection that came before the connection broke, but the verdict stays 0, so only the status
// tells that the scan is incomplete.
TEST_F(ScanDaemonTest, ReplyShapes) {
    struct Case {
        const char* reply;
        std::uint32_t status;
        std::uint32_t verdict;
        std::uint32_t detected;
    } cases[] = {
        {"normal", 0, 1, 1},
        {"split", 0, 1, 1},
        {"short3", 0, 1, 1},
        {"525", kScanRefused525, 0, 0},
        {"532", kScanRefused532, 0, 0},
        {"close", kReadFailure, 0, 1},
        {"long", kReadFailure, 0, 0},
    };
    std::string infected = dir.write("eicar.com", kEicar);
    for (const Case& c : cases) {
        std::string csock = dir / (std::string(c.reply) + ".sock");
        FakeDaemon daemon(with({"--reply", c.reply}, csock));
        for (const std::string& address : {daemon.tcp(), csock}) {
            auto s = new_session();
            ASSERT_EQ(scan_session_connect(address.c_str(), 5, s.get()), 0u);
            ScanRecord rec;
            int progress_calls = 0;
            EXPECT_EQ(scan_session_scan(s.get(), infected.c_str(), &rec, 0,
                                        [&](int, const char*) { ++progress_calls; }),
                      c.status)
                << c.reply << " " << address;
            EXPECT_EQ(rec.verdict, c.verdict) << c.reply;
            EXPECT_EQ(rec.counts[0], c.detected) << c.reply;
            EXPECT_EQ(progress_calls, static_cast<int>(c.detected)) << c.reply;
            // After a failure, too, no exchange may be left running on the session.
            EXPECT_EQ(s->step, nullptr) << c.reply;
        }
    }
}

TEST_F(ScanDaemonTest, ProgressLinesAreCountedAndNamed) {
    FakeDaemon daemon(with({"--reply", "progress"}, sock));
    std::string file = dir.write("clean", "clean");
    // kOptionCountOnly leaves the counts and the progress calls as they are and only keeps the
    // names out of the record.
    for (std::uint32_t options : {0u, kOptionCountOnly}) {
        auto s = new_session();
        ASSERT_EQ(scan_session_connect(sock.c_str(), 5, s.get()), 0u);
        ScanRecord rec;
        std::vector<int> codes;
        ASSERT_EQ(scan_session_scan(s.get(), file.c_str(), &rec, options,
                                    [&](int code, const char*) { codes.push_back(code); }),
                  0u);
        EXPECT_EQ(codes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
        const char* names[] = {"name322\n", "name323\n", "name327\n", "name328\n"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(rec.counts[i], 1u);
            EXPECT_EQ(rec.names[i], options == 0 ? names[i] : "");
        }
    }
}

TEST_F(ScanDaemonTest, ControlCharactersInPathsAreRefused) {
    FakeDaemon daemon(with({}, sock));
    auto s = new_session();
    ASSERT_EQ(scan_session_connect(sock.c_str(), 5, s.get()), 0u);
    // A line break inside a path would end the command early, and the daemon would read the rest,
    // here NOOP, as a command of its own.
    for (const char* path : {"/a\r\nNOOP", "/a\rb", "/a\nNOOP", "/a\x01", "/a\x1f", "/a\x7f"}) {
        ScanRecord rec;
        EXPECT_EQ(scan_session_scan(s.get(), path, &rec, 0), kBadArgument);
    }
    ScanRecord rec;
    EXPECT_EQ(scan_session_scan(s.get(), std::string(1025, 'a').c_str(), &rec, 0), kBadArgument);
    EXPECT_EQ(scan_session_scan(s.get(), "/x", nullptr, 0), kBadArgument);
    // None of the refused calls may have written part of a command, or this exchange would get the
    // wrong reply.
    EXPECT_EQ(scan_session_noop(s.get()), 0u);
}

// A refused replacement does not cut the exchange short: the verdict and the cured name still
// arrive with kCannotReplace, and the NOOP at the end shows that the returned bytes were taken off
// the connection.
TEST_F(ScanDaemonTest, ReturnedFileReplacesOnlyWhatWasAskedAndChecked) {
    struct Case {
        const char* name;
        const char* reply;
        std::uint32_t options;
        std::uint64_t cap;
        const char* returned;
        std::uint32_t status;
        bool replaced;
    } cases[] = {
        {"cure", "ret", kOptionCure, 0, "CURED", 0, true},
        {"one write, final line after", "ret", kOptionCure, 0, "ORIGINAL", 0, true},
        {"split across reads", "ret-split", kOptionCure, 0, "CURED", 0, true},
        {"no cure asked", "ret", 0, 0, "CURED", kCannotReplace, false},
        {"above the scanned size", "ret", kOptionCure, 0, "CURED-AND-MUCH-LONGER", kCannotReplace,
         false},
        {"within a set cap", "ret", kOptionCure, 100, "CURED-AND-MUCH-LONGER", 0, true},
        {"link swapped in", "ret-swap", kOptionCure, 0, "CURED", kCannotReplace, false},
    };
    for (const Case& c : cases) {
        qivtest::TempDir cdir{"scand-ret"};
        std::string csock = cdir / "s.sock";
        FakeDaemon daemon({"--unix", csock, "--reply", c.reply, "--returned", c.returned});
        for (unsigned flags : {0u, kFlagAsync}) {
            std::string target = cdir / "target";
            // The first round of "ret-swap" leaves a link under this name. Writing without
            // removing it would go through the link and change another file.
            unlink(target.c_str());
            qivtest::write_text(target, "ORIGINAL");
            std::string victim = cdir.write("victim", "VICTIM");
            auto s = new_session(flags);
            // The limit must be set before the scan starts. At 0 it is the size of the scanned
            // file, 8 bytes here, which refuses the 21 bytes of the long reply.
            s->returned_cap = c.cap;
            ASSERT_EQ(scan_session_connect(csock.c_str(), 5, s.get()), 0u) << c.name;
            ScanRecord rec;
            // finish() hands a synchronous status straight back, so one line serves both kinds of
            // session.
            EXPECT_EQ(finish(s.get(), scan_session_scan(s.get(), target.c_str(), &rec, c.options)),
                      c.status)
                << c.name << " flags " << flags;
            EXPECT_EQ(rec.verdict, 3u) << c.name;
            EXPECT_EQ(rec.names[1], "Cured-Name\n") << c.name;
            EXPECT_EQ(qivtest::read_text(victim), "VICTIM") << c.name;
            // The link stays as the daemon left it: the session neither writes through it nor puts
            // a file in its place.
            if (std::string(c.reply) == "ret-swap") {
                struct stat st {};
                ASSERT_EQ(lstat(target.c_str(), &st), 0);
                EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
            } else {
                EXPECT_EQ(qivtest::read_text(target), c.replaced ? c.returned : "ORIGINAL")
                    << c.name;
            }
            // In each case the temporary file must be gone, whether it replaced the target or was
            // given up.
            EXPECT_EQ(folder_names(cdir.path()), "s.sock target victim ") << c.name;
            EXPECT_EQ(finish(s.get(), scan_session_noop(s.get())), 0u) << c.name;
        }
    }
}

TEST_F(ScanDaemonTest, ReturnedFileWithoutTemporaryFileEndsTheExchange) {
    // The daemon moves the scanned file's folder away before it sends the file.
    FakeDaemon daemon(with({"--reply", "ret-gone"}, sock));
    mkdir((dir / "sub").c_str(), 0700);
    std::string target = dir.write("sub/target", "ORIGINAL");
    auto s = new_session();
    ASSERT_EQ(scan_session_connect(sock.c_str(), 5, s.get()), 0u);
    ScanRecord rec;
    // Unlike kCannotReplace, this status ends the exchange at once. The scanned file is untouched
    // in the folder's new place.
    EXPECT_EQ(scan_session_scan(s.get(), target.c_str(), &rec, kOptionCure), kNoTemporaryFile);
    EXPECT_EQ(s->step, nullptr);
    EXPECT_EQ(qivtest::read_text(dir / "sub-gone/target"), "ORIGINAL");
    EXPECT_EQ(folder_names(dir / "sub-gone"), "target ");
}

TEST_F(ScanDaemonTest, DescriptorsAbove1023AreWaitedOn) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Descriptor 1500 is needed below, so a hard limit under 1600 leaves too little room for the
    // test.
    if (lim.rlim_max < 1600) GTEST_SKIP() << "descriptor limit too low";
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    FakeDaemon daemon(with({}, sock));
    std::string infected = dir.write("eicar.com", kEicar);
    auto s = new_session();
    ASSERT_EQ(scan_session_connect(sock.c_str(), 5, s.get()), 0u);
    // An fd_set holds descriptors up to 1023 on Linux, so a wait built on select() could not
    // handle this one. The session takes over the high copy and closes its first descriptor,
    // leaving one owner to close it.
    int high = fcntl(s->fd, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500);
    close(s->fd);
    s->fd = high;
    ScanRecord rec;
    EXPECT_EQ(scan_session_scan(s.get(), infected.c_str(), &rec, 0), 0u);
    EXPECT_EQ(rec.verdict, 1u);
}

TEST_F(ScanDaemonTest, SilentDaemonEndsTheRunAfterTheTimeOut) {
    FakeDaemon daemon(with({"--reply", "silent"}, sock));
    std::string file = dir.write("f", "data");
    // One second for each time-out keeps the wait short; the daemon never answers.
    auto s = new_session(0, 1);
    ASSERT_EQ(scan_session_connect(sock.c_str(), 5, s.get()), 0u);
    ScanRecord rec;
    EXPECT_EQ(scan_session_scan(s.get(), file.c_str(), &rec, 0), kTimeOut);
}

TEST_F(ScanDaemonTest, AsynchronousExchangeIsDrivenByTheCaller) {
    FakeDaemon daemon(with({"--reply", "split"}, sock));
    std::string infected = dir.write("eicar.com", kEicar);
    for (const std::string& address : {daemon.tcp(), sock}) {
        auto s = new_session(kFlagAsync);
        ASSERT_EQ(scan_session_connect(address.c_str(), 5, s.get()), 0u);
        ScanRecord rec, other;
        ASSERT_EQ(scan_session_scan(s.get(), infected.c_str(), &rec, 0), kInProgress);
        // While one exchange is running, a further scan or NOOP is not started. kInProgress then
        // speaks of the first exchange, so a caller cannot tell from it that its own request was
        // taken.
        EXPECT_EQ(scan_session_scan(s.get(), infected.c_str(), &other, 0), kInProgress);
        EXPECT_EQ(scan_session_noop(s.get()), kInProgress);
        std::uint32_t st = finish(s.get(), kInProgress);
        EXPECT_EQ(st, 0u) << address;
        EXPECT_EQ(rec.verdict, 1u);
        EXPECT_EQ(rec.names[0], "EICAR-Test-File\n");
        // Stepping a session whose exchange has ended does no harm and returns 0.
        EXPECT_EQ(scan_session_step(s.get()), 0u);
    }
}

TEST(FileMd5, DigestOfTheRemainingContents) {
    qivtest::TempDir dir{"scand-md5"};
    int fd = open(dir.write("f", "xxabc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char out[34];
    // The 32 digits and the closing zero would fit into 33 bytes, but the function asks for more
    // than that and refuses this size.
    EXPECT_EQ(file_md5_hex(fd, out, 33), kBadArgument);
    // Reading begins at the descriptor's current position: past the two "x" only "abc" is left,
    // whose well-known MD5 value is expected below in capital letters.
    lseek(fd, 2, SEEK_SET);
    EXPECT_EQ(file_md5_hex(fd, out, sizeof out), 0u);
    EXPECT_STREQ(out, "900150983CD24FB0D6963F7D28E17F72");
    close(fd);
}

}  // namespace
