/*
 * Runs the Net::Manager poll loop on real pipes and sockets and checks which handler calls result.
 * The usual path is to register interest with set_mask, make the descriptor ready from its other
 * end, call run(true), which returns after an iteration that served something other than a
 * listening descriptor, and compare Recorder's counts. Interest is used up when it fires, so
 * handlers that want more events call set_mask again from inside the call. The time-out tests
 * install a manual clock and read from it how many seconds the loop waited.
 */
#include "net/manager.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/error.h"
#include "net/null_fd.h"
#include "net/qiv_poll.h"
#include "test_util.h"

namespace {

using nettest::FdPair;
using nettest::ManualTime;
using nettest::TestFd;

// Counts every call; optional actions run inside the handler calls.
struct Recorder : Net::IHandler {
    int reads = 0, writes = 0, read_timeouts = 0, write_timeouts = 0, shutdowns = 0;
    bool busy = false;
    // They receive the locked pointer, so an action can hand the same object back to set_mask.
    std::function<void(const std::shared_ptr<Net::Fd>&)> on_read, on_write, on_read_timeout;

    bool is_busy(std::weak_ptr<Net::Fd>) override { return busy; }
    void handle_shutdown(std::weak_ptr<Net::Fd>) override { ++shutdowns; }
    void handle_read(std::weak_ptr<Net::Fd> fd) override {
        ++reads;
        if (on_read) on_read(fd.lock());
    }
    void handle_write(std::weak_ptr<Net::Fd> fd) override {
        ++writes;
        if (on_write) on_write(fd.lock());
    }
    void handle_read_timeout(std::weak_ptr<Net::Fd> fd) override {
        ++read_timeouts;
        if (on_read_timeout) on_read_timeout(fd.lock());
    }
    void handle_write_timeout(std::weak_ptr<Net::Fd>) override { ++write_timeouts; }
};

// Makes one read of at most 256 bytes; end of file and errors both give an empty string. It is
// called from read handlers, when data is waiting, so a blocking pipe does not stall the loop.
std::string read_some(int fd) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
}

TEST(Manager, SetMaskRefusesBadMasksAndDescriptors) {
    auto loop = std::make_shared<Net::Manager>();
    auto pipe = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    // A busy handler makes a wrongly created entry visible through is_busy().
    rec->busy = true;
    auto fd = Net::NullFd::create(rec, pipe.fd[0]);
    // The valid bits are 2, 4 and 8. These masks are empty, lie outside them, or mix a valid bit
    // with a foreign one: 3 is 2 + 1, and 0x102 is 256 + 2.
    for (int mask : {0, 1, 16, 3, 0x102}) {
        try {
            loop->set_mask(fd, mask);
            FAIL() << "mask " << mask << " accepted";
        } catch (const Net::Error& e) {
            EXPECT_STREQ(e.what(), "Invalid poll type mask");
            EXPECT_EQ(e.code(), 0);
        }
    }
    auto closed = Net::NullFd::create(rec, -1);
    try {
        loop->set_mask(closed, Net::POLL_READ);
        FAIL() << "fd -1 accepted";
    } catch (const Net::Error& e) {
        EXPECT_STREQ(e.what(), "Invalid fd number");
    }
    // No entry was created: nothing is busy.
    EXPECT_FALSE(loop->is_busy());
    loop->set_mask(fd, Net::POLL_READ);
    // Shows that is_busy() does notice a registered entry, which gives the false result above its
    // meaning.
    EXPECT_TRUE(loop->is_busy());
}

TEST(Manager, ReadInterestIsOneShotUnlessRearmed) {
    auto loop = std::make_shared<Net::Manager>();
    auto a = FdPair::pipe();
    auto b = FdPair::pipe();
    auto once = std::make_shared<Recorder>();
    // Not re-armed: from the second round on, a has data waiting but is no longer polled. The
    // other pipe ends each run.
    once->on_read = [&](const std::shared_ptr<Net::Fd>& fd) { read_some(fd->fd()); };
    auto again = std::make_shared<Recorder>();
    again->on_read = [&](const std::shared_ptr<Net::Fd>& fd) {
        read_some(fd->fd());
        loop->set_mask(fd, Net::POLL_READ);
    };
    auto fa = Net::NullFd::create(once, a.fd[0]);
    auto fb = Net::NullFd::create(again, b.fd[0]);
    loop->set_mask(fa, Net::POLL_READ);
    loop->set_mask(fb, Net::POLL_READ);
    for (int i = 0; i < 3; ++i) {
        a.put(1, "x");
        b.put(1, "y");
        loop->run(true);
    }
    EXPECT_EQ(once->reads, 1);
    EXPECT_EQ(again->reads, 3);
}

