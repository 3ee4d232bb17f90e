// MWProxy: the connector's one link to the broker. It owns a UNIX stream
// connection to the broker's socket and one event thread that does all
// reading and writing on it, dispatches the broker's events to the
// subscribed handlers and reconnects (once a second) after a broken
// connection. The agent's threads send a request with call() and wait for
// its answer; the records tie broker task numbers to the administration
// system's tasks.
//
// Thread-safety: every public operation may be called from any thread;
// call() admits one caller at a time for the whole exchange and fails at
// once on the event thread itself. The process-wide proxy is get(); it is
// shared, so stop() never frees a proxy another thread still uses (that
// proxy then refuses calls with "Not connected").
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "vrconn.h"

// Adds O_NONBLOCK; throws std::runtime_error "Failed to get socket flags" or
// "Failed to set nonblock mode on socket".
void set_non_block(int fd);
// " POLLIN POLLOUT ..." for trace lines.
std::string POLLSTR(int flags);

class MWProxy : public ipc::HelperAction {
public:
    class EventHandler {
    public:
        virtual ~EventHandler() = default;
        virtual void handle_event(const ipc::Response& event) = 0;
    };
    template <void (*Function)(const ipc::Response&)>
    class FuncEHandler : public EventHandler {
    public:
        void handle_event(const ipc::Response& event) override { Function(event); }
    };
    // Runs first, then second.
    class ComposedHandler : public EventHandler {
    public:
        ComposedHandler(std::shared_ptr<EventHandler> first, std::shared_ptr<EventHandler> second)
            : first_(std::move(first)), second_(std::move(second)) {}
        void handle_event(const ipc::Response& event) override;

    private:
        std::shared_ptr<EventHandler> first_, second_;
    };

    // One administration-system task as the connector sees it.
    struct ODSInfo {
        std::wstring display_name;
        std::wstring task_id;
        std::wstring current_file;
        std::wstring event_id;
        bool full_scan = false;
        // event id := task id followed by the current time (seconds since
        // 1970, decimal) and, for a second detection within that second of
        // this record, "_" and a sequence number (1, 2, ...); returns it.
        std::wstring generate_new_ev_uuid();
        long long ev_second = 0;
        int ev_seq = 0;
        // The run was stopped on the agent's request (reported as stopped,
        // not completed, when it ends).
        bool stop_requested = false;
    };

    // Fills the handler table of a new proxy (before its thread starts).
    using Subscriber = std::function<void(MWProxy&)>;

    // The process-wide proxy; builds and connects one when there is none.
    // Throws std::runtime_error (configuration errors, "Middleware address
    // not found in config", "Failed to open UNIX-socket to <address>",
    // "Failed to do 'connect' to <address>" (also for an address over 107
    // bytes), "Failed to create socketpair", "Failed to create separate
    // thread to catch events"); then nothing is kept.
    static std::shared_ptr<MWProxy> get();
    // Stops the process-wide proxy, if there is one, and forgets it; never
    // builds one. Returns once its event thread has ended (unless called on
    // that thread).
    static void stop();
    // A proxy of its own with the given subscriptions (not the process-wide
    // one), connected and running; errors as get().
    static std::shared_ptr<MWProxy> create(const Subscriber& subscribe);
    // The connector's subscriptions.
    static void standard_subscriptions(MWProxy& proxy);

    ~MWProxy() override;
    MWProxy(const MWProxy&) = delete;
    MWProxy& operator=(const MWProxy&) = delete;

    // Sends request and returns the broker's answer to it. Throws
    // std::runtime_error "Not connected" at once while the link is down or
    // stopped, "Connection to middleware lost" when it breaks (or the proxy
    // stops) while waiting, "Timed out waiting for middleware" after
    // MiddlewareTimeout seconds (waiting for another caller included), and
    // "MWProxy::call on the event thread" on the event thread.
    ipc::Response call(const ipc::Response& request);
    // As call(request); when the answer comes, onAnswer runs with it on the
    // event thread before any later message of the broker is handled, so
    // what it reports keeps its place among the broker's events. It is not
    // run when the exchange fails, and may still run when the caller has
    // given up waiting a moment before: it must hold what it uses (no
    // references to the caller's locals).
    ipc::Response call(const ipc::Response& request,
                       std::function<void(const ipc::Response&)> onAnswer);
    // Event thread only: queues request; its answer is dropped. Dropped
    // while not connected.
    void async_call_(const ipc::Response& request);
    // Ends the event thread (idempotent); calls fail afterwards.
    void shutdown();

