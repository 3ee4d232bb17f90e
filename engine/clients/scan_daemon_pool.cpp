/*
 * Spreads file checks over several scanning daemons and keeps their connections for reuse.
 * get_session hands out an idle session or connects to a usable server, and start_scan begins a
 * scan on it. check_sync polls that one session to its end, while check_async queues a request
 * that process advances one step at a time and finish reports through the callback. Sessions
 * belong to sessions_ and requests hold plain pointers to them, so a request must leave the list
 * before its session is closed. A session goes back to idle only after a clean exchange; otherwise
 * its connection is closed.
 */
#include "clients/scan_daemon_pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "net/clock.h"
#include "services/engine_error.h"

using namespace ScanDaemon;

namespace {

// Shortest time between two probes of failed servers; a server marked full also waits this long
// for another chance.
constexpr int kRefreshSeconds = 10;
// Option bits every scan of the pool adds for the daemon.
constexpr uint32_t kPoolScanOptions = 0x3FE000;

void fail_check() {
    throw QivEngineError(11);
}

}  // namespace

// Keeps bits 1, 2 and 4 to 12: 0x400007 becomes 0x6. Dropping kOptionCountOnly matters, because
// convert_scan_record needs the names and not just the counts.
uint32_t map_scan_options(uint32_t options) {
    return options & 0x1FF6;
}

// "a\nb\n" gives "a" and "b". Empty lines are kept as empty names, and a last piece without a line
// feed is added too.
void split_name_lines(const std::string& text, std::vector<std::string>* list) {
    list->clear();
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start))
        list->push_back(text.substr(start, end - start));
    if (start < text.size()) list->push_back(text.substr(start));
}

void convert_scan_record(const ScanRecord& record, CheckOutcome* result) {
    // Indexed by verdict. The two numberings part at 4: verdict 3 stays 3, verdict 4 becomes 5 and
    // verdict 9 becomes 10. scan_reply_parser sets verdicts from 0 to 9, all inside the table.
    static constexpr uint32_t kResultCodes[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 4};
    result->event_flag = 0;
    result->result_code =
        record.verdict < std::size(kResultCodes) ? kResultCodes[record.verdict] : 0;
    // The record keeps the names of the lines 322, 323, 327 and 328 in that order.
    split_name_lines(record.names[0], &result->detected);
    split_name_lines(record.names[1], &result->cured);
    split_name_lines(record.names[2], &result->warning);
    split_name_lines(record.names[3], &result->suspicious);
}

ScanDaemonPool::ScanDaemonPool(const ScanDaemonServerList& servers,
                               const ScanDaemonSettings& settings)
    : settings_(settings) {
    if (servers.empty()) throw QivEngineError(13);
    for (const ScanDaemonServer& server : servers)
        servers_.push_back(Server{server.address, server.priority});
}

// Requests go first because they point into the sessions. Checks still running are dropped without
// a callback.
ScanDaemonPool::~ScanDaemonPool() {
    requests_.clear();
    for (PoolSession& entry : sessions_) scan_session_hang_up(entry.session.get());
}

std::unique_ptr<ScanDaemonSession> ScanDaemonPool::new_session(unsigned flags) const {
    std::unique_ptr<ScanDaemonSession> session(
        scan_session_new(settings_.buffer_size, static_cast<int>(settings_.first_timeout),
                         static_cast<int>(settings_.second_timeout), flags));
    if (session != nullptr) session->returned_cap = settings_.returned_file_cap;
    return session;
}

// For a child process after a fork. No QUIT is sent, because it would travel over the connection
// the parent still uses.
void ScanDaemonPool::drop_inherited() {
    requests_.clear();
    sessions_.clear();  // closes each socket; the parent's copy stays open
    for (Server& server : servers_) server.open = 0;
}

void ScanDaemonPool::refresh() {
    const std::time_t now = Net::clock().now();
    // A clock set back counts as time passed: failed servers are not left
    // unprobed until it catches up.
    if (refreshed_ && now >= last_refresh_ && now - last_refresh_ < kRefreshSeconds) return;
    // A probe without the asynchronous flag serves all failed servers in turn, since a new connect
    // closes the earlier socket. Each probe may block the caller for up to the connect and
    // greeting timeouts.
    std::unique_ptr<ScanDaemonSession> probe = new_session(0);
    if (probe == nullptr) throw QivEngineError(16);
    refreshed_ = true;
    last_refresh_ = now;
    const int timeout = static_cast<int>(settings_.connect_timeout);
    for (Server& server : servers_) {
        if (!server.failed) continue;
        if (scan_session_connect(server.address.c_str(), timeout, probe.get()) != 0) continue;
        server.failed = false;
        server.full = false;
        scan_session_hang_up(probe.get());
    }
    // Full is a passing state, so it is forgotten without a probe; the next 401 greeting sets it
    // again.
    for (Server& server : servers_)
        if (server.full && !server.failed) server.full = false;
}