TEST(Manager, ListeningDescriptorIsPersistentAndAddedOnce) {
    auto ready = FdPair::pipe();
    ready.put(1, "always readable");
    auto main_pipe = FdPair::pipe();
    auto listener = std::make_shared<Recorder>();
    auto fl = Net::NullFd::create(listener, ready.fd[0]);
    auto loop = std::make_shared<Net::Manager>(fl);
    loop->add(fl);  // a second add of the same object changes nothing
    // The third listener call makes the main pipe readable, after that iteration's poll has
    // returned. The fourth iteration serves both, hence four listener reads and one worker read; a
    // duplicate entry would raise the listener's count.
    listener->on_read = [&](const std::shared_ptr<Net::Fd>&) {
        if (listener->reads == 3) main_pipe.put(1, "go");
    };
    auto worker = std::make_shared<Recorder>();
    auto fw = Net::NullFd::create(worker, main_pipe.fd[0]);
    loop->set_mask(fw, Net::POLL_READ);
    // Serving only the listening descriptor does not end a run(once).
    loop->run(true);
    EXPECT_EQ(listener->reads, 4);
    EXPECT_EQ(worker->reads, 1);
}

TEST(Manager, WriteAddedToReadKeepsReadAfterWriteFires) {
    auto loop = std::make_shared<Net::Manager>();
    auto pair = FdPair::sockets();
    auto rec = std::make_shared<Recorder>();
    auto fd = Net::NullFd::create(rec, pair.fd[0]);
    loop->set_mask(fd, Net::POLL_READ);
    // Adds to the read interest instead of replacing it. The first run finds the socket writable
    // but without data, and uses up just the write part.
    loop->set_mask(fd, Net::POLL_WRITE);
    loop->run(true);
    EXPECT_EQ(rec->writes, 1);
    EXPECT_EQ(rec->reads, 0);
    pair.put(1, "data");
    loop->run(true);
    // The socket is still writable, but that interest is gone, so the count stays at 1.
    EXPECT_EQ(rec->writes, 1);
    EXPECT_EQ(rec->reads, 1);
}

TEST(Manager, ConnectInterestIsOneShotAsAWhole) {
    auto loop = std::make_shared<Net::Manager>();
    auto pair = FdPair::sockets();
    auto other = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    auto fd = Net::NullFd::create(rec, pair.fd[0]);
    // A connected socket is writable at once, and connect interest reports that through
    // handle_write.
    loop->set_mask(fd, Net::POLL_CONNECT);
    loop->run(true);
    EXPECT_EQ(rec->writes, 1);
    // Gone from the loop: another descriptor ends the next run.
    auto trigger = std::make_shared<Recorder>();
    // The loop keeps the descriptor object alive itself, so a temporary is enough here.
    loop->set_mask(Net::NullFd::create(trigger, other.fd[0]), Net::POLL_READ);
    other.put(1, "x");
    loop->run(true);
    EXPECT_EQ(rec->writes, 1);
    EXPECT_EQ(trigger->reads, 1);
}

// Masks made of connect interest plus other bits wait for what they ask for
// (a connect-pending entry that also wants writing would otherwise wake only
// on error or hang-up and wait for ever).
TEST(Manager, CombinedMasksWaitForWhatTheyAsk) {
    struct Case {
        std::vector<int> parts;
        int reads;
    };
    const Case cases[] = {
        {{Net::POLL_CONNECT, Net::POLL_WRITE}, 0},                    // 12
        {{Net::POLL_CONNECT, Net::POLL_READ}, 1},                     // 10
        {{Net::POLL_CONNECT, Net::POLL_READ_WRITE}, 1},               // 14
        {{Net::POLL_CONNECT | Net::POLL_WRITE | Net::POLL_READ}, 1},  // 14 at once
    };
    for (const Case& c : cases) {
        auto loop = std::make_shared<Net::Manager>();
        auto pair = FdPair::sockets();
        pair.put(1, "readable");
        auto rec = std::make_shared<Recorder>();
        auto fd = Net::NullFd::create(rec, pair.fd[0]);
        // Separate calls accumulate: 8 and then 6 must behave like 14 given at once.
        for (int m : c.parts) loop->set_mask(fd, m);
        loop->run(true);
        EXPECT_EQ(rec->writes, 1);
        // Data is waiting in each case, so a read count of 0 means that read interest was never
        // asked for.
        EXPECT_EQ(rec->reads, c.reads);
    }
}

