/*
 * Runs timers and per-poll callbacks from linked lists; the front timer decides how long the loop
 * may wait. A pass refreshes the time, calls the iteration callbacks, fires due timers and then
 * merges what was registered meanwhile. While a pass runs, in_process_ sends additions to separate
 * pending lists and turns removals into a mark, so the iterators of the running loops stay valid.
 * Events itself only forwards to EventsImp.
 */
#include "net/events.h"

#include <algorithm>
#include <list>

#include "net/clock.h"
#include "net/error.h"

namespace Net {

namespace {

// The period is kept beside the expiry time for re-arming and for noticing a clock set back. The
// cancelled mark stands for a removal made during a pass; the entry itself is erased later.
struct TimerEntry {
    int event_id;
    std::time_t when;
    int sec;
    std::shared_ptr<Events::Callback> callback;
    Events::Arg arg;
    bool cancelled;
};

struct IterationEntry {
    int id;
    std::shared_ptr<Events::Callback1> callback;
    Events::Arg arg;
    bool cancelled;
};

}  // namespace

class EventsImp {
public:
    int add_event(std::shared_ptr<Events::Callback> cb, int sec, Events::Arg arg) {
        const int id = next_id_++;
        const std::time_t when = current_time + sec;
        if (closed_) throw Error(text::kAddEventAfterShutdown, 0);
        update_time();
        TimerEntry e{id, when, sec, std::move(cb), arg, false};
        if (in_process_) {
            // fire_timers may be walking events_ at this moment, so finish_pass does the placing.
            pending_events_.push_back(std::move(e));
        } else if (events_.empty() || when <= events_.front().when) {
            events_.push_front(std::move(e));
        } else {
            const std::time_t limit = current_time + sec;
            auto it = std::find_if(events_.begin(), events_.end(),
                                   [limit](const TimerEntry& t) { return t.when > limit; });
            events_.insert(it, std::move(e));
        }
        return id;
    }

    int add_callback(std::shared_ptr<Events::Callback1> cb, Events::Arg arg) {
        update_time();
        const int id = next_id_++;
        IterationEntry e{id, std::move(cb), arg, false};
        (in_process_ ? pending_callbacks_ : callbacks_).push_back(std::move(e));
        return id;
    }

    // With current_time 100, a front timer due at 105 gives 5 and one due at 98 gives 0, so an
    // overdue timer allows no wait. The time is not refreshed here.
    int next_timeout() const {
        if (events_.empty()) return -1;
        const std::time_t left = events_.front().when - current_time;
        return left < 0 ? 0 : static_cast<int>(left);
    }

    // Only sets the flag; armed timers stay listed until fire_timers cancels them in the next
    // pass.
    void shutdown() { closed_ = true; }

    // Searches both lists, because timers and iteration callbacks draw their ids from one counter.
    // During a pass an entry is marked, not erased: it may be the one whose callback is running,
    // and the loop still holds its iterator.
    void remove_event(int id) {
        for (auto it = events_.begin(); it != events_.end();) {
            if (it->event_id != id) {
                ++it;
            } else if (in_process_) {
                (it++)->cancelled = true;
            } else {
                it = events_.erase(it);
            }
        }
        for (auto it = callbacks_.begin(); it != callbacks_.end();) {
            if (it->id != id) {
                ++it;
            } else if (in_process_) {
                (it++)->cancelled = true;
            } else {
                it = callbacks_.erase(it);
            }
        }
        // Registrations made during a pass are withdrawn too, so that a removed
        // id never comes back to life when the pass merges its additions.
        pending_events_.remove_if([id](const TimerEntry& t) { return t.event_id == id; });
        pending_callbacks_.remove_if([id](const IterationEntry& c) { return c.id == id; });
    }

    void process_events(bool before) {
        update_time();
        in_process_ = true;
        try {
            call_iteration_callbacks(before);
            fire_timers();
        } catch (...) {
            // A throwing callback must not leave in_process_ set, or later additions would sit in
            // the pending lists until another pass ended.
            finish_pass();
            throw;
        }
        finish_pass();
    }

private:
    void call_iteration_callbacks(bool before) {
        for (auto it = callbacks_.begin(); it != callbacks_.end();) {
            if (it->cancelled) {
                ++it;
                continue;
            }
            // Hold the callback: it may remove itself while it runs.
            std::shared_ptr<Events::Callback1> cb = it->callback;
            const bool keep =
                before ? cb->before_poll(it->id, it->arg) : cb->after_poll(it->id, it->arg);
            // The iterator is still valid here, because a removal made inside the callback only
            // marks the entry.
            it = keep ? std::next(it) : callbacks_.erase(it);
        }
    }

