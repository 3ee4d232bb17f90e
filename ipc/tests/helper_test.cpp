/*
 * Feeds byte streams of framed messages to the two stream readers, ipc::Helper and ipc::NAHelper,
 * and checks what comes out and what stays buffered. Helper pushes: put hands each complete
 * message to a HelperAction and returns false on failure. NAHelper is pulled: put returns whether
 * a message is waiting, get takes it, and errors are thrown. Small builders make the streams,
 * either real frames or headers and bodies damaged on purpose, and Collector records what Helper
 * delivers.
 */
#include "ipc/helper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/frame.h"

namespace {

using ipc::Response;
using ipc::Value;

std::string frame_of(const std::string& name, int value) {
    Response r(Response::RT_EVENT, name, "");
    r.values.push_back(Value(value));
    std::string out;
    ipc::response_to_protocol(r, out);
    return out;
}

// Puts a correct header before any text, so that a failure comes from the body alone.
std::string body_frame(const std::string& body) {
    return ipc::frame_header(body.size()) + body;
}

std::string header(const std::string& text) {
    std::string h = text;
    h.resize(10, ' ');
    return h;
}

struct Collector : ipc::HelperAction {
    std::vector<Response> got;
    int throw_on_call = -1;  // index of the call that throws
    void execute(Response message) override {
        const int call = static_cast<int>(got.size());
        // Stored before the throw, so a failing call still counts in got. The index is the size
        // beforehand: with throw_on_call 0 the first call throws and later ones, from 1 up, do
        // not.
        got.push_back(std::move(message));
        if (call == throw_on_call) throw std::runtime_error("action failed");
    }
};

std::vector<std::string> names(const std::vector<Response>& messages) {
    std::vector<std::string> out;
    for (const Response& m : messages) out.push_back(m.name);
    return out;
}

// Drains every complete message out of a NAHelper.
void drain(ipc::NAHelper& reader, std::vector<Response>& out) {
    // get takes one message and the next complete one, if any, becomes current at once, so this
    // loop needs no put in between. An exception from get leaves the loop.
    while (!reader.empty()) {
        Response m;
        reader.get(m);
        out.push_back(std::move(m));
    }
}

const std::string kThree = frame_of("a", 1) + frame_of("b", 2) + frame_of("c", 3);

TEST(Helper, SingleBytesAndSlicesOfTwoAndAHalfFramesGiveTheSameMessages) {
    // Slice sizes: one byte at a time, and 2.5 frames per read.
    const std::size_t frame_size = frame_of("a", 1).size();
    const std::string stream = kThree + kThree;
    // A slice of 2.5 frames ends inside a body, the first 7-byte slice ends inside a header, and
    // the last size brings the whole stream in one call; the result may not depend on the cut.
    for (std::size_t slice : {std::size_t{1}, frame_size * 5 / 2, std::size_t{7}, stream.size()}) {
        Collector push;
        ipc::Helper helper(&push);
        ipc::NAHelper pull;
        std::vector<Response> pulled;
        for (std::size_t at = 0; at < stream.size(); at += slice) {
            const std::string part = stream.substr(at, slice);
            ASSERT_TRUE(helper.put(part.data(), static_cast<int>(part.size())));
            const std::size_t before = push.got.size();
            pull.put(part.data(), static_cast<int>(part.size()));
            drain(pull, pulled);
            if (slice == 1 && at + 1 < frame_size) {
                EXPECT_EQ(before, 0u) << "message before its last byte";
            }
        }
        const std::vector<std::string> expected{"a", "b", "c", "a", "b", "c"};
        EXPECT_EQ(names(push.got), expected) << slice;
        EXPECT_EQ(names(pulled), expected) << slice;
        EXPECT_EQ(static_cast<int>(push.got[2][0]), 3);
        EXPECT_EQ(static_cast<int>(pulled[2][0]), 3);
        EXPECT_EQ(helper.get_buffer(), "");
    }
}

TEST(Helper, TwoAndAHalfFramesYieldTwoMessagesAndKeepTheHalf) {
    const std::string f = frame_of("x", 1);
    const std::string data = f + f + f.substr(0, f.size() / 2);
    Collector c;
    ipc::Helper helper(&c);
    EXPECT_TRUE(helper.put(data.data(), static_cast<int>(data.size())));
    EXPECT_EQ(c.got.size(), 2u);
    // The header of the third frame is already consumed once its 10 bytes are there, so the buffer
    // holds only the part of the body that has arrived.
    EXPECT_EQ(helper.get_buffer(), f.substr(10, f.size() / 2 - 10));

    ipc::NAHelper pull;
    EXPECT_TRUE(pull.put(data.data(), static_cast<int>(data.size())));
    std::vector<Response> got;
    drain(pull, got);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_FALSE(pull.put(nullptr, 0));
}

TEST(Helper, HeadersAreTrimmedDecimalNumbersWithinTheLimit) {
    const std::string body = R"(<ipc name="a" error="" type="event"/>)";
    struct Case {
        std::string header;
        bool good;
    };
    // The body is 37 bytes long, so the case that splits the number sends "3 7", which must not be
    // read as 3 or 37. The last two headers fill all ten places with digits.
    const std::string n = std::to_string(body.size());
    const Case cases[] = {
        {header(n), true},
        {header("   " + n), true},
        {header("\t" + n + "\r\n"), true},
        {header("0x" + n), false},
        {header(n.substr(0, 1) + " " + n.substr(1)), false},
        {header("+" + n), false},
        {header("-" + n), false},
        {header(""), false},
        {"4294967296", false},
        {"9999999999", false},
    };
    for (const Case& c : cases) {
        const std::string data = c.header + body;
        Collector col;
        ipc::Helper helper(&col);
        EXPECT_EQ(helper.put(data.data(), static_cast<int>(data.size())), c.good) << c.header;
        EXPECT_EQ(col.got.size(), c.good ? 1u : 0u) << c.header;
        if (!c.good) {
            EXPECT_EQ(helper.get_buffer(), data) << "a bad header stays buffered";
        }

        ipc::NAHelper pull;
        if (c.good) {
            EXPECT_TRUE(pull.put(data.data(), static_cast<int>(data.size())));
        } else {
            EXPECT_THROW(pull.put(data.data(), static_cast<int>(data.size())), std::runtime_error)
                << c.header;
        }
    }
}

TEST(Helper, ZeroAndOversizedLengthsAreProtocolErrorsBeforeAnythingIsBuffered) {
    struct Case {
        std::string header;
        std::string na_error;
    };
    const Case cases[] = {
        {header("0"), "NAHelper::put invalid header size"},
        {header(std::to_string(ipc::kMaxBodySize + 1)), "NAHelper::put body too large"},
        {header("4294967295"), "NAHelper::put body too large"},
        {header("7x"), "NAHelper::put invalid header"},
    };
    for (const Case& c : cases) {
        Collector col;
        ipc::Helper helper(&col);
        // Only the header is passed: the refusal must come at once, without waiting for a body.
        EXPECT_FALSE(helper.put(c.header.data(), 10));
        EXPECT_FALSE(helper.put("more", 4)) << "stays failed: the header cannot be skipped";
        // The rejected header is not consumed, so later bytes pile up behind it and each further
        // put meets it again.
        EXPECT_EQ(helper.get_buffer(), c.header + "more");

        ipc::NAHelper pull;
        try {
            pull.put(c.header.data(), 10);
            ADD_FAILURE() << c.header;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.na_error);
        }
        EXPECT_EQ(pull.get_buffer(), c.header);
        EXPECT_THROW(pull.put(nullptr, 0), std::runtime_error) << "the header stays buffered";
    }
    // Exactly the limit is still accepted and waited for.
    ipc::NAHelper pull;
    const std::string h = header(std::to_string(ipc::kMaxBodySize));
    EXPECT_FALSE(pull.put(h.data(), 10));
}

