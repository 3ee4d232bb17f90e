// ScanDaemonPool: the scan daemons the network engine checks files on, the
// sessions open to them (reused from check to check) and the checks in
// progress. Servers start failed; a refresh, at most once every 10 seconds
// of the replaceable clock (Net::clock), probes the failed ones and makes
// the full ones (a daemon that refused a session with 401) usable again.
//
// Asynchronous checks run step by step: the caller registers the sessions'
// descriptors with its poll loop (register_fds) and calls process when one
// is ready; every finished check reaches the result callback. Connecting a
// session (with its greeting) blocks, and so does the whole of check_sync,
// each wait bounded by the exchange time-outs.
//
// One thread. Not copyable. Failures are thrown as QivEngineError.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "clients/network_config.h"
#include "clients/qiv_engine.h"
#include "clients/scan_daemon.h"
#include "net/qiv_poll.h"

// How a check of the pool ended.
enum class ScanDaemonEnd {
    kFinished,   // the daemon gave its verdict
    kCancelled,  // the caller cancelled it
    kFailed,     // the exchange broke off or the daemon's answer cannot be trusted
};

// Receives every check of the pool that ends: (path, file id, outcome, how).
// A check that did not finish carries a default outcome.
using ScanDaemonCallback = std::function<void(const std::string& path, int file_id,
                                              const CheckOutcome& outcome, ScanDaemonEnd end)>;

// One check in progress.
struct ScanDaemonRequest {
    std::string path;
    int file_id = 0;
    uint32_t options = 0;
    ScanDaemon::ScanDaemonSession* session = nullptr;
    std::unique_ptr<ScanDaemon::ScanRecord> record;
    uint64_t serial = 0;  // tells requests apart while callbacks change the list
};

class ScanDaemonPool {
public:
    // Throws QivEngineError 13 for an empty server list.
    ScanDaemonPool(const ScanDaemonServerList& servers, const ScanDaemonSettings& settings = {});
    ~ScanDaemonPool();
    ScanDaemonPool(const ScanDaemonPool&) = delete;
    ScanDaemonPool& operator=(const ScanDaemonPool&) = delete;

    void set_result_callback(ScanDaemonCallback callback) { callback_ = std::move(callback); }

    // Probes failed servers and frees full ones, unless the last refresh was
    // less than 10 seconds ago. Throws 16 when no probe session can be made.
    void refresh();
    // Starts a check; its end reaches the result callback from process or
    // cancel. Throws 15 "there are no free servers", 16 "get_session", or 11
    // when the check cannot be started (an empty file on a TCP connection
    // is one: there is nothing to ask).
    void check_async(const std::string& path, int file_id, uint32_t options);
    // Checks a file and waits for the verdict. Throws as check_async, and 11
    // when the exchange fails or a wait passes the larger exchange time-out.
    void check_sync(const std::string& path, CheckOutcome* result, uint32_t options);
    // Each session of a check in progress, for reading or for writing.
    void register_fds(QivPoll* poller) const;
    void fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) const;
    bool has_ready_fd(const fd_set* read_set, const fd_set* write_set) const;
    // Runs the step of every session that is ready now, without waiting, and
    // answers how many checks are still in progress. Throws 12 without a
    // result callback.
    int process();
    // Ends the check of `file_id` (the callback hears kCancelled) and closes
    // its session; false when no check of that id is in progress.
    bool cancel(int file_id);

    // In a forked child: forgets every session and check, which belong to
    // the parent, without a word on their connections (a "QUIT" would end
    // the parent's session). The callback hears nothing.
    void drop_inherited();

    // What the pool holds, for tests and diagnostics.
    std::size_t session_count() const { return sessions_.size(); }
    std::size_t server_sessions(std::size_t server) const { return servers_.at(server).open; }
    std::size_t request_count() const { return requests_.size(); }

private:
    struct Server {
        std::string address;
        int32_t priority = 0;
        std::size_t open = 0;
        bool full = true;
        bool failed = true;
        bool usable() const { return !full && !failed; }
    };
    struct PoolSession {
        std::unique_ptr<ScanDaemon::ScanDaemonSession> session;
        bool busy = false;
        std::size_t server = 0;
    };

    ScanDaemon::ScanDaemonSession* get_session();
    void release_session(ScanDaemon::ScanDaemonSession* session);
    void close_session(ScanDaemon::ScanDaemonSession* session);
    // Sends the scan command on a session of the pool; the answer of
    // scan_session_scan. A check that cannot start closes the session and
    // throws 11.
    ScanDaemon::ScanDaemonSession* start_scan(const std::string& path, uint32_t options,
                                              ScanDaemon::ScanRecord* record);
    // Ends a request whose exchange has no step left.
    void finish(std::list<ScanDaemonRequest>::iterator request);
    std::unique_ptr<ScanDaemon::ScanDaemonSession> new_session(unsigned flags) const;

    std::vector<Server> servers_;
    std::vector<PoolSession> sessions_;
    std::list<ScanDaemonRequest> requests_;
    ScanDaemonSettings settings_;
    ScanDaemonCallback callback_;
    bool refreshed_ = false;
    std::time_t last_refresh_ = 0;
    uint64_t next_serial_ = 1;
};

// The engine options a daemon understands (bits 0x1FF6); the rest is cleared.
uint32_t map_scan_options(uint32_t options);

// Cuts a name text of a scan record, each name followed by a line feed,
// into `list` (cleared first). A last name without a line feed counts too.
void split_name_lines(const std::string& text, std::vector<std::string>* list);

// The outcome a finished scan exchange gives.
void convert_scan_record(const ScanDaemon::ScanRecord& record, CheckOutcome* result);