TEST(Manager, WriteSideIsServedBeforeReadSide) {
    auto loop = std::make_shared<Net::Manager>();
    auto pair = FdPair::sockets();
    pair.put(1, "readable");
    std::string order;
    auto rec = std::make_shared<Recorder>();
    rec->on_read = [&](const std::shared_ptr<Net::Fd>&) { order += "r"; };
    rec->on_write = [&](const std::shared_ptr<Net::Fd>&) { order += "w"; };
    // Both directions are ready in the same poll, so the order of the calls is the loop's own
    // choice and not a matter of timing.
    loop->set_mask(Net::NullFd::create(rec, pair.fd[0]), Net::POLL_READ_WRITE);
    loop->run(true);
    EXPECT_EQ(order, "wr");
}

// The shape in which the engine clients hand their descriptors to the loop:
// one add per descriptor before the poll, registered for that iteration.
TEST(Manager, QivPollAdapterRegistersBorrowedDescriptors) {
    // Turns each poll record into a registration with the loop and keeps the created objects, so
    // that the caller can withdraw them after the run.
    struct Adapter : QivPoll {
        std::shared_ptr<Net::Manager> loop;
        std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
        std::vector<std::shared_ptr<Net::NullFd>> watched;
        void add(pollfd* p) override {
            int mask = 0;
            if (p->events & (POLLIN | POLLRDNORM)) mask |= Net::POLL_READ;
            if (p->events & (POLLOUT | POLLWRNORM)) mask |= Net::POLL_WRITE;
            // The number belongs to whoever filled in the record, and a NullFd does not close it.
            watched.push_back(Net::NullFd::create(handler, p->fd));
            loop->set_mask(watched.back(), mask);
        }
    };
    Adapter adapter;
    adapter.loop = std::make_shared<Net::Manager>();
    auto a = FdPair::pipe();
    auto b = FdPair::pipe();
    b.put(1, "reply");
    QivPoll& poll = adapter;
    pollfd records[] = {{a.fd[0], POLLIN, 0}, {b.fd[0], POLLIN, 0}};
    for (pollfd& r : records) poll.add(&r);
    adapter.loop->run(true);
    EXPECT_EQ(adapter.handler->reads, 1);
    // The first pipe never became readable, so its interest is still armed and would carry over
    // into later runs. For the second one, already used up, the call does no harm.
    for (auto& fd : adapter.watched) adapter.loop->remove(fd);
    adapter.watched.clear();
}

TEST(Manager, RemoveThenSetMaskInOneIterationKeepsTheEntry) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto q = FdPair::pipe();
    auto target = std::make_shared<Recorder>();
    auto ft = Net::NullFd::create(target, p.fd[0]);
    auto actor = std::make_shared<Recorder>();
    actor->on_read = [&](const std::shared_ptr<Net::Fd>&) {
        // The later call must win: a removal carried out at the end of the iteration would
        // otherwise drop the interest just registered.
        loop->remove(ft);
        loop->set_mask(ft, Net::POLL_READ);
    };
    loop->set_mask(ft, Net::POLL_READ);
    loop->set_mask(Net::NullFd::create(actor, q.fd[0]), Net::POLL_READ);
    q.put(1, "x");
    loop->run(true);
    EXPECT_EQ(actor->reads, 1);
    p.put(1, "y");
    // The target was not readable in the first run. It is served now because its entry outlived
    // the remove.
    loop->run(true);
    EXPECT_EQ(target->reads, 1);
}

TEST(Manager, RemovedEntryIsNotDispatched) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto q = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    auto fp = Net::NullFd::create(rec, p.fd[0]);
    loop->set_mask(fp, Net::POLL_READ);
    loop->remove(fp);
    p.put(1, "x");
    auto trigger = std::make_shared<Recorder>();
    // Gives run(true) something to serve; with the other entry removed it would have no reason to
    // return.
    loop->set_mask(Net::NullFd::create(trigger, q.fd[0]), Net::POLL_READ);
    q.put(1, "x");
    loop->run(true);
    EXPECT_EQ(rec->reads, 0);
    EXPECT_EQ(trigger->reads, 1);
}