TEST(Helper, BadBodyFailsPutAndTheNextFrameWaitsForTheNextCall) {
    const std::string bad = body_frame("not xml at all");
    const std::string good = frame_of("g", 1);
    const std::string data = bad + good;
    Collector col;
    ipc::Helper helper(&col);
    // The bad frame is taken out of the buffer before put fails, so the good one is left, and the
    // empty put below is enough to deliver it.
    EXPECT_FALSE(helper.put(data.data(), static_cast<int>(data.size())));
    EXPECT_TRUE(col.got.empty());
    EXPECT_EQ(helper.get_buffer(), good);
    EXPECT_TRUE(helper.put(nullptr, 0));
    EXPECT_EQ(names(col.got), std::vector<std::string>{"g"});
}

// A reader that assigns itself a fresh one drops its partial frame and reads
// the next stream from its start.
TEST(Helper, AssigningAFreshReaderDropsThePartialFrame) {
    Collector col;
    ipc::Helper helper(&col);
    // One whole frame and 7 bytes of the next header; without the reset, those 7 bytes would be
    // glued to the start of the next stream.
    const std::string half = kThree.substr(0, frame_of("a", 1).size() + 7);
    EXPECT_TRUE(helper.put(half.data(), static_cast<int>(half.size())));
    EXPECT_EQ(names(col.got), std::vector<std::string>{"a"});
    helper = ipc::Helper(&col);
    EXPECT_EQ(helper.get_buffer(), "");
    const std::string next = frame_of("n", 4);
    EXPECT_TRUE(helper.put(next.data(), static_cast<int>(next.size())));
    EXPECT_EQ(names(col.got), (std::vector<std::string>{"a", "n"}));
}

