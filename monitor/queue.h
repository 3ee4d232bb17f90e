// Queue: the request queue of the on-access monitor. It collects the file
// and sign-check requests of the kernel module, joins requests for the same
// file into one entry (one check serves them all), serves repeated files
// from the result cache, runs at most `limit` checks at once (0: no limit),
// starts the configured action for a result and answers every waiting
// request exactly once with its verdict.
//
// Everything outside the queue (engine, device, actions process, report)
// is reached through nine pure operations that the monitor core implements;
// the core calls the public operations when a record or a completion
// arrives, once per loop iteration (schedule) and at the end (flush).
//
// Entries are told apart by path (the path hash is the fast first test) and
// by file: each entry keeps the identity (device, inode, size, change time)
// its name gave when it was made, a request joins it only while the name
// still gives that file, and a cached result is served only for the file it
// was made for. A name has one check running at a time (a result names its
// path only); a result is cached only when the name still gives the file.
//
// Held through SmartPtr<Queue>; single-threaded (the loop's thread).
#ifndef QIV_MONITOR_QUEUE_H
#define QIV_MONITOR_QUEUE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "log/qivlog.h"
#include "monitor/hash.h"
#include "monitor/result_cache.h"
#include "smartptr.h"

// One waiting request of the kernel module; op is the device's operation
// code (0 OPEN, 1 CLOSE, 2 EXEC, 3 UNLINK, 4 RENAME).
struct FileRequest {
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    std::uint16_t queue_id = 0;
    std::uint8_t op = 0;
};

// 1 (deny) for the result codes 1, 3, 5 and 6; 0 (allow) for every other.
int verdict_of(int code);

class Queue : public VRSmartObject {
public:
    static constexpr std::uint32_t kMaxFileCacheSize = 2000000;

    // Entry states.
    enum State : int { kNew = 0, kWaiting = 4, kChecking = 8 };

    // Throws MonitorError (5) "The maximal allowed size for file_cache_size
    // is 2000000" above that size, std::runtime_error without a log.
    Queue(SmartPtr<QivLog> log, int limit, std::uint32_t file_cache_size, int hash_type);
    ~Queue() override;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // The operations the monitor core provides. check_needed gets the
    // path's lstat(2), or nullptr when it failed: the queue looks at the
    // file once per request.
    virtual bool check_needed(const std::string& path, int op, const struct stat* st) = 0;
    virtual bool action_needed(const CheckResult& result) = 0;
    virtual void start_check(const std::string& path, std::uint16_t& check_id,
                             std::time_t& start_time) = 0;
    virtual void cancel_check(const std::string& path, std::uint16_t check_id) = 0;
    virtual void start_sign_check(const std::string& path) = 0;
    virtual void send_sign_answer(std::uint16_t id, int answer) = 0;
    virtual void send_file_answer(const FileRequest& request, int verdict) = 0;
    virtual void start_action(const std::string& path, const CheckResult& result) = 0;
    virtual void report_result(const std::string& path, const FileRequest& request,
                               const CheckResult& result) = 0;

    void add_file_request(const FileRequest& request, const std::string& path);
    void add_sign_request(std::uint16_t id, const std::string& path);
    // The answer of a started check. With `bypass` (the engine died during
    // the check) the result is neither cached nor acted on.
    void check_done(const std::string& path, const CheckResult& result, bool bypass);
    void sign_done(const std::string& path, int answer);
    void action_done(const std::string& path);
    // One pass over the entries: starts what may start, serves cache hits.
    void schedule();
    void set_paused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_; }
    void count(int& checking, int& waiting);
    // Answers every waiting file request with verdict 0 and drops the file
    // entries; sign entries stay.
    void flush();

    ResultCache& cache() { return *cache_; }
    int hash_type() const { return hash_type_; }
    int limit() const { return limit_; }

protected:
    struct FileEntry {
        SmartPtr<Hash> hash;
        std::time_t last_pass = 0;
        std::time_t start_time = 0;
        std::uint16_t check_id = 0;
        bool check_running = false;
        std::string path;
        FileIdentity file;
        std::vector<FileRequest> clients;
        CheckResult result;
        int state = kNew;
    };
    struct SignEntry {
        SmartPtr<Hash> hash;
        std::string path;
        std::vector<std::uint16_t> ids;
        bool started = false;
    };

    // The entry of the path whose check (then: whose action) runs, else the
    // first of the path; null when there is none.
    FileEntry* find_file(const std::string& path);
    SignEntry* find_sign(const std::string& path);
    // Whether one more check may start while `checking` run.
    bool can_start(int checking) const { return limit_ == 0 || checking < limit_; }
    // Starts the entry's check when the limit and its path allow, else
    // leaves it waiting; `checking` follows the checks started.
    void start_or_wait(FileEntry& entry, int& checking);
    // The checks that run, counted without a log line.
    int checks_running() const;
    // Answers every client of the entry and removes it.
    void answer_file(std::list<FileEntry>::iterator entry);
    void log(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    std::list<FileEntry>::iterator file_at(const std::string& path);
    // The entry of the path in the state checking whose engine check runs
    // (true) or whose action runs (false).
    std::list<FileEntry>::iterator checking_at(const std::string& path, bool check_running);
    // The entry of the path made for this very file.
    std::list<FileEntry>::iterator joinable_at(const std::string& path, const FileIdentity& file);
    // Whether another entry of the entry's path is checking.
    bool path_checking(const FileEntry& entry) const;
    void begin_check(FileEntry& entry);
    bool debug_on() const { return log_->get_level() > 8; }

    int hash_type_;
    bool paused_ = false;
    bool restart_ = false;
    int limit_;
    SmartPtr<QivLog> log_;
    SmartPtr<ResultCache> cache_;
    std::list<FileEntry> files_;
    std::list<SignEntry> signs_;
    SmartPtr<Hash> lookup_hash_;
};

#endif  // QIV_MONITOR_QUEUE_H