// Prefers any idle session to a new connection. The returned session is marked busy, and the
// caller must give it to release_session or close_session.
ScanDaemonSession* ScanDaemonPool::get_session() {
    refresh();
    for (PoolSession& entry : sessions_) {
        if (entry.busy) continue;
        entry.busy = true;
        return entry.session.get();
    }
    std::unique_ptr<ScanDaemonSession> session = new_session(kFlagAsync);
    if (session == nullptr) throw QivEngineError(16, "get_session");
    for (;;) {
        // The list size stands for "no choice yet", which must be tested before servers_[choice]
        // is read.
        std::size_t choice = servers_.size();
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            const Server& server = servers_[i];
            if (!server.usable()) continue;
            if (choice == servers_.size() || server.open < servers_[choice].open ||
                server.priority > servers_[choice].priority)
                choice = i;
        }
        // The loop ends with a connection or here, so it relies on usable() turning down servers
        // marked full or failed below.
        if (choice == servers_.size()) throw QivEngineError(15, "there are no free servers");
        Server& server = servers_[choice];
        const uint32_t status = scan_session_connect(
            server.address.c_str(), static_cast<int>(settings_.connect_timeout), session.get());
        // A 401 greeting marks the server full, which refresh clears by time alone. Other failures
        // mark it failed, and then a probe must succeed first.
        if (status == kGreeting401) {
            server.full = true;
            continue;
        }
        if (status != 0) {
            server.failed = true;
            continue;
        }
        ++server.open;
        // Moving the owner into the list does not move the session, so pointers to it stay valid.
        // The stored index requires that servers_ keeps its order.
        sessions_.push_back(PoolSession{std::move(session), true, choice});
        return sessions_.back().session.get();
    }
}

void ScanDaemonPool::release_session(ScanDaemonSession* session) {
    for (PoolSession& entry : sessions_)
        if (entry.session.get() == session) entry.busy = false;
}

// Must run once for a session that cannot be reused, so that the server's open count stays right.
// Erasing destroys the session, so the hang-up comes first. An unknown pointer is ignored.
void ScanDaemonPool::close_session(ScanDaemonSession* session) {
    auto found = std::find_if(sessions_.begin(), sessions_.end(), [session](const PoolSession& e) {
        return e.session.get() == session;
    });
    if (found == sessions_.end()) return;
    --servers_[found->server].open;
    scan_session_hang_up(session);
    sessions_.erase(found);
}

// Pool sessions are asynchronous, so a scan under way answers kInProgress before a byte is sent.
// With any other answer there is no exchange to step, and the check fails with an exception.
ScanDaemonSession* ScanDaemonPool::start_scan(const std::string& path, uint32_t options,
                                              ScanRecord* record) {
    ScanDaemonSession* session = get_session();
    const uint32_t status = scan_session_scan(session, path.c_str(), record,
                                              map_scan_options(options) | kPoolScanOptions);
    if (status != kInProgress) {
        close_session(session);
        fail_check();
    }
    return session;
}

void ScanDaemonPool::check_async(const std::string& path, int file_id, uint32_t options) {
    // Held by pointer because the session writes to the record during the scan: its address stays
    // the same when the request is moved.
    auto record = std::make_unique<ScanRecord>();
    ScanDaemonSession* session = start_scan(path, options, record.get());
    requests_.push_back(
        ScanDaemonRequest{path, file_id, options, session, std::move(record), next_serial_++});
}

void ScanDaemonPool::check_sync(const std::string& path, CheckOutcome* result, uint32_t options) {
    // The session points at this local record, so each way out below finishes the exchange or
    // closes the session first.
    ScanRecord record;
    ScanDaemonSession* session = start_scan(path, options, &record);
    const int wait_seconds =
        static_cast<int>(std::max(settings_.first_timeout, settings_.second_timeout));
    while (session->step != nullptr) {
        const short events = scan_session_wants_write(session) ? POLLOUT : POLLIN;
        pollfd watched{session->fd, events, 0};
        // The limit applies to each wait, so a long scan may go on as long as the daemon keeps
        // answering.
        const int ready = poll(&watched, 1, Net::clock().poll_wait_ms(wait_seconds));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            close_session(session);
            fail_check();
        }
        scan_session_step(session);
    }
    if (session->status != 0) {
        close_session(session);
        fail_check();
    }
    convert_scan_record(record, result);
    release_session(session);
}

