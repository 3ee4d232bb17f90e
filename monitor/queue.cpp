/*
 * Collects file and signature requests by path, starts the checks they need and sends each waiting
 * client its answer. A file request that is not answered at once joins or creates an entry in
 * files_, and schedule() then answers it from the cache, starts a check or leaves it waiting.
 * check_done() stores the result and either answers or starts an action, whose end comes back
 * through action_done(). answer_file() takes the entry out of the list and answers all its
 * clients. Lookups share lookup_hash_ as scratch space, so its content holds only until the next
 * lookup.
 */
#include "monitor/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <stdexcept>

#include "actions/result_code.h"
#include "monitor/device_record.h"
#include "monitor/monitor_error.h"
#include "net/clock.h"

namespace {

constexpr std::uint32_t kDebug = 9;

// Requests of these two operations get verdict 0 without a check and are not passed to
// report_result().
bool answered_at_once(int op) {
    return op == qivdev::kUnlink || op == qivdev::kRename;
}

std::time_t now() {
    return Net::clock().now();
}

int seconds_since(std::time_t t) {
    return static_cast<int>(now() - t);
}

}  // namespace

int verdict_of(int code) {
    return qivresult::denies_access(code) ? 1 : 0;
}

Queue::Queue(SmartPtr<QivLog> log, int limit, std::uint32_t file_cache_size, int hash_type)
    : hash_type_(hash_type == Hash::kCrc32 ? Hash::kCrc32 : Hash::kMd5),
      limit_(limit),
      log_(std::move(log)) {
    if (!log_) throw std::runtime_error("Assert failed log!=0");
    if (file_cache_size > kMaxFileCacheSize)
        throw MonitorError(5, "The maximal allowed size for file_cache_size is 2000000");
    cache_ = new ResultCache(file_cache_size, hash_type_);
    // Must be the same kind as the hashes Hash::make() gives the entries, since the lookups
    // compare the two with equal().
    if (hash_type_ == Hash::kCrc32) {
        lookup_hash_ = new Crc32_Hash();
    } else {
        lookup_hash_ = new Md5_Hash();
    }
}

Queue::~Queue() = default;

void Queue::log(std::uint32_t level, const char* format, ...) {
    if (log_->get_level() < level) return;
    va_list args;
    va_start(args, format);
    log_->vwrite_level(true, level, format, args);
    va_end(args);
}

// The first entry for the path in queue order, whatever its state. The hash comparison comes first
// and rules out most entries; the path comparison then settles collisions.
std::list<Queue::FileEntry>::iterator Queue::file_at(const std::string& path) {
    lookup_hash_->of_text(path);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->hash->equal(*lookup_hash_) && it->path == path) return it;
    }
    return files_.end();
}

// Separates the two phases that share the state kChecking: check_running is true while the check
// itself runs and false while the entry waits for its action to end.
std::list<Queue::FileEntry>::iterator Queue::checking_at(const std::string& path,
                                                         bool check_running) {
    lookup_hash_->of_text(path);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->state == kChecking && it->check_running == check_running &&
            it->hash->equal(*lookup_hash_) && it->path == path)
            return it;
    }
    return files_.end();
}

// An entry whose file identity is not known is never joined, even under the same path, because
// nothing shows that both requests mean one file.
std::list<Queue::FileEntry>::iterator Queue::joinable_at(const std::string& path,
                                                         const FileIdentity& file) {
    lookup_hash_->of_text(path);
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->hash->equal(*lookup_hash_) && it->path == path && it->file.known &&
            it->file == file)
            return it;
    }
    return files_.end();
}

// Leaves out the entry itself by address. An entry waiting for its action also counts, so a second
// file under the same name waits for that too.
bool Queue::path_checking(const FileEntry& entry) const {
    for (const FileEntry& e : files_) {
        if (&e != &entry && e.state == kChecking && e.hash->equal(*entry.hash) &&
            e.path == entry.path)
            return true;
    }
    return false;
}

// Prefers an entry whose check runs, then one in its action, then the first of any state, so that
// a close meets the running check it has to cancel. The pointer holds only while the entry stays
// in files_.
Queue::FileEntry* Queue::find_file(const std::string& path) {
    auto it = checking_at(path, true);
    if (it == files_.end()) it = checking_at(path, false);
    if (it == files_.end()) it = file_at(path);
    return it == files_.end() ? nullptr : &*it;
}

Queue::SignEntry* Queue::find_sign(const std::string& path) {
    lookup_hash_->of_text(path);
    for (SignEntry& e : signs_) {
        if (e.hash->equal(*lookup_hash_) && e.path == path) return &e;
    }
    return nullptr;
}

