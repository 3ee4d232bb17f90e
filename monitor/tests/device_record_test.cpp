// Device records: the bytes each builder writes, what the dispatcher hands
// to its handlers (and what it drops), and the reader and poll over real
// descriptors.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/device_record.h"
#include "monitor/device_session.h"
#include "qivtest/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace qivdev;

// Handlers that print each call into `calls`, one line per call.
RecordHandlers recording_handlers(std::string& calls) {
    // The handlers hold a reference to `calls`, through `line`, even when the table is copied. The
    // string must therefore outlive every copy, including the one given to a session.
    RecordHandlers h;
    auto line = [&calls](const std::string& text) { calls += text + "\n"; };
    // A missing name prints as "null" and an empty one as nothing, so the tests can tell the two
    // apart. Building a std::string from a null pointer would be undefined.
    auto text = [](const char* s) { return s == nullptr ? std::string("null") : std::string(s); };
    h.sign_request = [=](uint16_t id, const char* path) {
        line("sign " + std::to_string(id) + " " + path);
    };
    h.sign_answer = [=](uint16_t id, uint8_t a) {
        line("sign_answer " + std::to_string(id) + " " + std::to_string(a));
    };
    h.file_request = [=](uint32_t uid, uint32_t pid, uint16_t q, const char* path, uint8_t op,
                         uint32_t reserved) {
        std::ostringstream o;
        // The operation is an 8-bit type, which a stream would print as a character; unsigned()
        // makes it a number. to_string, used in the shorter handlers, promotes it by itself.
        o << "file " << uid << " " << pid << " " << q << " " << path << " " << unsigned(op) << " "
          << reserved;
        line(o.str());
    };
    h.file_answer = [=](uint16_t q, int32_t v, const char* name) {
        line("answer " + std::to_string(q) + " " + std::to_string(v) + " " + text(name));
    };
    h.record4 = [=](uint32_t a, uint32_t b, uint16_t c, uint8_t d, const char* t) {
        std::ostringstream o;
        o << "r4 " << a << " " << b << " " << c << " " << unsigned(d) << " " << t;
        line(o.str());
    };
    h.record5 = [=](uint16_t id, uint8_t v) {
        line("r5 " + std::to_string(id) + " " + std::to_string(v));
    };
    h.unregister = [=]() { line("unregister"); };
    return h;
}

// The same record as build_file_request(0, 1234, 7, "/a", kOpen, 0), which the builder test checks
// byte for byte. It has 4 bytes of header and 20 of payload. The operation is at offset 16 and the
// path's NUL is the last byte; the cases below change these places.
const Bytes kFileRequest24 = {0x02, 0x0E, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x07, 0x00, 0x03, 0x00, 0x2F, 0x61, 0x00};