    // Keeps a counted reference (null clears); a replaced notifier is
    // released once no handler holds it any more.
    void set_notifier(VRCONN::Notifier* notifier);
    // A counted copy of the current notifier (may be null): hold it for as
    // long as it is used.
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier() const;

    // Subscribes a new H (handlers of one name run in registration order).
    // Only while the handler table is filled (Subscriber).
    template <class H>
    void register_evhandler(const std::string& name) {
        register_handler(name, std::make_shared<H>());
    }
    void register_handler(const std::string& name, std::shared_ptr<EventHandler> handler);

    bool connected() const { return connected_; }
    int timeout_seconds() const { return timeout_s_; }

    void add_ccid(int odsId, const ODSInfo& info);
    ODSInfo get_ods(int odsId) const;  // throws "can't find such id <odsId>"
    void del_ccid(int odsId);
    void sched_names_put(int scheduleId, const ODSInfo& info);
    ODSInfo sched_names_get(int scheduleId) const;  // throws "can't find such id in scheduled map"
    void upd_info_set_ccid(const std::wstring& taskId);
    ODSInfo upd_info() const;
    // Changes the ODS map entry of odsId in place under the map lock (so
    // fields changed by other threads meanwhile are kept) and returns a copy
    // of the result; a missing entry throws as get_ods.
    ODSInfo update_ods(int odsId, const std::function<void(ODSInfo&)>& change);
    // ODS map entry of odsId: inserted, or, for a known run, only its
    // display name, task id and full-scan flag changed (the run's current
    // file and event id are kept).
    void merge_ods(int odsId, const ODSInfo& info);
    // The same for the updater record.
    ODSInfo update_upd_info(const std::function<void(ODSInfo&)>& change);

    // The proxy whose event handler runs on this thread (null elsewhere).
    static MWProxy* current();

    void execute(ipc::Response message) override;

private:
    MWProxy();
    void start(const std::shared_ptr<MWProxy>& self);
    void read_config();
    static int connect_to(const std::string& address);
    void run();
    void iteration();
    void execute_event(const ipc::Response& event);
    void incoming_data();
    void outgoing_data();
    void request_proceed_begin();
    void do_reconnect();
    void on_connected(int fd);
    void drop_connection();
    void notify_my_thread();
    void drain_wakeups();
    void queue_frame(const ipc::Response& request, std::uint64_t id);
    void fail_waiting(const std::string& why);

    // Subscriptions: written while the table is filled, then read by the
    // event thread only.
    std::map<std::string, std::shared_ptr<EventHandler>> handlers_;

    mutable std::mutex notifier_mtx_;
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier_;

    std::string address_;
    std::atomic<int> timeout_s_{60};
    int socket_ = -1;
    int wake_[2] = {-1, -1};
    pollfd poll_[2] = {};
    std::atomic<bool> running_{true};
    std::atomic<bool> connected_{false};
    ipc::Helper reader_{this};
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};

    // The exchange between the caller and the event thread; busy_ admits
    // one caller at a time for a whole exchange.
    std::mutex state_mtx_;
    std::condition_variable answer_cv_;
    std::condition_variable turn_cv_;
    bool busy_ = false;
    std::uint64_t next_id_ = 0;
    std::uint64_t slot_id_ = 0;  // a request waiting to be framed (0: none)
    ipc::Response slot_;
    std::uint64_t waiting_id_ = 0;  // the request whose caller waits (0: none)
    std::function<void(const ipc::Response&)> on_answer_;  // of waiting_id_
    bool done_ = false;
    std::string failure_;  // empty: answer_ holds the answer
    ipc::Response answer_;

    // Event thread only: framed output of this connection, and the ids of
    // the requests sent on it in sending order (0: answer dropped).
    std::deque<std::string> output_;
    std::size_t output_offset_ = 0;
    std::deque<std::uint64_t> sent_;

    mutable std::mutex map_mtx_;
    std::map<int, ODSInfo> sched_map_;
    std::map<int, ODSInfo> ods_map_;
    ODSInfo upd_info_;

    static std::mutex GLOB_RSP_MTX_;
    static std::shared_ptr<MWProxy> instance_;
};