void Queue::add_file_request(const FileRequest& request, const std::string& path) {
    if (answered_at_once(request.op)) {
        // The name is about to stop giving this file, so its cached result is dropped before the
        // client is let through.
        cache_->remove(path);
        send_file_answer(request, 0);
        return;
    }
    // Without this, schedule() could answer the close from a result obtained before it.
    if (request.op == qivdev::kClose) cache_->remove(path);
    struct stat st {};
    const bool seen = ::lstat(path.c_str(), &st) == 0;
    if (!check_needed(path, request.op, seen ? &st : nullptr)) {
        log(kDebug, "File %s op=%s has not been added to the check queue(checking is not needed)",
            path.c_str(), qivdev::operation_name(request.op));
        send_file_answer(request, 0);
        return;
    }
    // A request joins an entry only when the name still gives the file that
    // entry stands for: a file renamed over another under the same name is
    // a file of its own, and gets a check of its own. The look above tells
    // which file it is, but for a symbolic link (the file it leads to).
    const FileIdentity file =
        !seen || S_ISLNK(st.st_mode) ? FileIdentity::of_path(path) : FileIdentity::of_stat(st);
    FileEntry* entry = nullptr;
    if (request.op == qivdev::kClose) {
        entry = find_file(path);
    } else if (auto it = joinable_at(path, file); it != files_.end()) {
        entry = &*it;
    }
    if (entry && request.op == qivdev::kClose) {
        // Only a check that runs holds a check id of its own; an entry that
        // has not started (id 0) must not cancel another check.
        if (entry->check_running) cancel_check(path, entry->check_id);
        // The entry goes back to kNew so that schedule() treats it as a fresh one. Its earlier
        // clients stay in the list and get the answer of the new check together with the close.
        entry->check_running = false;
        entry->check_id = 0;
        entry->start_time = entry->last_pass = now();
        entry->state = kNew;
        entry->file = file;
    } else if (!entry) {
        FileEntry fresh;
        fresh.hash = Hash::make(hash_type_, path);
        fresh.path = path;
        fresh.file = file;
        fresh.start_time = fresh.last_pass = now();
        files_.push_back(std::move(fresh));
        entry = &files_.back();
    }
    // The client must be added before schedule(), which may answer the entry from the cache and
    // remove it at once. After that call, entry may point to nothing.
    entry->clients.push_back(request);
    schedule();
}

void Queue::begin_check(FileEntry& entry) {
    start_check(entry.path, entry.check_id, entry.start_time);
    entry.check_running = true;
    entry.state = kChecking;
}

void Queue::schedule() {
    // While paused, requests still gather in the lists; a later call without the pause picks them
    // up.
    if (paused_) return;
    do {
        restart_ = false;
        // Counted once a pass and followed as checks start: counting for
        // every waiting entry made a pass quadratic in the queue's length.
        int checking = 0;
        int waiting = 0;
        count(checking, waiting);
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            FileEntry& e = *it;
            e.last_pass = now();
            // A waiting entry missed the cache in an earlier pass, so it goes straight to the test
            // for a free place.
            if (e.state == kWaiting) {
                start_or_wait(e, checking);
                continue;
            }
            if (e.state == kChecking) continue;
            CheckResult* hit = cache_->lookup(e.path, e.file);
            if (!hit) {
                start_or_wait(e, checking);
                continue;
            }
            e.result = *hit;
            // A cached result may still call for an action. The entry then becomes kChecking with
            // check_running false, which is the pair action_done() searches for.
            if (action_needed(e.result)) {
                e.state = kChecking;
                start_action(e.path, e.result);
                continue;
            }
            answer_file(it);
            // answer_file() has taken this node out of files_, and its answers may have changed
            // the list further. The iterator is therefore given up and the pass starts again from
            // the front.
            restart_ = true;
            break;
        }
    } while (restart_);
    for (SignEntry& s : signs_) {
        // One check serves all requests for a path: ids added after the start wait for the same
        // answer.
        if (s.started) continue;
        start_sign_check(s.path);
        s.started = true;
    }
}

// checking is read and updated, so can_start() takes into account the checks begun earlier in the
// same pass.
void Queue::start_or_wait(FileEntry& entry, int& checking) {
    if (entry.state == kChecking) {
        log(kDebug, "Warning file %s has been already checking", entry.path.c_str());
        return;
    }
    // One check per name at a time: a result names its path only, so it
    // must not be taken for another file's under that name.
    if (can_start(checking) && !path_checking(entry)) {
        begin_check(entry);
        // A check that could not start has ended at once: count again.
        checking = entry.state == kChecking ? checking + 1 : checks_running();
    } else {
        entry.state = kWaiting;
    }
}

// Counts by state alone, so entries waiting for their action are included.
int Queue::checks_running() const {
    int checking = 0;
    for (const FileEntry& e : files_) checking += e.state == kChecking;
    return checking;
}

// Only checking steers the scheduling; waiting goes into the log line.
void Queue::count(int& checking, int& waiting) {
    checking = 0;
    waiting = 0;
    for (const FileEntry& e : files_) {
        if (e.state == kChecking) {
            ++checking;
            if (debug_on())
                log(kDebug, "PROCESS pid = %d File %s is checking", static_cast<int>(::getpid()),
                    e.path.c_str());
        } else if (e.state == kWaiting) {
            ++waiting;
        }
    }
    log(kDebug, "Files are checking: total=%d waiting for checking=%d", checking, waiting);
}

