/*
 * Drives an ipc::Dispatcher with small methods, handlers and sentinels that log to g_trace, then
 * compares the log and the answers with what is expected. The fixture registers a fixed set before
 * each test, and run sends a message through execute_request and parses the answer back from its
 * frame. Together the tests pin the order: for a request, method lookup, sentinels, method; for an
 * event, sentinels, family handlers, named handlers. g_trace is global and grows until cleared, so
 * a test clears it before a call whose log is to be compared afresh.
 */
#include "ipc/dispatcher.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/frame.h"

namespace {

using ipc::Response;
using ipc::Value;

// What the registered objects did, in order. Reset by each test.
std::vector<std::string> g_trace;

struct AddsTwoValues : ipc::Method {
    void execute(const Response&, Response& answer) override {
        g_trace.push_back("method");
        answer.values.push_back(Value(1));
        answer.values.push_back(Value("two"));
    }
};

// Leaves two values behind before throwing, so the test can see whether they survive: an
// ipc::Exception ends with none in the answer, the std::runtime_error of FailsWithOtherError with
// both.
struct FailsWithIpcError : ipc::Method {
    void execute(const Response&, Response& answer) override {
        answer.values.push_back(Value(1));
        answer.values.push_back(Value(2));
        throw ipc::Exception("bad");
    }
};

struct FailsWithOtherError : ipc::Method {
    void execute(const Response&, Response& answer) override {
        answer.values.push_back(Value(1));
        answer.values.push_back(Value(2));
        throw std::runtime_error("boom");
    }
};

// Logs before it throws, so the trace proves both that it ran and that its failure did not stop
// SecondHandler.
struct FirstHandler : ipc::EventHandler {
    void handle(const Response& e) override {
        g_trace.push_back("first " + e.name);
        throw std::runtime_error("first handler fails");
    }
};

struct SecondHandler : ipc::EventHandler {
    void handle(const Response& e) override { g_trace.push_back("second " + e.name); }
};

// Refuses messages whose name begins with "no"; records every message it sees.
struct Guard : ipc::Sentinel {
    explicit Guard(std::string tag) : tag_(std::move(tag)) {}
    void check(const Response& m, Response&) override {
        // Logged before the refusal, so a refused message still leaves this guard's entry, and a
        // missing "s2" entry means the second guard was not asked.
        g_trace.push_back(tag_ + " " + m.name);
        if (m.name.rfind("no", 0) == 0) throw ipc::Exception("refused " + m.name);
    }
    std::string tag_;
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        d.add_method<AddsTwoValues>("ok");
        // Registered although the guards refuse the name: otherwise the lookup would fail first
        // and the refusal would never be reached.
        d.add_method<AddsTwoValues>("no-way");
        d.add_method<FailsWithIpcError>("ipc-error");
        d.add_method<FailsWithOtherError>("other-error");
        // Both handlers share one name; registration order is the order in which the tests expect
        // them to run, and likewise for s1 and s2 below.
        d.add_event<FirstHandler>("e");
        d.add_event<SecondHandler>("e");
        d.add_sentinel(new Guard("s1"));
        d.add_sentinel(std::make_shared<Guard>("s2"));
    }

    // Runs a request and parses the answer frame back, checking its header.
    Response run(const std::string& name, Response::RESPONSE_TYPE type = Response::RT_REQUEST) {
        std::string frame;
        d.execute_request(Response(type, name, ""), frame);
        EXPECT_GE(frame.size(), ipc::kFrameHeaderSize);
        const ipc::FrameHeader h = ipc::read_frame_header(frame.data());
        EXPECT_EQ(h.status, ipc::HeaderStatus::kOk);
        EXPECT_EQ(h.length, frame.size() - ipc::kFrameHeaderSize);
        // Skips the 10-byte header and parses only the XML. Parsing sets the type from the body,
        // so is_answer tests what was written and not the default, which is an event.
        Response answer(frame.substr(ipc::kFrameHeaderSize));
        EXPECT_TRUE(answer.is_answer());
        EXPECT_EQ(answer.name, name);
        return answer;
    }

    ipc::Dispatcher d;
};

TEST_F(DispatcherTest, SuccessfulMethodAnswersWithItsValuesAfterTheSentinels) {
    Response a = run("ok");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.values, (std::vector<Value>{Value(1), Value("two")}));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"s1 ok", "s2 ok", "method"}));
}

TEST_F(DispatcherTest, FailuresBecomeTheAnswersError) {
    struct Case {
        std::string name;
        std::string error;
        std::size_t values;
    };
    // The last column separates the two kinds of failure: both failing methods push two values,
    // but only the ipc::Exception case drops them. The texts differ too: "bad" is passed on as
    // thrown, while "boom" is replaced by a general text with the method's name.
    const Case cases[] = {
        {"x", "Unknown method: x", 0},
        {"ipc-error", "bad", 0},
        {"other-error", "Unknown error on method: other-error", 2},
        {"no-way", "refused no-way", 0},
    };
    for (const Case& c : cases) {
        g_trace.clear();
        Response a = run(c.name);
        EXPECT_EQ(a.error, c.error) << c.name;
        EXPECT_EQ(a.values.size(), c.values) << c.name;
    }
}

TEST_F(DispatcherTest, UnknownMethodAndRefusedRequestsRunNothingMore) {
    run("x");
    EXPECT_TRUE(g_trace.empty()) << "no sentinel runs for an unknown method";
    run("no-way");
    EXPECT_EQ(g_trace, (std::vector<std::string>{"s1 no-way"}))
        << "neither later sentinels nor the method run";
}

