/*
 * Runs a poll loop that turns descriptor readiness and expired time limits into handler calls.
 * Manager locks the weak references it is given and forwards to ManagerImp, which keeps the
 * watched entries in two lists. Each pass of run fills pollset_ from the lists, waits no longer
 * than the nearest limit or timer, then dispatches by the slot each entry was given. Handlers may
 * change interest in mid-pass, so main-list entries are only marked or queued as doomed during
 * dispatch and are erased after the walk, which keeps the list iterators valid.
 */
#include "net/manager.h"

#include <poll.h>

#include <cerrno>
#include <list>
#include <map>

#include "net/clock.h"
#include "net/error.h"

namespace Net {

namespace {

// poll reports a finished connect as writability, so connect interest shares the write side's
// events, time-out and handler.
constexpr int kWriteBits = POLL_WRITE | POLL_CONNECT;
// Returned events that count as ready for each side; error, hang-up and an
// invalid number wake both.
constexpr short kWriteReady = POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLWRNORM;
constexpr short kReadReady = POLLIN | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM;
constexpr std::size_t kPollSetStep = 100;
// Number of main-list entries walked between two extra polls of the listening list.
constexpr int kRepollEvery = 100;

// Requested poll events, bit by bit, so that every mask set_mask can build
// (connect and write interest together, for instance) waits for what it
// asks for. Reading asks for both spellings: a wake-up is passed on to a
// waiting poll only when its key names an event asked for, and some files
// wake with POLLIN alone (an epoll instance does).
short poll_events(int mask) {
    short ev = 0;
    if (mask & POLL_READ) ev |= POLLIN | POLLRDNORM;
    if (mask & kWriteBits) ev |= POLLWRNORM;
    return ev;
}

// One watched descriptor. slot is its index in pollset_ for the current pass, or -1 when it was
// not polled. A time-out of 0 or less means no limit. The shared reference keeps the object alive
// while it is listed, so the raw pointer used as key in index_ stays valid.
struct Entry {
    std::shared_ptr<Fd> fd;
    int mask = 0;
    int slot = -1;
    bool removed = false;
    bool persistent = false;
    int read_timeout = -1;
    std::time_t read_start = 0;
    int write_timeout = -1;
    std::time_t write_start = 0;
};

// The number is read afresh on each call, because a handler may close the descriptor without
// calling remove.
bool live(Entry& e) {
    return !e.removed && e.mask != 0 && e.fd->fd() >= 0;
}

}  // namespace

class ManagerImp {
public:
    ManagerImp() : events_(std::make_shared<Events>()) {}

    void add(const std::shared_ptr<Fd>& fd) {
        // A second add of the same object keeps the first entry, so one descriptor is not polled
        // twice from this list.
        for (Entry& e : listening_) {
            if (e.fd == fd) return;
        }
        const std::time_t now = clock().now();
        Entry e;
        e.fd = fd;
        e.mask = POLL_READ;
        // dispatch_ready leaves read interest set on a persistent entry, and with read_timeout
        // still at -1 the entry adds no limit to the wait.
        e.persistent = true;
        e.read_start = e.write_start = now;
        listening_.push_front(std::move(e));
    }

    void set_mask(const std::shared_ptr<Fd>& fd, int mask) {
        if (mask == 0 || (mask & ~POLL_ALL_BITS) != 0) throw Error(text::kInvalidMask, 0);
        if (fd->fd() < 0) throw Error(text::kInvalidFd, 0);
        const std::time_t now = clock().now();
        Entry* e;
        auto found = index_.find(fd.get());
        if (found != index_.end()) {
            // An entry marked by remove earlier in the pass is revived instead of doubled. Its
            // mask was set to 0 then, so only the bits asked for now count.
            e = &*found->second;
            e->mask |= mask;
            e->removed = false;
        } else {
            Entry fresh;
            fresh.fd = fd;
            fresh.mask = mask;
            fresh.read_start = fresh.write_start = now;
            // The new entry has slot -1, so a dispatch walk that reaches it at the tail finds no
            // events for it before the next poll.
            main_.push_back(std::move(fresh));
            index_.emplace(fd.get(), std::prev(main_.end()));
            e = &main_.back();
        }
        if (e->mask & POLL_READ) {
            e->read_timeout = fd->read_timeout();
            e->read_start = now;
        }
        if (e->mask & kWriteBits) {
            e->write_timeout = fd->write_timeout();
            e->write_start = now;
        }
    }