// A result for a path without a running check is logged and dropped. With bypass set, the result
// is neither cached nor followed by an action, and the clients are answered directly.
void Queue::check_done(const std::string& path, const CheckResult& result, bool bypass) {
    const auto it = checking_at(path, true);
    if (it == files_.end()) {
        log(kDebug, "There is no file %s in the check queue", path.c_str());
        return;
    }
    FileEntry* e = &*it;
    log(kDebug, "AV scanning has been done, file=%s time=%d sec", path.c_str(),
        seconds_since(e->start_time));
    e->result = result;
    // Cleared before an action can start, because action_done() finds only entries whose check no
    // longer runs.
    e->check_running = false;
    // A name that gives another file now may have given it to the check
    // too: such a result is not kept for the file of the entry.
    if (cache_->is_enabled() && !bypass && FileIdentity::of_path(path) == e->file) {
        // A result already cached for this same file is overwritten in place rather than inserted
        // a second time.
        if (CheckResult* hit = cache_->lookup(path, e->file)) {
            *hit = result;
            log(kDebug, "File %s was found in the cache", path.c_str());
        } else {
            // One waiting close is enough to keep a new result out of the cache: with two opens
            // and a close on the entry, nothing is inserted. A result with code kCured is not
            // inserted either.
            bool close_waits = false;
            for (const FileRequest& c : e->clients) close_waits |= c.op == qivdev::kClose;
            if (!close_waits && result.code != qivresult::to_int(qivresult::ResultCode::kCured)) {
                cache_->insert(e->hash, path, e->file, result);
                log(kDebug, "File %s has been added to the cache", path.c_str());
            }
        }
    }
    // While an action runs, the entry stays in files_ with its clients unanswered until
    // action_done() comes for this path.
    if (!bypass && action_needed(e->result)) {
        start_action(path, e->result);
    } else {
        answer_file(it);
    }
}

void Queue::action_done(const std::string& path) {
    const auto it = checking_at(path, false);
    if (it != files_.end()) answer_file(it);
}

void Queue::answer_file(std::list<FileEntry>::iterator it) {
    const std::string path = it->path;
    log(kDebug, "Sending answers to clients for file %s", path.c_str());
    // Taken out first: the answers may lead back into the queue.
    std::list<FileEntry> done;
    // splice() moves the node without copying it, and done owns it until the function returns. The
    // reference below thus stays valid even if an answer changes files_.
    done.splice(done.begin(), files_, it);
    FileEntry& e = done.front();
    // Asked of the system only for the debug lines: it costs a system call
    // per answer.
    const int pid = debug_on() ? static_cast<int>(::getpid()) : 0;
    if (debug_on())
        log(kDebug, "PROCESS pid = %d %s SCAN TIME=%d sec", pid, path.c_str(),
            seconds_since(e.last_pass));
    // Worked out once for the whole entry: three clients waiting on a result that denies access
    // all receive 1.
    const int verdict = verdict_of(e.result.code);
    for (const FileRequest& c : e.clients) {
        if (debug_on())
            log(kDebug, "PROCESS pid = %d %s: queue_id=%d file=%s", pid, "flush_av_file",
                c.queue_id, path.c_str());
        send_file_answer(c, verdict);
        if (!answered_at_once(c.op)) report_result(path, c, e.result);
    }
}

void Queue::add_sign_request(std::uint16_t id, const std::string& path) {
    // Requests for one path share an entry, which keeps every id because each is answered
    // separately.
    if (SignEntry* e = find_sign(path)) {
        e->ids.push_back(id);
    } else {
        SignEntry fresh;
        fresh.hash = Hash::make(hash_type_, path);
        fresh.path = path;
        fresh.ids.push_back(id);
        signs_.push_back(std::move(fresh));
    }
    schedule();
}

void Queue::sign_done(const std::string& path, int answer) {
    log(kDebug, "Sending sign answers to clients for file %s", path.c_str());
    lookup_hash_->of_text(path);
    for (auto it = signs_.begin(); it != signs_.end(); ++it) {
        if (!it->hash->equal(*lookup_hash_) || it->path != path) continue;
        std::list<SignEntry> done;
        // Taken out before the answers go out. The loop must not continue afterwards, as the
        // iterator now belongs to done; one match is enough because add_sign_request() keeps a
        // single entry per path.
        done.splice(done.begin(), signs_, it);
        for (std::uint16_t id : done.front().ids) send_sign_answer(id, answer);
        return;
    }
}

// Lets every waiting file request through with verdict 0, whatever state its entry is in.
// Signature requests in signs_ are not touched.
void Queue::flush() {
    log(kDebug, "Flushing queue has been started");
    std::list<FileEntry> all;
    // Emptying files_ first means that requests added while the answers go out land in the new
    // list and are not flushed with the old one.
    all.swap(files_);
    for (FileEntry& e : all) {
        for (const FileRequest& c : e.clients) {
            log(kDebug, "Flush %s", e.path.c_str());
            send_file_answer(c, 0);
            if (!answered_at_once(c.op)) {
                // The code is reset so that the reported result agrees with the verdict 0 just
                // sent, even if the entry already held another result.
                e.result.code = 0;
                report_result(e.path, c, e.result);
            }
        }
    }
    log(kDebug, "Flushing queue has been done");
}