    // With when 1000 and sec 10, the timer is due from 1000 on, and also at 989, which is below
    // 990. From 990 to 999 it waits.
    bool due(const TimerEntry& t) const {
        // The second test catches a clock set back by more than the period.
        return t.when <= current_time || current_time < t.when - t.sec;
    }

    // Cancels everything after a shutdown; otherwise calls the due timers and re-arms those that
    // return true. A timer with period 10 that was due at 100 but is reached at 137 is next due at
    // 147.
    void fire_timers() {
        if (events_.empty()) return;
        if (closed_) {
            while (!events_.empty()) {
                TimerEntry t = std::move(events_.front());
                // Unlinked before its handler runs, so if handle_cancel throws, the next pass goes
                // on with the remaining timers and does not cancel this one twice.
                events_.pop_front();
                if (!t.cancelled) t.callback->handle_cancel(t.event_id, t.arg);
            }
            return;
        }
        if (!due(events_.front())) return;
        for (auto it = events_.begin(); it != events_.end();) {
            if (!due(*it)) {
                it = it->cancelled ? events_.erase(it) : std::next(it);
                continue;
            }
            if (it->cancelled) {
                it = events_.erase(it);
                continue;
            }
            std::shared_ptr<Events::Callback> cb = it->callback;
            const bool keep = cb->handle_event(it->event_id, it->arg);
            // A callback may remove its own timer and still return true; the removal wins.
            if (!keep || it->cancelled) {
                it = events_.erase(it);
                continue;
            }
            // Re-armed from now, so a late timer does not fire again to catch up.
            it->when = current_time + it->sec;
            ++it;
        }
        // Re-arming changed expiry times in place, so the order is restored here. The list sort is
        // stable: timers with equal times keep their relative order.
        events_.sort([](const TimerEntry& a, const TimerEntry& b) { return a.when < b.when; });
    }

    // Ends a pass, also one abandoned by an exception: registrations made
    // during it take effect now, whether or not a timer fired.
    void finish_pass() {
        in_process_ = false;
        events_.remove_if([](const TimerEntry& t) { return t.cancelled; });
        callbacks_.remove_if([](const IterationEntry& c) { return c.cancelled; });
        for (TimerEntry& p : pending_events_) {
            if (p.cancelled) continue;
            // Goes in before the first later timer: one due at 20 joins 10, 20, 30 behind the
            // existing 20.
            auto it = std::find_if(events_.begin(), events_.end(),
                                   [&p](const TimerEntry& t) { return t.when > p.when; });
            events_.insert(it, std::move(p));
        }
        pending_events_.clear();
        for (IterationEntry& c : pending_callbacks_) {
            c.cancelled = false;
            callbacks_.push_back(std::move(c));
        }
        pending_callbacks_.clear();
    }

    std::list<TimerEntry> events_;
    std::list<TimerEntry> pending_events_;
    std::list<IterationEntry> callbacks_;
    std::list<IterationEntry> pending_callbacks_;
    int next_id_ = 0;
    bool in_process_ = false;
    bool closed_ = false;
};

Events::Events() : imp_(std::make_shared<EventsImp>()) {}
Events::~Events() = default;

int Events::AddEvent(std::shared_ptr<Callback> cb, int sec, Arg arg) {
    return imp_->add_event(std::move(cb), sec, arg);
}
int Events::AddCallback(std::shared_ptr<Callback1> cb, Arg arg) {
    return imp_->add_callback(std::move(cb), arg);
}
int Events::NextTimeout() {
    return imp_->next_timeout();
}
void Events::Shutdown() {
    imp_->shutdown();
}
void Events::RemoveEvent(int id) {
    imp_->remove_event(id);
}
void Events::ProcessEvents(bool before) {
    imp_->process_events(before);
}

}  // namespace Net
