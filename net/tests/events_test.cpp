/*
 * Drives the Net::Events queue by hand, without a poll loop around it. A manual clock supplies
 * Net::current_time, so a test moves the time itself and then runs the two passes of an iteration,
 * before-poll and after-poll. Timer and Hook count their calls and take their results from
 * optional lambdas, through which tests call back into the queue while a pass is running.
 * NextTimeout then shows what is armed: the seconds to the nearest timer, or -1 for none.
 */
#include "net/events.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "net/clock.h"
#include "net/error.h"
#include "test_util.h"

namespace {

using nettest::ManualTime;

struct Timer : Net::Events::Callback {
    std::vector<std::time_t> fired;  // Net::current_time at each call
    int cancels = 0;
    std::function<bool(int)> react;  // result of handle_event; default true
    bool handle_event(int id, Net::Events::Arg) override {
        fired.push_back(Net::current_time);
        return react ? react(id) : true;
    }
    void handle_cancel(int, Net::Events::Arg) override { ++cancels; }
};

struct Hook : Net::Events::Callback1 {
    int before = 0, after = 0;
    Net::Events::Arg seen = 0;
    // Left unset they count as true, which keeps the hook registered; returning false ends it.
    std::function<bool()> on_before, on_after;
    bool before_poll(int, Net::Events::Arg arg) override {
        ++before;
        seen = arg;
        return on_before ? on_before() : true;
    }
    bool after_poll(int, Net::Events::Arg) override {
        ++after;
        return on_after ? on_after() : true;
    }
};

class EventsTest : public ::testing::Test {
protected:
    // One loop iteration as the reactor drives it.
    void iteration() {
        q.ProcessEvents(true);
        q.ProcessEvents(false);
    }
    // Declared before q, so the clock is set up before the queue is built and is destroyed after
    // it.
    ManualTime time;
    Net::Events q;
};

TEST_F(EventsTest, TimersAndCallbacksShareOneIdSequence) {
    EXPECT_EQ(q.AddEvent(std::make_shared<Timer>(), 5, 0), 0);
    EXPECT_EQ(q.AddCallback(std::make_shared<Hook>(), 0), 1);
    q.Shutdown();
    EXPECT_THROW(q.AddEvent(std::make_shared<Timer>(), 5, 0), Net::Error);
    // The failed AddEvent used up id 2.
    EXPECT_EQ(q.AddCallback(std::make_shared<Hook>(), 0), 3);
}

TEST_F(EventsTest, PeriodicTimerFiresOnTimeAndReArmsFromNow) {
    auto t = std::make_shared<Timer>();
    const std::time_t start = Net::current_time;
    q.AddEvent(t, 5, 0);
    EXPECT_EQ(q.NextTimeout(), 5);
    time.clock->advance(4);
    iteration();
    EXPECT_TRUE(t->fired.empty());
    time.clock->advance(1);
    // A single before-poll pass is enough to fire a due timer; it does not have to wait for the
    // after-poll pass.
    q.ProcessEvents(true);
    ASSERT_EQ(t->fired.size(), 1u);
    EXPECT_EQ(t->fired[0], start + 5);
    // Three seconds late: one call, not a burst to catch up.
    time.clock->advance(8);
    iteration();
    ASSERT_EQ(t->fired.size(), 2u);
    // The timer was due at start+10 and the clock stands at start+13. Re-arming from now gives
    // start+18, a wait of 5; counting from the missed time would give start+15 and a wait of 2.
    EXPECT_EQ(q.NextTimeout(), 5);
}

TEST_F(EventsTest, ClockSetBackByMoreThanThePeriodFiresAtOnce) {
    auto a = std::make_shared<Timer>();
    auto b = std::make_shared<Timer>();
    q.AddEvent(a, 10, 0);
    q.AddEvent(b, 30, 0);
    time.clock->advance(6);
    iteration();
    time.clock->advance(-5);  // still after the arming: only a delay
    iteration();
    EXPECT_TRUE(a->fired.empty());
    EXPECT_EQ(q.NextTimeout(), 9);
    time.clock->advance(-20);  // now before the arming of both
    // The clock is at start-19, so a is 29 seconds from its due time with a period of 10, and b is
    // 49 away with a period of 30. A wait longer than the period shows that the clock went back,
    // and both fire. Then a is re-armed 10 seconds ahead.
    iteration();
    EXPECT_EQ(a->fired.size(), 1u);
    EXPECT_EQ(b->fired.size(), 1u);
    EXPECT_EQ(q.NextTimeout(), 10);
}

TEST_F(EventsTest, TimerEndsWhenItDeclinesOrRemovesItself) {
    auto declines = std::make_shared<Timer>();
    declines->react = [](int) { return false; };
    auto removes = std::make_shared<Timer>();
    removes->react = [this](int id) {
        q.RemoveEvent(id);
        // The removal has to win over this result: true would otherwise re-arm the timer.
        return true;
    };
    q.AddEvent(declines, 1, 0);
    q.AddEvent(removes, 1, 0);
    q.RemoveEvent(12345);  // unknown: nothing happens
    for (int i = 0; i < 3; ++i) {
        time.clock->advance(1);
        iteration();
    }
    EXPECT_EQ(declines->fired.size(), 1u);
    EXPECT_EQ(removes->fired.size(), 1u);
    EXPECT_EQ(q.NextTimeout(), -1);
}

TEST_F(EventsTest, ShutdownCancelsArmedTimersOnce) {
    auto a = std::make_shared<Timer>();
    auto b = std::make_shared<Timer>();
    auto c = std::make_shared<Timer>();
    q.AddEvent(a, 5, 0);
    q.AddEvent(b, 50, 0);
    const int cid = q.AddEvent(c, 7, 0);
    // Removed before the shutdown, so c gets no handle_cancel call.
    q.RemoveEvent(cid);
    q.Shutdown();
    try {
        q.AddEvent(a, 5, 0);
        FAIL();
    } catch (const Net::Error& e) {
        EXPECT_STREQ(e.what(), "AddEvent after shutdown call");
        EXPECT_EQ(e.code(), 0);
    }
    // Counting after a further iteration would also reveal a second cancel made by a later pass.
    iteration();
    EXPECT_EQ(a->cancels, 1);
    EXPECT_EQ(b->cancels, 1);
    EXPECT_EQ(c->cancels, 0);
    EXPECT_TRUE(a->fired.empty());
    EXPECT_EQ(q.NextTimeout(), -1);
    // Iteration callbacks still work after the shutdown.
    auto h = std::make_shared<Hook>();
    q.AddCallback(h, 0);
    iteration();
    EXPECT_EQ(h->before, 1);
}

TEST_F(EventsTest, IterationCallbackCalledTwicePerIterationUntilItDeclines) {
    auto h = std::make_shared<Hook>();
    // before is already incremented when this runs: the first call tests 1 < 2 and stays, the
    // second tests 2 < 2 and declines, and the third iteration no longer calls the hook.
    h->on_before = [&] { return h->before < 2; };
    int marker = 0;
    q.AddCallback(h, reinterpret_cast<Net::Events::Arg>(&marker));
    iteration();
    iteration();
    iteration();
    EXPECT_EQ(h->before, 2);
    // Declining in before_poll skips after_poll of the same iteration.
    EXPECT_EQ(h->after, 1);
    EXPECT_EQ(h->seen, reinterpret_cast<Net::Events::Arg>(&marker));
}

// Registrations made from inside a pass take effect when the pass ends,
// without waiting for some timer to fire.
TEST_F(EventsTest, RegistrationsFromCallbacksTakeEffectAfterThePass) {
    auto added_timer = std::make_shared<Timer>();
    auto added_hook = std::make_shared<Hook>();
    auto h = std::make_shared<Hook>();
    h->on_before = [&] {
        // The hook stays registered, so without this guard each iteration would add another timer
        // and callback.
        if (h->before == 1) {
            q.AddEvent(added_timer, 3, 0);
            q.AddCallback(added_hook, 0);
        }
        return true;
    };
    q.AddCallback(h, 0);
    q.ProcessEvents(true);
    EXPECT_EQ(q.NextTimeout(), 3);
    q.ProcessEvents(false);
    // Registered during the before-poll pass, the new hook already takes part in the after-poll
    // pass of the same iteration.
    EXPECT_EQ(added_hook->after, 1);
    time.clock->advance(3);
    iteration();
    EXPECT_EQ(added_timer->fired.size(), 1u);
}

TEST_F(EventsTest, RemovingAnIdWithdrawsItsPendingCallback) {
    auto late = std::make_shared<Hook>();
    auto h = std::make_shared<Hook>();
    h->on_before = [&] {
        // During a pass the new callback is still pending, yet its id is already valid for
        // RemoveEvent.
        if (h->before == 1) q.RemoveEvent(q.AddCallback(late, 0));
        return true;
    };
    q.AddCallback(h, 0);
    for (int i = 0; i < 3; ++i) iteration();
    EXPECT_EQ(late->before + late->after, 0);
}

TEST_F(EventsTest, RemovingACallbackDuringAPassStopsItAtOnce) {
    auto victim = std::make_shared<Hook>();
    auto killer = std::make_shared<Hook>();
    // The killer is registered first so that it runs ahead of the victim within the pass.
    const int killer_id = q.AddCallback(killer, 0);
    const int victim_id = q.AddCallback(victim, 0);
    (void)killer_id;
    killer->on_before = [&] {
        q.RemoveEvent(victim_id);
        return true;
    };
    iteration();
    iteration();
    EXPECT_EQ(victim->before, 0);
    EXPECT_EQ(victim->after, 0);
}

TEST_F(EventsTest, CallbackExceptionPropagatesAndTheQueueKeepsWorking) {
    auto t = std::make_shared<Timer>();
    // The return type must be spelled out: a lambda that just throws deduces void and would not
    // convert to react's type.
    t->react = [](int) -> bool { throw std::runtime_error("timer failed"); };
    auto added = std::make_shared<Timer>();
    auto h = std::make_shared<Hook>();
    h->on_after = [&] {
        if (h->after == 1) q.AddEvent(added, 2, 0);
        return true;
    };
    q.AddCallback(h, 0);
    const int thrower = q.AddEvent(t, 1, 0);
    // The clock has not moved yet, so the timer stays quiet here. Advancing between the passes
    // puts the throw in the after-poll pass, once the hook has added its timer.
    q.ProcessEvents(true);
    time.clock->advance(1);
    EXPECT_THROW(q.ProcessEvents(false), std::runtime_error);
    // With the throwing timer gone, NextTimeout depends on the added one alone.
    q.RemoveEvent(thrower);
    // The timer added in the abandoned pass is armed, not stuck as pending.
    EXPECT_EQ(q.NextTimeout(), 2);
    time.clock->advance(2);
    iteration();
    EXPECT_EQ(added->fired.size(), 1u);
}

// A later timer goes behind earlier ones of equal expiry, except when it
// ties with the head of the queue, where it goes in front.
TEST_F(EventsTest, EqualExpiriesKeepTheQueueOrder) {
    std::vector<int> order;
    struct Tagged : Net::Events::Callback {
        std::vector<int>* order;
        int tag;
        bool handle_event(int, Net::Events::Arg) override {
            order->push_back(tag);
            return false;
        }
    };
    // Tags 0, 1 and 2 queue up as 0, 1, 2, since 2 ties with 1 behind the head. Tag 3 expires
    // together with the head, tag 0, and goes in front: 3, 0, 1, 2.
    const int periods[] = {2, 3, 3, 2};
    for (int i = 0; i < 4; ++i) {
        auto cb = std::make_shared<Tagged>();
        cb->order = &order;
        cb->tag = i;
        q.AddEvent(cb, periods[i], 0);
    }
    // Three seconds make all four due, so one pass calls them in queue order.
    time.clock->advance(3);
    iteration();
    EXPECT_EQ(order, (std::vector<int>{3, 0, 1, 2}));
}

}  // namespace
