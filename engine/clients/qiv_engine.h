// QivEngine: what the engine manager drives to check files, the result a
// finished check hands on and the manager's table of outstanding
// asynchronous checks that its engines share.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/qiv_poll.h"

struct CheckFileReply;

// One finished check, in the order of the "CheckFile" reply.
struct CheckOutcome {
    uint32_t event_flag = 0;
    uint32_t result_code = 0;
    std::vector<std::string> warning;
    std::vector<std::string> detected;
    std::vector<std::string> suspicious;
    std::vector<std::string> cured;
};

// Receives every finished asynchronous check: (path, file id, outcome,
// failed). A failed check carries a default outcome.
using EngineResultHandler = std::function<void(const std::string& path, int file_id,
                                               const CheckOutcome& outcome, bool failed)>;

class QivEngine {
public:
    virtual ~QivEngine() = default;
    // Makes the connections to the engine server or servers.
    virtual void connect() = 0;
    // Checks one file and waits for its outcome; time_limit in seconds.
    virtual void check_file_sync(const std::string& path, CheckOutcome* result, uint32_t options,
                                 uint32_t time_limit) = 0;
    // Starts a check whose outcome reaches the result handler later.
    virtual void check_file_async(const std::string& path, int file_id, uint32_t options) = 0;
    // Adds the engine's read descriptors to `read_set`, raising `highest`.
    virtual void fill_fd_sets(int* highest, fd_set* read_set, fd_set* write_set) = 0;
    // Hands every descriptor the engine waits on to `poller`.
    virtual void process_fd_sets(QivPoll* poller) = 0;
    // Forgets an outstanding asynchronous check; false when it is not ours.
    virtual bool cancel_request(int file_id) = 0;
    // Delivers every reply that has arrived; answers how many are outstanding.
    virtual int pending_requests() = 0;
};

// One outstanding asynchronous check.
struct EngineRequest {
    int kind = 0;     // 0 local engine, 1 network engine
    int waiting = 1;  // callers waiting for this file id's result
    std::string path;
    int call_handle = 0;  // the library's pending-call number (local only)
};
enum : int { kLocalEngineKind = 0, kNetworkEngineKind = 1 };

// The outstanding asynchronous checks of one engine manager by file id, and
// where their outcomes go: the manager builds it and hands it to each engine
// it makes, whose completion functions finish the checks here.
class EngineRequests {
public:
    explicit EngineRequests(EngineResultHandler deliver) : deliver_(std::move(deliver)) {}
    EngineRequests(const EngineRequests&) = delete;
    EngineRequests& operator=(const EngineRequests&) = delete;

    void add(int32_t file_id, EngineRequest request) { table_[file_id] = std::move(request); }
    // The outstanding check of `file_id`; null when there is none.
    EngineRequest* find(int32_t file_id);
    bool contains(int32_t file_id) const { return table_.count(file_id) != 0; }
    void erase(int32_t file_id) { table_.erase(file_id); }
    // Forgets every outstanding check of one engine kind.
    void erase_kind(int kind);
    void clear() { table_.clear(); }

    // Removes the outstanding check of `file_id` into `request`; false when
    // there is none.
    bool take(int32_t file_id, EngineRequest* request);

    // When a check under `file_id` is outstanding, one more caller waits for
    // it and the answer is true: nothing is to be sent. Only a check of the
    // same path may join: another file under the id would get this file's
    // result, so that is refused with QivEngineError 7.
    bool join(const std::string& path, int file_id);

    // Hands one finished check, taken out by take(), to the result handler
    // once per caller waiting for it.
    void deliver(const EngineRequest& request, int file_id, const CheckOutcome& outcome,
                 bool failed) const;

private:
    std::map<int32_t, EngineRequest> table_;
    EngineResultHandler deliver_;
};

// Cuts `text` at every blank into `list` (cleared first); null, "" and a
// single character give an empty list.
void split_name_list(const char* text, std::vector<std::string>* list);

// The outcome a "CheckFile" reply gives.
CheckOutcome outcome_from_reply(const CheckFileReply& reply);