    // Marks the entry instead of erasing it, since the caller may be a handler running inside the
    // walk over main_. A closed descriptor needs no mark: live rejects its negative number and
    // dispatch_main drops the entry.
    void remove(const std::shared_ptr<Fd>& fd) {
        if (fd->fd() < 0) return;
        auto found = index_.find(fd.get());
        if (found == index_.end()) return;
        found->second->mask = 0;
        found->second->removed = true;
    }

    void run(bool once) {
        // Left behind when an exception abandoned an earlier run.
        erase_doomed();
        for (;;) {
            if (stopped_) return;
            timeout_ = -1;
            used_ = 0;
            ready_count_ = 0;
            timeouts_pending_ = false;
            // Tested before the wait: with no handler busy, a poll without a limit might never
            // wake up to notice the shutdown.
            if (shutting_down_ && !is_busy()) return;
            // Runs before the set is built, so interest registered from inside this call is
            // already part of this pass's poll.
            events_->ProcessEvents(true);
            for (Entry& e : listening_) {
                if (shutting_down_) {
                    // A slot kept from an earlier pass would make the dispatch below read the
                    // events of some other entry.
                    e.slot = -1;
                } else {
                    add_to_set(e);
                }
            }
            // add_timeout measures against current_time, so it must be fresh before the main list
            // is added.
            update_time();
            for (Entry& e : main_) add_to_set(e);
            // -1 stands for no limit on either side, and otherwise the smaller value wins: 20 from
            // the entries and 5 from the timers give 5, while -1 and 5 also give 5.
            const int next = events_->NextTimeout();
            if (timeout_ == -1) {
                timeout_ = next;
            } else if (next != -1 && next < timeout_) {
                timeout_ = next;
            }

            const int wait_ms = timeout_ < 0 ? -1 : clock().poll_wait_ms(timeout_);
            const int result = ::poll(pollset_.data(), used_, wait_ms);
            // Saved at once, because the clock calls that follow may change errno.
            const int err = errno;
            if (result == 0 && timeout_ >= 0) clock().poll_timed_out(timeout_);
            update_time();
            ready_count_ = result;

            if (result == 0) {
                // No events were returned, so this walk only serves expired limits. It is skipped
                // when no polled entry has one.
                if (timeouts_pending_) {
                    dispatch_main(false);
                    erase_doomed();
                }
                events_->ProcessEvents(false);
                if (once) return;
                continue;
            }
            if (stopped_) return;
            if (result < 0) {
                // A signal merely cut the wait short. There are no events to dispatch, so the next
                // pass rebuilds the set and works out the remaining wait again.
                if (err != EINTR) throw Error(sys_text(err), err);
                events_->ProcessEvents(false);
                if (shutting_down_ && !is_busy()) return;
                continue;
            }
            dispatched_ = false;
            // The result is ignored here, so accepting a connection does not by itself end a run
            // with `once`.
            for (Entry& e : listening_) {
                if (e.slot >= 0) dispatch_ready(e, pollset_[e.slot].revents);
            }
            dispatch_main(true);
            events_->ProcessEvents(false);
            erase_doomed();
            if (dispatched_ && once) return;
        }
    }

    void stop() { stopped_ = true; }

    void shutdown() {
        // Handlers may register new entries from handle_shutdown; those are not
        // told again.
        std::size_t n = main_.size();
        for (auto it = main_.begin(); n > 0 && it != main_.end(); ++it, --n) {
            if (!live(*it)) continue;
            std::shared_ptr<Fd> fd = it->fd;
            if (std::shared_ptr<IHandler> h = fd->handler()) h->handle_shutdown(fd);
        }
        events_->Shutdown();
        // Set after the handlers were told, so an exception from one of them leaves the loop in
        // normal operation.
        shutting_down_ = true;
    }

    // Stops at the first busy handler. Dead entries and descriptors without a handler count as
    // idle.
    bool is_busy() {
        for (Entry& e : main_) {
            if (!live(e)) continue;
            std::shared_ptr<Fd> fd = e.fd;
            std::shared_ptr<IHandler> h = fd->handler();
            if (h && h->is_busy(fd)) return true;
        }
        return false;
    }