// Works on its own copy, so shared constants stay intact. `at` is not checked and must lie inside
// the record.
Bytes with(Bytes b, std::size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

// Compares with literal bytes, since a builder and a decoder that shared a mistake would still
// agree with each other. Numbers go out low byte first: id 0x0A0B becomes 0x0B, 0x0A. The length
// counts the payload without the header but with the text's NUL: the answer named "v" has 6 fixed
// bytes and 2 of text, so 8.
TEST(DeviceRecord, BuildersWriteTheExactBytes) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"file answer",
         build_file_answer(65535, 1, nullptr),
         {0x03, 0x0E, 0x06, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00}},
        {"named file answer",
         build_file_answer(2, -1, "v"),
         {0x03, 0x0E, 0x08, 0x00, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x76, 0x00}},
        {"unregister", build_unregister(), {0x06, 0x0E, 0x00, 0x00}},
        {"file request", build_file_request(0, 1234, 7, "/a", kOpen, 0), kFileRequest24},
        {"sign request",
         build_sign_request(0x0A0B, "/b"),
         {0x00, 0x0E, 0x05, 0x00, 0x0B, 0x0A, 0x2F, 0x62, 0x00}},
        {"sign answer", build_sign_answer(5, 1), {0x01, 0x0E, 0x03, 0x00, 0x05, 0x00, 0x01}},
        {"record 4",
         build_record4(1, 2, 3, 4, "x"),
         {0x04, 0x0E, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04,
          0x78, 0x00}},
        {"record 5", build_record5(0x0102, 9), {0x05, 0x0E, 0x03, 0x00, 0x02, 0x01, 0x09}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(DeviceRecord, BuilderCutsATextThatDoesNotFitTheLength) {
    const Bytes r = build_file_request(1, 2, 3, std::string(70000, 'p'), kOpen, 0);
    // The length field has 16 bits, so a payload ends at 65535 bytes. The 70000-character path is
    // cut to fit, and the last byte is still its NUL.
    ASSERT_EQ(r.size(), kHeaderSize + 0xFFFF);
    EXPECT_EQ(r.back(), 0);
    std::string calls;
    RecordHandlers h = recording_handlers(calls);
    // Above the daemon's limit, so dropped, but well formed as far as the
    // header goes.
    std::string why;
    decode_record(r.data(), r.size(), h, &why);
    EXPECT_NE(why.find("above the limit"), std::string::npos) << why;
}

// One table for the three outcomes: handed to a handler, dropped silently, or dropped with a
// reason. An operation out of range, an empty file request and an unknown type are dropped without
// a word; a record whose bytes do not fit its layout leaves a reason.
TEST(DeviceRecord, DispatcherHandsFieldsOrDropsTheRecord) {
    Bytes type3_len6 = build_file_answer(65535, 1, nullptr);
    // Seven payload bytes are the 6 fixed ones and a lone NUL: a name that is present but empty,
    // unlike the null name of the 6-byte answer.
    Bytes type3_len7 = {0x03, 0x0E, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes no_nul = kFileRequest24;
    // Overwrites the path's terminator while the length stays right, so only the check for the NUL
    // can reject the record.
    no_nul.back() = 'b';
    // The path alone fills the limit, so the fixed fields and the NUL push the payload over it.
    Bytes oversized = build_file_request(0, 1, 2, std::string(kMaxRecordPayload, 'x'), 0, 0);
    // The length of 10 agrees with the 10 bytes that follow, but the fixed fields before the path
    // need 17. The short records below are made the same way: their lengths are true, yet too
    // small for their type.
    Bytes short_type2 = {0x02, 0x0E, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes sign_no_nul = {0x00, 0x0E, 0x03, 0x00, 0x01, 0x00, 'a'};
    Bytes r4_short = {0x04, 0x0E, 0x05, 0x00, 1, 0, 0, 0, 0};
    Bytes r5_short = {0x05, 0x0E, 0x02, 0x00, 1, 0};
    struct Case {
        const char* what;
        Bytes record;
        std::string calls;  // what the handlers saw
        // What decode_record returns: 1 for an unregister record, 0 for the others, dropped or
        // not.
        int result;
        bool logged;  // dropped with a reason
    } cases[] = {
        {"file request", kFileRequest24, "file 0 1234 7 /a 0 0\n", 0, false},
        {"op 4 is dispatched", with(kFileRequest24, 16, 4), "file 0 1234 7 /a 4 0\n", 0, false},
        {"op 5 is dropped", with(kFileRequest24, 16, 5), "", 0, false},
        {"empty file request", {0x02, 0x0E, 0x00, 0x00}, "", 0, false},
        {"answer without name", type3_len6, "answer 65535 1 null\n", 0, false},
        {"answer with empty name", type3_len7, "answer 1 0 \n", 0, false},
        {"named answer", build_file_answer(2, 0, "vir"), "answer 2 0 vir\n", 0, false},
        {"sign request", build_sign_request(9, "/s"), "sign 9 /s\n", 0, false},
        {"sign answer", build_sign_answer(9, 1), "sign_answer 9 1\n", 0, false},
        {"record 4", build_record4(1, 2, 3, 4, "t"), "r4 1 2 3 4 t\n", 0, false},
        {"record 5", build_record5(7, 8), "r5 7 8\n", 0, false},
        {"unregister", build_unregister(), "unregister\n", 1, false},
        {"unregister with payload", {0x06, 0x0E, 0x01, 0x00, 0x00}, "unregister\n", 1, false},
        {"type 7", {0x07, 0x0E, 0x00, 0x00}, "", 0, false},
        {"header cut", {0x02, 0x0E, 0x14}, "", 0, true},
        {"payload cut", Bytes(kFileRequest24.begin(), kFileRequest24.end() - 3), "", 0, true},
        {"file request under its fixed part", short_type2, "", 0, true},
        {"path without NUL", no_nul, "", 0, true},
        {"oversized length", oversized, "", 0, true},
        {"sign path without NUL", sign_no_nul, "", 0, true},
        {"answer under its fixed part", {0x03, 0x0E, 0x05, 0x00, 1, 0, 0, 0, 0}, "", 0, true},
        {"named answer without NUL", with(type3_len7, 10, 'n'), "", 0, true},
        {"record 4 under its fixed part", r4_short, "", 0, true},
        {"record 5 under its fixed part", r5_short, "", 0, true},
    };
    for (const Case& c : cases) {
        // Fresh strings for each case, so a call or reason left by one cannot satisfy the next.
        std::string calls, why;
        const RecordHandlers h = recording_handlers(calls);
        EXPECT_EQ(decode_record(c.record.data(), c.record.size(), h, &why), c.result) << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
        // Only the presence of a reason is compared, not its wording.
        EXPECT_EQ(!why.empty(), c.logged) << c.what << ": " << why;
    }
}

// Only the two request handlers are set, as the daemon does it by the name of this test. The other
// types must then pass without a call, and even the unregister record returns 0 here, although it
// gave 1 above with its handler set.
TEST(DeviceRecord, DaemonTableLeavesItsOwnOutgoingTypesUnhandled) {
    std::string calls;
    const RecordHandlers all = recording_handlers(calls);
    RecordHandlers daemon_table;
    daemon_table.file_request = all.file_request;
    daemon_table.sign_request = all.sign_request;
    DeviceSession session;
    session.set_handlers(daemon_table);
    for (const Bytes& r : {build_file_answer(1, 1, nullptr), build_sign_answer(1, 1),
                           build_record5(1, 1), build_unregister(), build_record4(1, 1, 1, 1, "")})
        EXPECT_EQ(session.dispatch_record(r.data(), r.size()), 0);
    EXPECT_EQ(calls, "");
    // Shows that the table does work for a type it handles, so the empty `calls` above is not due
    // to a dead session. Each field has its own value, so swapped arguments would show.
    const Bytes request = build_file_request(5, 6, 7, "/x", kExec, 9);
    session.dispatch_record(request.data(), request.size());
    EXPECT_EQ(calls, "file 5 6 7 /x 2 9\n");
}

struct OperationCase {
    int op;
    const char* name;
};

// 5 is the first value past the last name and 255 the largest a one-byte operation can hold; both
// must give a name, not a read past the table.
TEST(DeviceRecord, OperationNames) {
    const OperationCase cases[] = {{0, "OPEN"},   {1, "CLOSE"},   {2, "EXEC"},     {3, "UNLINK"},
                                   {4, "RENAME"}, {5, "UNKNOWN"}, {255, "UNKNOWN"}};
    for (const auto& c : cases) EXPECT_STREQ(operation_name(c.op), c.name);
}

// ---- The reader and the poll over a pipe ----

std::atomic<int> g_alarms{0};
// Plain globals, because a signal handler cannot carry state. With counting handlers installed, a
// stray SIGALRM or SIGTERM shows up as a failed expectation instead of ending the test program.
std::atomic<int> g_terms{0};
void on_alarm(int) {
    ++g_alarms;
}
void on_term(int) {
    ++g_terms;
}
// Empty, but it has to exist: an ignored signal would not interrupt a blocking read, and the
// default action would end the process.
void on_usr1(int) {}

// A session that reads from a pipe, with the test at the other end. SetUp and TearDown are also
// called from inside tests that need a new pipe for each case. They leave `calls_` and `log_` as
// they are, so text from an earlier case would remain.
class DeviceReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        ::sigaction(SIGALRM, &sa, nullptr);
        sa.sa_handler = on_term;
        ::sigaction(SIGTERM, &sa, nullptr);
        sa.sa_handler = on_usr1;  // no SA_RESTART: calls end with EINTR
        ::sigaction(SIGUSR1, &sa, nullptr);
        // Signal handlers and counters belong to the whole process, so the counts start again at 0
        // for each test.
        g_alarms = 0;
        g_terms = 0;
        session_ = std::make_unique<DeviceSession>();
        session_->set_fd(fds_[0]);
        session_->set_handlers(recording_handlers(calls_));
        session_->set_log([this](const std::string& s) { log_ += s + "\n"; });
    }
    void TearDown() override {
        // The session goes before the descriptors are closed, so it never holds a number that is
        // closed or already reused.
        session_.reset();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Nothing reads while this writes, so the bytes must fit in the pipe's buffer or the call
    // would block for good.
    void feed(const Bytes& b) {
        ASSERT_EQ(::write(fds_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void close_writer() {
        ::close(fds_[1]);
        // Keeps TearDown from closing the same number twice, when it might already belong to
        // another file.
        fds_[1] = -1;
    }

    // Index 0 is the read end, index 1 the write end.
    int fds_[2] = {-1, -1};
    std::string calls_, log_;
    std::unique_ptr<DeviceSession> session_;
};

TEST_F(DeviceReader, ReadsRecordsOneAtATime) {
    // The empty record needs no second read: the request behind it stays
    // intact for the next call.
    feed(build_unregister());
    feed(kFileRequest24);
    EXPECT_EQ(session_->poll_once(), PollResult::kGoOn);
    EXPECT_EQ(calls_, "unregister\n");
    EXPECT_EQ(session_->poll_once(), PollResult::kGoOn);
    EXPECT_EQ(calls_, "unregister\nfile 0 1234 7 /a 0 0\n");
    // The writer is still open, so the empty pipe is merely not ready; with the writer closed the
    // same call would report kEnded.
    EXPECT_EQ(session_->poll_once(), PollResult::kGoOn);  // nothing ready: no failure
    EXPECT_EQ(g_alarms, 0);
}

TEST_F(DeviceReader, OversizedRecordIsConsumedAndDroppedWithALogLine) {
    feed(build_file_request(0, 1, 2, std::string(kMaxRecordPayload, 'x'), kOpen, 0));
    feed(build_sign_request(3, "/s"));
    // kDispatched means a whole record was taken, even if it was then dropped. Its payload has to
    // be consumed to the last byte, or the sign request behind it would be read from the wrong
    // place.
    EXPECT_EQ(session_->read_record(), ReadResult::kDispatched);
    EXPECT_EQ(calls_, "");
    EXPECT_NE(log_.find("above the limit"), std::string::npos) << log_;
    EXPECT_EQ(session_->read_record(), ReadResult::kDispatched);
    EXPECT_EQ(calls_, "sign 3 /s\n");
}

// A record cut short is lost: the poll reports the device's time-out as its
// result, and no signal is raised.
TEST_F(DeviceReader, ShortHeaderOrPayloadIsReportedAsATimeOut) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"2-byte header", {0x02, 0x0E}},
        {"payload cut", Bytes(kFileRequest24.begin(), kFileRequest24.end() - 1)},
    };
    for (const Case& c : cases) {
        // Each check needs a new pipe, since the one before was emptied and its writer closed.
        TearDown();
        SetUp();
        feed(c.bytes);
        // With the writer closed the missing bytes can never come, so the reader meets the end in
        // the middle of a record instead of waiting for the rest.
        close_writer();
        EXPECT_EQ(session_->read_record(), ReadResult::kShort) << c.what;
        EXPECT_EQ(calls_, "") << c.what;
        // The same through the poll.
        TearDown();
        SetUp();
        feed(c.bytes);
        close_writer();
        EXPECT_EQ(session_->poll_once(), PollResult::kTimedOut) << c.what;
        EXPECT_EQ(calls_, "") << c.what;
        EXPECT_EQ(g_alarms + g_terms, 0) << c.what;
    }
}

TEST_F(DeviceReader, EndOfDataOrAReadErrorFailsThePoll) {
    close_writer();
    // The end falls between two records here, so nothing was lost and the result is kEnded, not
    // kTimedOut.
    EXPECT_EQ(session_->poll_once(), PollResult::kEnded);
    EXPECT_EQ(g_alarms + g_terms, 0);

    qivtest::TempDir dir("devrec");
    const int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    session_->set_fd(dfd);  // read(2) on a folder fails with EISDIR
    EXPECT_EQ(session_->poll_once(), PollResult::kEnded);
    // A read error gives the same result as the end of data; the log line tells why the read
    // failed.
    EXPECT_NE(log_.find("Cannot read the device"), std::string::npos) << log_;
    ::close(dfd);
}

TEST_F(DeviceReader, InterruptedCallsAreRetriedNotFailures) {
    // A thread keeps interrupting this one until the calls below are done.
    std::atomic<bool> done{false};
    // Taken before the thread starts: inside the lambda pthread_self() would name the interrupter
    // itself.
    const pthread_t self = ::pthread_self();
    std::thread interrupter([&] {
        // Signals are sent over and over because one that arrives before the read has begun to
        // block would interrupt nothing.
        while (!done) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::yield();
        }
    });
    // A blocking read on an empty pipe can only end by the signal.
    EXPECT_EQ(session_->read_record(), ReadResult::kRetry);
    // Many rounds, so that signals can land at different points of a poll. Interrupted or simply
    // without data, each must report kGoOn.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(session_->poll_once(), PollResult::kGoOn);
    // Must come before the join, since the thread loops until it sees this flag.
    done = true;
    interrupter.join();
    EXPECT_EQ(g_terms + g_alarms, 0);
    EXPECT_EQ(calls_, "");
}

TEST_F(DeviceReader, NotReadyIsRetried) {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // The pipe is empty but its writer is open, so read fails with EAGAIN. That is neither an end
    // nor an error.
    EXPECT_EQ(session_->read_record(), ReadResult::kRetry);
}

TEST_F(DeviceReader, AnswersGoOutWholeAndFailuresAreReported) {
    // Turned round: the session now writes into the pipe and the test reads what came out.
    session_->set_fd(fds_[1]);
    EXPECT_TRUE(session_->send_file_answer(65535, 1));
    EXPECT_TRUE(session_->send_unregister());
    // 10 bytes of file answer and 4 of unregister, which is a header with no payload.
    Bytes got(14);
    ASSERT_EQ(::read(fds_[0], got.data(), got.size()), 14);
    EXPECT_EQ(got, (Bytes{0x03, 0x0E, 0x06, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x06, 0x0E,
                          0x00, 0x00}));

    session_->set_fd(fds_[0]);  // the read end: every write fails
    // A file answer that fails is logged by its queue id, a sign answer by its request id, so the
    // log shows which request got no answer.
    EXPECT_FALSE(session_->send_file_answer(42, 0));
    EXPECT_NE(log_.find("queue id 42"), std::string::npos) << log_;
    EXPECT_FALSE(session_->send_sign_answer(17, 1));
    EXPECT_NE(log_.find("request id 17"), std::string::npos) << log_;
    // A descriptor of -1 stands for no device; sending then counts as done, unlike a write that
    // was tried and failed.
    session_->set_fd(-1);
    EXPECT_TRUE(session_->send_unregister());  // nothing to send without a device
}

}  // namespace