TEST(Helper, NAHelperKeepsFailingOnTheSameBadBody) {
    const std::string data = body_frame("<ipc/>") + frame_of("g", 1);
    ipc::NAHelper pull;
    EXPECT_TRUE(pull.put(data.data(), static_cast<int>(data.size())));
    for (int i = 0; i < 2; ++i) {
        Response m;
        // The failed get clears the waiting state but does not drop the body. The next put finds
        // it complete again, so the frame "g" behind it is never reached.
        EXPECT_THROW(pull.get(m), ipc::Exception);
        EXPECT_TRUE(pull.empty());
        EXPECT_TRUE(pull.put(nullptr, 0)) << "the same body is complete again";
        EXPECT_FALSE(pull.empty());
    }
}

TEST(Helper, ThrowingActionStopsPutAndLeavesTheLaterFramesBuffered) {
    Collector col;
    col.throw_on_call = 0;
    ipc::Helper helper(&col);
    // The action's exception does not leave put; it turns into false. Frame "a" counts as
    // consumed, so a retry goes on with "b".
    EXPECT_FALSE(helper.put(kThree.data(), static_cast<int>(kThree.size())));
    EXPECT_EQ(col.got.size(), 1u);
    EXPECT_EQ(helper.get_buffer(), frame_of("b", 2) + frame_of("c", 3));

    // A copy shares the action and carries the buffer along.
    ipc::Helper copy = helper;
    EXPECT_TRUE(copy.put(nullptr, 0));
    EXPECT_EQ(names(col.got), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Helper, NAHelperHandsOutOneMessageAtATime) {
    ipc::NAHelper pull;
    EXPECT_FALSE(pull.put(nullptr, 0));
    EXPECT_TRUE(pull.empty());
    Response untouched(Response::RT_REQUEST, "keep", "");
    // With no message waiting, get leaves its argument as it was, so a caller has to ask empty
    // first to know whether it received anything.
    pull.get(untouched);
    EXPECT_EQ(untouched.name, "keep");

    const std::string two = frame_of("first", 1) + frame_of("second", 2);
    EXPECT_TRUE(pull.put(two.data(), static_cast<int>(two.size())));
    EXPECT_FALSE(pull.empty());
    // The return value speaks of the waiting message and not of these two bytes, which are an
    // incomplete header and stay in the buffer to the end.
    EXPECT_TRUE(pull.put("xy", 2)) << "still complete while a message waits";
    Response m1;
    pull.get(m1);
    EXPECT_EQ(m1.name, "first");
    EXPECT_FALSE(pull.empty()) << "the second frame is available at once";
    Response m2;
    pull.get(m2);
    EXPECT_EQ(m2.name, "second");
    EXPECT_TRUE(pull.empty());
    EXPECT_EQ(pull.get_buffer(), "xy");
}

TEST(Helper, MisuseIsReported) {
    try {
        ipc::Helper h(nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Null pointer as action in Helper::Helper(action)");
    }
    ipc::NAHelper pull;
    try {
        pull.put("x", -1);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NAHelper::put wrong buffer size");
    }
    Collector col;
    ipc::Helper helper(&col);
    EXPECT_FALSE(helper.put("x", -1));
    EXPECT_EQ(helper.get_buffer(), "");
}

TEST(Helper, ReadsFramesFromARealSocketInWhateverSlicesArrive) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += frame_of("m" + std::to_string(i), i);
    // Writing needs its own thread, since a full socket buffer would block a writer whose reader
    // has not started.
    std::thread writer([&] {
        // Uneven writes, so that frames straddle reads.
        std::size_t at = 0, step = 1;
        while (at < stream.size()) {
            const std::size_t n = std::min(step, stream.size() - at);
            const ssize_t w = ::write(fds[1], stream.data() + at, n);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
            // The sizes run 1, 4, 13, 40, 121, 364, 96 and so on; the added 1 keeps them from 1 to
            // 997, so a write is never asked for zero bytes.
            step = step * 3 % 997 + 1;
        }
        ::close(fds[1]);
    });
    Collector col;
    ipc::Helper helper(&col);
    char buf[333];
    bool ok = true;
    for (;;) {
        // The writer's closing of its end is what makes read return 0 and ends this loop, so join
        // can wait until afterwards.
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // put stands before ok, so it runs for every slice even after a failure; the other order
        // would skip it.
        ok = helper.put(buf, static_cast<int>(n)) && ok;
    }
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(ok);
    ASSERT_EQ(col.got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(static_cast<int>(col.got[i][0]), i);
}

}  // namespace