    std::shared_ptr<Events> events() { return events_; }

private:
    // Gives the entry the next free slot, or -1 when it has nothing to wait for. pollset_ is
    // reused between passes and only grows, with used_ counting the filled part: when 100 slots
    // are full, the next entry extends it to 200.
    void add_to_set(Entry& e) {
        const int number = e.removed ? -1 : e.fd->fd();
        if (e.removed || number < 0 || e.mask == 0) {
            e.slot = -1;
            return;
        }
        if (used_ == pollset_.size()) pollset_.resize(pollset_.size() + kPollSetStep);
        pollset_[used_] = pollfd{number, poll_events(e.mask), 0};
        e.slot = static_cast<int>(used_++);
        if (e.mask & kWriteBits) add_timeout(e.write_timeout, e.write_start);
        if (e.mask & POLL_READ) add_timeout(e.read_timeout, e.read_start);
    }

    // Lowers timeout_ to what is left of this limit. With limit 30, start 1000 and current_time
    // 1012, 18 is left, which replaces a timeout_ of 25. An overdue limit gives 0, so poll returns
    // without waiting.
    void add_timeout(int limit, std::time_t start) {
        if (limit <= 0) return;
        std::time_t left = limit - (current_time - start);
        if (left < 0) left = 0;
        if (timeout_ == -1 || left < timeout_) timeout_ = static_cast<int>(left);
        timeouts_pending_ = true;
    }

    void dispatch_main(bool with_repoll) {
        int visited = 0;
        int served = 0;
        for (auto it = main_.begin(); it != main_.end(); ++it) {
            if (with_repoll && ++visited == kRepollEvery) {
                visited = 0;
                repoll_listening();
            }
            Entry& e = *it;
            // Limits come first. A side that is both overdue and ready gets its time-out handler,
            // and the cleared bit then keeps dispatch_ready from serving it unless that handler
            // armed it again.
            if (timeouts_pending_) handle_timeout(e);
            bool ran = false;
            if (e.slot >= 0) ran = dispatch_ready(e, pollset_[e.slot].revents);
            // One-shot interest that no handler renewed leaves the entry empty, and this is where
            // it is dropped.
            if (e.removed || e.mask == 0 || e.fd->fd() < 0) remove_empty(e);
            if (ran) {
                dispatched_ = true;
                // Without limits the walk can end once as many entries were served as poll
                // reported. With limits pending it must go on, since an overdue entry may stand
                // anywhere in the list.
                if (!timeouts_pending_ && ++served >= ready_count_) break;
            }
        }
    }

    // Calls the handlers of one entry for what its returned events show;
    // returns whether a read or write handler ran.
    bool dispatch_ready(Entry& e, short revents) {
        if (!live(e)) return false;
        bool ran = false;
        std::shared_ptr<Fd> fd = e.fd;
        if ((revents & kWriteReady) && (e.mask & kWriteBits)) {
            if (e.write_timeout != -1) e.write_start = current_time;
            // Write and connect interest are one shot together.
            e.mask &= ~kWriteBits;
            // The interest was cleared before the call, so a set_mask made by the handler
            // survives. The local reference keeps the handler alive until it returns.
            if (std::shared_ptr<IHandler> h = fd->handler()) h->handle_write(fd);
            ran = true;
        }
        // live is asked again because the write handler may have removed or closed the descriptor.
        // An error or hang-up event can thus reach both handlers in one pass.
        if (live(e) && (revents & kReadReady) && (e.mask & POLL_READ)) {
            if (e.read_timeout != -1) e.read_start = current_time;
            if (!e.persistent) e.mask &= ~POLL_READ;
            if (std::shared_ptr<IHandler> h = fd->handler()) h->handle_read(fd);
            ran = true;
        }
        return ran;
    }

