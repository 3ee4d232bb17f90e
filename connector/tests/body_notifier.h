// A notifier for the tests that keeps every notification with its body as
// text (strings as they are, numbers in decimal). Thread-safe. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vrconn.h"

namespace agenttest {

// One notification: kind ("task", "completion", "event", "props", "rtp"),
// the task id or event type, the state or percent, and the body as text.
struct Note {
    std::string kind;
    std::wstring what;
    long number = 0;
    std::map<std::wstring, std::wstring> body;
    std::vector<std::wstring> order;  // body entry names in order
    std::wstring at(const std::wstring& key) const {
        auto it = body.find(key);
        return it == body.end() ? L"<none>" : it->second;
    }
    bool has(const std::wstring& key) const { return body.count(key) != 0; }
};

// Every callback goes through add(), which alone writes notes_. Tests get copies taken under the
// same mutex, so they can inspect them while more notifications arrive.
class BodyNotifier : public VRSTD::VRBaseImpl<VRCONN::Notifier> {
public:
    bool QueryInterface(VRSTD::VRSTD_IID, void**) override { return false; }
    void NotifyTaskState(const wchar_t* id, VRCONN::TskState s, VRPAR::Params* body,
                         VRSTD::precise_time_t) override {
        add("task", id, s, body);
    }
    void NotifyTaskCompletion(const wchar_t* id, int p, VRSTD::precise_time_t) override {
        add("completion", id, p, nullptr);
    }
    void NotifyAppState(VRCONN::AppState s, VRPAR::Params* body, VRSTD::precise_time_t) override {
        add("app", L"", s, body);
    }
    void PublishEvent(const wchar_t* type, VRPAR::Params* body, VRSTD::precise_time_t) override {
        add("event", type, 0, body);
    }
    void NotifyAppPropertiesChanged(VRSTD::precise_time_t) override {
        add("props", L"", 0, nullptr);
    }
    void NotifyRtpState(VRCONN::AppRtpState s, int e) override {
        // State and error share one number: state 4 with error 0 gives 40, state 1 with error 0
        // gives 10.
        add("rtp", L"", s * 10 + e, nullptr);
    }

    std::vector<Note> notes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }
    // Here n counts from the notifier's creation, not from this call. After five seconds the notes
    // so far are returned even if fewer than n, so callers must check the size.
    std::vector<Note> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return notes_.size() >= n; });
        return notes_;
    }

protected:
    // Being protected, it stops tests from deleting the notifier directly or placing it on the
    // stack.
    ~BodyNotifier() override = default;

private:
    void add(const char* kind, const wchar_t* what, long number, VRPAR::Params* body) {
        // A null text becomes empty, because a std::wstring must not be built from a null pointer.
        Note n{kind, what ? what : L"", number, {}, {}};
        if (body) {
            for (const auto& [name, value] : body->Entries()) {
                n.order.push_back(name);
                const auto& d = value.data();
                // Values other than wide strings and longs are kept as "?", so has() still finds
                // their names.
                if (auto s = std::get_if<std::wstring>(&d))
                    n.body[name] = *s;
                else if (auto l = std::get_if<long>(&d))
                    n.body[name] = std::to_wstring(*l);
                else
                    n.body[name] = L"?";
            }
        }
        // The body is already text by now, so the lock covers just the append and the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(std::move(n));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Note> notes_;
};

}  // namespace agenttest