TEST(Manager, ReadTimeoutFiresAfterItsSecondsAndDropsTheEntry) {
    ManualTime time;
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto q = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    auto none = std::make_shared<Recorder>();
    // A time-out of 0 means none and does not shorten the other's wait.
    loop->set_mask(std::make_shared<TestFd>(none, q.fd[0], 0), Net::POLL_READ);
    loop->set_mask(std::make_shared<TestFd>(rec, p.fd[0], 5), Net::POLL_READ);
    // Neither pipe has data, so the 5-second time-out alone ends this run.
    loop->run(true);
    EXPECT_EQ(time.clock->waited(), 5);
    EXPECT_EQ(rec->read_timeouts, 1);
    EXPECT_EQ(rec->reads, 0);
    EXPECT_EQ(none->read_timeouts, 0);
    // The timed-out entry is gone; data on it now calls nothing.
    p.put(1, "late");
    q.put(1, "x");
    loop->run(true);
    EXPECT_EQ(rec->reads, 0);
    // The other entry neither fired nor timed out in the first run, so it is still armed.
    EXPECT_EQ(none->reads, 1);
}

TEST(Manager, WriteTimeoutAndTimerShareTheWait) {
    ManualTime time;
    auto loop = std::make_shared<Net::Manager>();
    auto pair = FdPair::sockets();
    // Fill the socket so that it is not writable.
    ASSERT_EQ(::fcntl(pair.fd[0], F_SETFL, O_NONBLOCK), 0);
    std::string chunk(65536, 'z');
    // Sends until the kernel refuses more. A short send is positive and the loop goes on, so it
    // ends with the buffer full.
    while (::send(pair.fd[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    auto rec = std::make_shared<Recorder>();
    // No read time-out and 5 seconds for the write.
    loop->set_mask(std::make_shared<TestFd>(rec, pair.fd[0], -1, 5), Net::POLL_WRITE);
    struct Tick : Net::Events::Callback {
        int fired = 0;
        bool handle_event(int, Net::Events::Arg) override {
            ++fired;
            // Firing once keeps the timer from cutting the second wait short as well.
            return false;
        }
    };
    auto tick = std::make_shared<Tick>();
    loop->events().lock()->AddEvent(tick, 3, 0);
    loop->run(true);
    EXPECT_EQ(time.clock->waited(), 3);
    EXPECT_EQ(tick->fired, 1);
    EXPECT_EQ(rec->write_timeouts, 0);
    loop->run(true);
    // The clock's total is 3 + 2. The write time-out runs from the moment of arming and does not
    // start afresh with the second run.
    EXPECT_EQ(time.clock->waited(), 5);
    EXPECT_EQ(rec->write_timeouts, 1);
    EXPECT_EQ(rec->writes, 0);
}

TEST(Manager, ReadTimeoutRestartsWhenRearmed) {
    ManualTime time;
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    auto fd = std::make_shared<TestFd>(rec, p.fd[0], 4);
    rec->on_read_timeout = [&](const std::shared_ptr<Net::Fd>& f) {
        // The time-out has dropped the entry, and set_mask starts a full new period. The third
        // call leaves it out, so the waits add up to 3 * 4 = 12 seconds.
        if (rec->read_timeouts < 3) loop->set_mask(f, Net::POLL_READ);
    };
    loop->set_mask(fd, Net::POLL_READ);
    for (int i = 0; i < 3; ++i) loop->run(true);
    EXPECT_EQ(rec->read_timeouts, 3);
    EXPECT_EQ(time.clock->waited(), 12);
}

// Does nothing, but has to be installed: SIGUSR1's default action would end the process, and an
// ignored signal would not interrupt poll.
void on_signal(int) {}

TEST(Manager, SignalStartsANewIterationWithoutEndingRunOnce) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll must see EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    loop->set_mask(Net::NullFd::create(rec, p.fd[0]), Net::POLL_READ);
    struct Counter : Net::Events::Callback1 {
        // Atomic because the poking thread reads it while the loop thread increments it.
        std::atomic<int> after{0};
        bool before_poll(int, Net::Events::Arg) override { return true; }
        bool after_poll(int, Net::Events::Arg) override {
            ++after;
            return true;
        }
    };
    auto counter = std::make_shared<Counter>();
    loop->events().lock()->AddCallback(counter, 0);

    // The signal must reach the thread that sits in poll; one sent to the process could be
    // delivered to the poking thread.
    const pthread_t loop_thread = ::pthread_self();
    std::atomic<bool> done{false};
    // Signals until one interrupted the poll (an after-poll call without any
    // readiness), then wakes the loop for real.
    std::thread poker([&] {
        // Repeated because a signal that arrives outside the poll interrupts nothing.
        while (counter->after.load() == 0) {
            ::pthread_kill(loop_thread, SIGUSR1);
            std::this_thread::yield();
        }
        p.put(1, "x");
        done = true;
    });
    loop->run(true);
    // Joined before the old action is restored, since a late signal under the default action would
    // end the process. It also makes sure that done has been set before the check, even if the
    // loop returned first.
    poker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(done);
    EXPECT_EQ(rec->reads, 1);
    // At least one call for the interrupted iteration and one for the iteration that read the
    // data.
    EXPECT_GE(counter->after.load(), 2);
}

TEST(Manager, StopBeforeRunReturnsAtOnce) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    loop->set_mask(Net::NullFd::create(rec, p.fd[0]), Net::POLL_READ);
    p.put(1, "x");
    loop->stop();
    // The stop request is remembered from before the run and also holds for the second one; a run
    // that ignored it would read the waiting byte.
    loop->run(false);
    loop->run(false);
    EXPECT_EQ(rec->reads, 0);
}

TEST(Manager, StopFromHandlerEndsAfterThatIteration) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto q = FdPair::pipe();
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    first->on_read = [&](const std::shared_ptr<Net::Fd>&) { loop->stop(); };
    auto events = loop->events().lock();
    struct After : Net::Events::Callback1 {
        int after = 0;
        bool before_poll(int, Net::Events::Arg) override { return true; }
        bool after_poll(int, Net::Events::Arg) override {
            ++after;
            return true;
        }
    };
    auto hook = std::make_shared<After>();
    events->AddCallback(hook, 0);
    loop->set_mask(Net::NullFd::create(first, p.fd[0]), Net::POLL_READ);
    loop->set_mask(Net::NullFd::create(second, q.fd[0]), Net::POLL_READ);
    p.put(1, "x");
    // Both pipes are readable before the run, so the same poll reports them and stop() comes while
    // one is still to be served.
    q.put(1, "x");
    loop->run(false);
    // The rest of the iteration still ran: the other handler and the hook.
    EXPECT_EQ(first->reads, 1);
    EXPECT_EQ(second->reads, 1);
    EXPECT_EQ(hook->after, 1);
}