// A check turns from writing to reading and may turn back for an upload, so the events registered
// here are out of date once process has run.
void ScanDaemonPool::register_fds(QivPoll* poller) const {
    for (const ScanDaemonRequest& request : requests_) {
        const bool writing = scan_session_wants_write(request.session);
        pollfd record{request.session->fd, static_cast<short>(writing ? POLLWRNORM : POLLRDNORM),
                      0};
        poller->add(&record);
    }
}

// Adds to sets the caller has prepared and raises highest only when a larger descriptor is found,
// so the caller gives both their starting values. Either set may be null.
void ScanDaemonPool::fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) const {
    for (const ScanDaemonRequest& request : requests_) {
        const int fd = request.session->fd;
        if (fd < 0 || fd >= FD_SETSIZE) continue;  // beyond what a select set can hold
        fd_set* set = scan_session_wants_write(request.session) ? write_set : read_set;
        if (set == nullptr) continue;
        FD_SET(fd, set);
        if (highest != nullptr && fd > *highest) *highest = fd;
    }
}

bool ScanDaemonPool::has_ready_fd(const fd_set* read_set, const fd_set* write_set) const {
    for (const ScanDaemonRequest& request : requests_) {
        const int fd = request.session->fd;
        // The same bound as in fill_fd_sets: testing a larger descriptor would read outside the
        // set.
        if (fd < 0 || fd >= FD_SETSIZE) continue;
        const fd_set* set = scan_session_wants_write(request.session) ? write_set : read_set;
        if (set != nullptr && FD_ISSET(fd, set)) return true;
    }
    return false;
}

// Takes the request out of the list and settles its session before the callback runs. The callback
// may therefore start or cancel checks, and a new check can reuse the connection just released.
void ScanDaemonPool::finish(std::list<ScanDaemonRequest>::iterator request) {
    ScanDaemonRequest done = std::move(*request);
    requests_.erase(request);
    CheckOutcome outcome;
    ScanDaemonEnd end = ScanDaemonEnd::kFinished;
    if (done.session->status == 0) {
        convert_scan_record(*done.record, &outcome);
        release_session(done.session);
    } else {
        // A broken exchange leaves the connection in an unknown state, and
        // its verdict (if any) does not describe the file as it is now.
        end = ScanDaemonEnd::kFailed;
        close_session(done.session);
    }
    callback_(done.path, done.file_id, outcome, end);
}

// Gives each ready check one step without waiting and returns how many are still running, so the
// caller repeats it until the result is 0.
int ScanDaemonPool::process() {
    if (!callback_) throw QivEngineError(12);
    if (requests_.empty()) return 0;
    std::vector<pollfd> watched;
    // Serials and not iterators are remembered, because a callback can erase requests during the
    // loop. File ids would not do, since nothing here keeps them unique.
    std::vector<uint64_t> serials;
    for (const ScanDaemonRequest& request : requests_) {
        const bool writing = scan_session_wants_write(request.session);
        const short events = static_cast<short>(
            (writing ? POLLOUT | POLLWRNORM : POLLIN | POLLRDNORM) | POLLERR | POLLHUP);
        watched.push_back(pollfd{request.session->fd, events, 0});
        serials.push_back(request.serial);
    }
    if (poll(watched.data(), watched.size(), 0) <= 0) return static_cast<int>(requests_.size());
    constexpr short kReady = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if ((watched[i].revents & kReady) == 0) continue;
        // The callback may have cancelled or started checks meanwhile.
        auto request =
            std::find_if(requests_.begin(), requests_.end(),
                         [&](const ScanDaemonRequest& r) { return r.serial == serials[i]; });
        if (request == requests_.end()) continue;
        scan_session_step(request->session);
        if (request->session->step == nullptr) finish(request);
    }
    return static_cast<int>(requests_.size());
}

// Cancels the oldest check with this id; others with the same id go on.
bool ScanDaemonPool::cancel(int file_id) {
    auto request =
        std::find_if(requests_.begin(), requests_.end(),
                     [file_id](const ScanDaemonRequest& r) { return r.file_id == file_id; });
    if (request == requests_.end()) return false;
    ScanDaemonRequest cancelled = std::move(*request);
    requests_.erase(request);
    // The daemon may still be answering the cancelled scan, and its lines would be taken for the
    // reply to the next command, so the connection is not reused.
    close_session(cancelled.session);
    if (callback_)
        callback_(cancelled.path, cancelled.file_id, CheckOutcome{}, ScanDaemonEnd::kCancelled);
    return true;
}