    // A limit of 30 started at 1000 expires at 1030 exactly. Only the expired side loses its
    // interest, so a read may go on waiting after its write has timed out.
    void handle_timeout(Entry& e) {
        if (!live(e)) return;
        std::shared_ptr<Fd> fd = e.fd;
        if ((e.mask & kWriteBits) && e.write_timeout > 0 &&
            current_time - e.write_start >= e.write_timeout) {
            e.mask &= ~kWriteBits;
            if (std::shared_ptr<IHandler> h = fd->handler()) h->handle_write_timeout(fd);
        }
        if (!e.removed && fd->fd() >= 0 && (e.mask & POLL_READ) && e.read_timeout > 0 &&
            current_time - e.read_start >= e.read_timeout) {
            e.mask &= ~POLL_READ;
            if (std::shared_ptr<IHandler> h = fd->handler()) h->handle_read_timeout(fd);
        }
    }

    // Taking the entry out of index_ right away makes a later set_mask in the same pass create a
    // new entry instead of reviving one about to be erased. The address check ensures that the
    // index really names this entry.
    void remove_empty(Entry& e) {
        auto found = index_.find(e.fd.get());
        if (found == index_.end() || &*found->second != &e) throw Error(text::kWrongDescriptor, 0);
        doomed_.push_back(found->second);
        index_.erase(found);
    }

    void erase_doomed() {
        // Erasing from a std::list invalidates only the erased iterator, so the others stored here
        // stay usable.
        for (auto it : doomed_) main_.erase(it);
        doomed_.clear();
    }

    // Keeps new connections from waiting behind a long main list.
    void repoll_listening() {
        // Uses its own arrays, because the walk that called it still reads pollset_ through the
        // slots. The entry pointers stay valid when a handler adds a listener, as list nodes do
        // not move.
        relisten_.clear();
        relisten_owners_.clear();
        for (Entry& e : listening_) {
            const int number = e.fd->fd();
            if (e.removed || number < 0 || e.mask == 0) continue;
            relisten_.push_back(pollfd{number, poll_events(e.mask), 0});
            relisten_owners_.push_back(&e);
        }
        if (relisten_.empty()) return;
        // A wait of 0 only collects what is ready now.
        if (::poll(relisten_.data(), relisten_.size(), 0) <= 0) return;
        for (std::size_t i = 0; i < relisten_owners_.size(); ++i) {
            dispatch_ready(*relisten_owners_[i], relisten_[i].revents);
        }
    }

    std::list<Entry> listening_;
    std::list<Entry> main_;
    // Finds main-list entries only; add searches the listening list directly.
    std::map<Fd*, std::list<Entry>::iterator> index_;
    std::vector<std::list<Entry>::iterator> doomed_;
    std::vector<pollfd> pollset_;
    std::size_t used_ = 0;
    std::vector<pollfd> relisten_;
    std::vector<Entry*> relisten_owners_;
    bool stopped_ = false;
    bool shutting_down_ = false;
    int ready_count_ = 0;
    bool dispatched_ = false;
    bool timeouts_pending_ = false;
    int timeout_ = -1;
    std::shared_ptr<Events> events_;
};

Manager::Manager() : imp_(std::make_shared<ManagerImp>()) {}

Manager::Manager(std::shared_ptr<Fd> listening) : Manager() {
    if (listening) imp_->add(listening);
}

Manager::Manager(const std::vector<std::shared_ptr<Fd>>& listening) : Manager() {
    for (const auto& fd : listening) {
        if (fd) imp_->add(fd);
    }
}

Manager::~Manager() = default;

// An expired reference names no descriptor; there is nothing to register.
void Manager::add(std::weak_ptr<Fd> fd) {
    if (auto p = fd.lock()) imp_->add(p);
}

void Manager::set_mask(std::weak_ptr<Fd> fd, int mask) {
    if (auto p = fd.lock()) imp_->set_mask(p, mask);
}

void Manager::remove(std::weak_ptr<Fd> fd) {
    if (auto p = fd.lock()) imp_->remove(p);
}

void Manager::run(bool once) {
    // Handlers may drop the owner's last reference to the loop.
    std::shared_ptr<ManagerImp> keep = imp_;
    keep->run(once);
}

void Manager::stop() {
    imp_->stop();
}
void Manager::shutdown() {
    imp_->shutdown();
}
bool Manager::is_busy() const {
    return imp_->is_busy();
}
// Handed out as a weak reference, so holding it does not keep the timer queue alive after the loop
// is gone.
std::weak_ptr<Events> Manager::events() {
    return imp_->events();
}

}  // namespace Net