TEST(Manager, StopDuringTheWaitReturnsWithoutDispatching) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    p.put(1, "x");
    auto rec = std::make_shared<Recorder>();
    loop->set_mask(Net::NullFd::create(rec, p.fd[0]), Net::POLL_READ);
    struct Stopper : Net::Events::Callback1 {
        // A plain pointer, because the loop's event queue holds the stopper and a shared pointer
        // would form a cycle.
        Net::Manager* loop;
        int after = 0;
        bool before_poll(int, Net::Events::Arg) override {
            // Comes just before the wait on a descriptor that is already readable. The loop must
            // still return without calling the handler or after_poll.
            loop->stop();
            return true;
        }
        bool after_poll(int, Net::Events::Arg) override {
            ++after;
            return true;
        }
    };
    auto stopper = std::make_shared<Stopper>();
    stopper->loop = loop.get();
    loop->events().lock()->AddCallback(stopper, 0);
    loop->run(false);
    EXPECT_EQ(rec->reads, 0);
    EXPECT_EQ(stopper->after, 0);
}

TEST(Manager, ShutdownWaitsForBusyHandlersWithoutListening) {
    auto listening_pipe = FdPair::pipe();
    // Keeps the listening descriptor readable throughout, so zero reads at the end mean that it
    // was not served.
    listening_pipe.put(1, "pending connection");
    auto listener = std::make_shared<Recorder>();
    auto loop = std::make_shared<Net::Manager>(Net::NullFd::create(listener, listening_pipe.fd[0]));
    auto pair = FdPair::sockets();
    auto worker = std::make_shared<Recorder>();
    worker->busy = true;
    worker->on_write = [&](const std::shared_ptr<Net::Fd>& fd) {
        // The third write clears busy and still re-arms, so run(false) returns because the handler
        // is idle, not because the entry is gone.
        if (worker->writes == 3) worker->busy = false;
        loop->set_mask(fd, Net::POLL_WRITE);
    };
    loop->set_mask(Net::NullFd::create(worker, pair.fd[0]), Net::POLL_WRITE);
    loop->shutdown();
    EXPECT_EQ(worker->shutdowns, 1);
    // The shutdown also closes the timer queue, and AddEvent throws before the null callback could
    // matter.
    EXPECT_THROW(loop->events().lock()->AddEvent(nullptr, 1, 0), Net::Error);
    loop->run(false);
    EXPECT_EQ(worker->writes, 3);
    EXPECT_EQ(listener->reads, 0);
}