TEST_F(DispatcherTest, MessagesThatAreNotRequestsGetAnEmptyAnswer) {
    // "ok" is a registered name, so only the message type can keep the method from running; the
    // empty trace shows the sentinels are skipped as well.
    for (auto type : {Response::RT_EVENT, Response::RT_ANSWER}) {
        Response a = run("ok", type);
        EXPECT_EQ(a.error, "");
        EXPECT_TRUE(a.values.empty());
    }
    EXPECT_TRUE(g_trace.empty());
}

TEST_F(DispatcherTest, RegisteringAMethodTwiceIsRefused) {
    try {
        d.add_method<FailsWithIpcError>("ok");
        ADD_FAILURE();
    } catch (const ipc::Exception& e) {
        EXPECT_STREQ(e.what(), "Trying to register method twice: ok");
    }
    EXPECT_EQ(run("ok").error, "") << "the first registration stays";
}

TEST_F(DispatcherTest, EventsRunEveryHandlerInOrderEvenAfterOneFails) {
    d.execute_event(Response(Response::RT_EVENT, "e", ""));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"s1 e", "s2 e", "first e", "second e"}));
}

TEST_F(DispatcherTest, SentinelsSeeEventsWithoutHandlersAndMayDropEvents) {
    d.execute_event(Response(Response::RT_EVENT, "unhandled", ""));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"s1 unhandled", "s2 unhandled"}));
    g_trace.clear();
    // The handler exists, so its absence from the trace is due to s1's refusal, which also keeps
    // s2 from seeing the event.
    d.add_event<SecondHandler>("no-event");
    d.execute_event(Response(Response::RT_EVENT, "no-event", ""));
    EXPECT_EQ(g_trace, (std::vector<std::string>{"s1 no-event"}));
}

// A handler of a family of events: records the name it saw and fails, which
// must not keep the other handlers from running.
struct FamilyHandler : ipc::EventHandler {
    void handle(const Response& e) override {
        g_trace.push_back("family " + e.name);
        throw std::runtime_error("family handler fails");
    }
};

TEST_F(DispatcherTest, FamilyHandlersRunAfterTheSentinelsAndBeforeTheNamedOnes) {
    // The family prefix "e" matches the event "e" itself, and "x" matches "x-1", which has no
    // handler of its own. FamilyHandler throws, so the first case also shows that the named
    // handlers run after a family failure.
    d.add_event_family<FamilyHandler>("e");
    d.add_event_family<SecondHandler>("x");
    d.add_event<SecondHandler>("no-e");
    struct Case {
        const char* name;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"e", {"s1 e", "s2 e", "family e", "first e", "second e"}},
        {"x-1", {"s1 x-1", "s2 x-1", "second x-1"}},
        {"ye", {"s1 ye", "s2 ye"}},  // the prefix begins the name or nothing
        {"no-e", {"s1 no-e"}},       // a refused event reaches no handler
    };
    for (const Case& c : cases) {
        g_trace.clear();
        d.execute_event(Response(Response::RT_EVENT, c.name, ""));
        EXPECT_EQ(g_trace, c.trace) << c.name;
    }
}

// A method built with an argument, as a factory of one's own makes it.
struct Tagged : ipc::Method {
    explicit Tagged(std::string tag) : tag_(std::move(tag)) {}
    void execute(const Response&, Response& answer) override { answer.values.push_back(tag_); }
    std::string tag_;
};

struct TaggedFactory : ipc::AbstractMethodsFactory {
    explicit TaggedFactory(std::string tag) : tag_(std::move(tag)) {}
    // Each call builds a new Tagged from a copy of tag_, so the factory stays usable for later
    // requests.
    std::shared_ptr<ipc::Method> create() override { return std::make_shared<Tagged>(tag_); }
    std::string tag_;
};

struct TaggedHandlerFactory : ipc::AbstractEventsFactory {
    std::shared_ptr<ipc::EventHandler> create() override {
        return std::make_shared<SecondHandler>();
    }
};

TEST_F(DispatcherTest, FactoriesOfOnesOwnAreRegisteredLikeTemplates) {
    d.add_method("tagged", std::make_unique<TaggedFactory>("now"));
    EXPECT_EQ(run("tagged").values, (std::vector<Value>{Value("now")}));

    struct Refusal {
        std::function<void()> call;
        std::string text;
    };
    // Wrapped in lambdas so that each registration runs inside the try block below and not while
    // the table is built.
    const Refusal refusals[] = {
        {[&] { d.add_method("tagged", std::make_unique<TaggedFactory>("again")); },
         "Trying to register method twice: tagged"},
        {[&] { d.add_method("null", nullptr); }, "Null factory for method: null"},
        {[&] { d.add_event("null", nullptr); }, "Null factory for event: null"},
    };
    for (const Refusal& r : refusals) {
        try {
            r.call();
            ADD_FAILURE() << r.text;
        } catch (const ipc::Exception& e) {
            EXPECT_EQ(e.what(), r.text);
        }
    }
    EXPECT_EQ(run("tagged").values, (std::vector<Value>{Value("now")})) << "first one stays";

    // Appended behind the template-registered handlers of the same name.
    d.add_event("e", std::make_unique<TaggedHandlerFactory>());
    g_trace.clear();
    d.execute_event(Response(Response::RT_EVENT, "e", ""));
    EXPECT_EQ(g_trace,
              (std::vector<std::string>{"s1 e", "s2 e", "first e", "second e", "second e"}));
}

}  // namespace