TEST(Manager, LongMainListRepollsListeningDescriptors) {
    auto listening_pipe = FdPair::pipe();
    // Nobody reads this byte, so each poll of the listening descriptor finds it ready.
    listening_pipe.put(1, "x");
    auto listener = std::make_shared<Recorder>();
    auto loop = std::make_shared<Net::Manager>(Net::NullFd::create(listener, listening_pipe.fd[0]));
    auto p = FdPair::pipe();
    p.put(1, "x");
    auto rec = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<Net::NullFd>> fds;
    for (int i = 0; i < 250; ++i) {
        // Entries go by descriptor object, not by number: 250 objects on one pipe make 250
        // entries. The handler leaves the byte in the pipe, so they are all ready in one poll.
        fds.push_back(Net::NullFd::create(rec, p.fd[0]));
        loop->set_mask(fds.back(), Net::POLL_READ);
    }
    loop->run(true);
    EXPECT_EQ(rec->reads, 250);
    // Once in the iteration, and again after the 100th and the 200th entry.
    EXPECT_EQ(listener->reads, 3);
}

TEST(Manager, FailingPollThrowsWithErrno) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<Net::NullFd>> fds;
    // More entries than the limit of 64 set below, which makes poll fail with EINVAL.
    for (int i = 0; i < 80; ++i) {
        fds.push_back(Net::NullFd::create(rec, p.fd[0]));
        loop->set_mask(fds.back(), Net::POLL_READ);
    }
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Lowering just the soft limit lets an unprivileged process raise it again afterwards.
    rlimit low = old;
    low.rlim_cur = 64;  // poll refuses more elements than this
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    try {
        loop->run(true);
        // Not FAIL(), which would return from the test and leave the lowered limit in place for
        // the tests after it.
        ADD_FAILURE() << "poll did not fail";
    } catch (const Net::Error& e) {
        EXPECT_EQ(e.code(), EINVAL);
        EXPECT_EQ(e.text(), Net::sys_text(EINVAL));
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rec->reads, 0);
}

TEST(Manager, HandlerExceptionLeavesRunAndTheLoopStaysUsable) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto rec = std::make_shared<Recorder>();
    rec->on_read = [&](const std::shared_ptr<Net::Fd>& fd) {
        // Empties the pipe before throwing, so the second run is woken by the new byte and not by
        // a leftover.
        read_some(fd->fd());
        if (rec->reads == 1) throw std::runtime_error("handler failed");
    };
    auto fd = Net::NullFd::create(rec, p.fd[0]);
    loop->set_mask(fd, Net::POLL_READ);
    p.put(1, "x");
    // The handler's exception reaches the caller of run() with its type unchanged.
    EXPECT_THROW(loop->run(true), std::runtime_error);
    // The same descriptor object can be registered again after the exception, and the second read
    // returns normally.
    loop->set_mask(fd, Net::POLL_READ);
    p.put(1, "y");
    loop->run(true);
    EXPECT_EQ(rec->reads, 2);
}

TEST(Manager, EntryCreatedDuringIterationIsPolledNextIteration) {
    auto loop = std::make_shared<Net::Manager>();
    auto p = FdPair::pipe();
    auto q = FdPair::pipe();
    q.put(1, "already readable");
    auto late = std::make_shared<Recorder>();
    auto lfd = Net::NullFd::create(late, q.fd[0]);
    auto rec = std::make_shared<Recorder>();
    // The poll of this iteration is already over, so the new entry waits for the next one although
    // its pipe is readable.
    rec->on_read = [&](const std::shared_ptr<Net::Fd>&) { loop->set_mask(lfd, Net::POLL_READ); };
    loop->set_mask(Net::NullFd::create(rec, p.fd[0]), Net::POLL_READ);
    p.put(1, "x");
    loop->run(true);
    EXPECT_EQ(late->reads, 0);
    // The first handler did not re-arm, so the late entry is the one that ends this run.
    loop->run(true);
    EXPECT_EQ(late->reads, 1);
}

}  // namespace
