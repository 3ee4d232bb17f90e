#include "fanotify_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "monitor/device_record.h"

namespace qivsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kContentMask =
    FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
constexpr uint64_t kNotifyMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;
constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;
constexpr std::size_t kQueueIds = 65536;
// Deepest chain of parents looked at; a deeper tree is not the daemon's.
constexpr int kMaxAncestors = 128;
constexpr std::size_t kTreeEntries = 4096;
constexpr int kHolderCheckMs = 200;

std::string fd_path(int fd) {
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Parent and start time (clock ticks since boot) of a process, from
// /proc/PID/stat; false when it is gone.
bool read_stat(pid_t pid, pid_t* parent, unsigned long long* start) {
    const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = text.c_str() + close + 1;
    // Field 3 is the state; 4 the parent; 22 the start time.
    char state;
    int ppid;
    if (std::sscanf(p, " %c %d", &state, &ppid) != 2) return false;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
        if (p == nullptr) return false;
    }
    *parent = ppid;
    *start = std::strtoull(p, nullptr, 10);
    return true;
}

// The value of a "Name:\t..." line of /proc/PID/status as numbers.
std::vector<long long> status_numbers(pid_t pid, const char* name) {
    const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string("\n") + name + ":";
    const auto at = ("\n" + text).find(key);
    std::vector<long long> out;
    if (at == std::string::npos) return out;
    const char* p = text.c_str() + at + key.size() - 1;
    for (;;) {
        char* end;
        const long long v = std::strtoll(p, &end, 10);
        if (end == p) break;
        out.push_back(v);
        p = end;
        if (*p == '\n' || *p == '\0') break;
    }
    return out;
}

pid_t process_of_thread(pid_t tid) {
    const auto tgid = status_numbers(tid, "Tgid");
    return tgid.empty() ? tid : static_cast<pid_t>(tgid[0]);
}

uint32_t uid_of(pid_t pid) {
    const auto uids = status_numbers(pid, "Uid");
    return uids.empty() ? kUnknownUid : static_cast<uint32_t>(uids[0]);
}

bool under(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

struct Identity {
    pid_t pid;
    unsigned long long start;
};

struct Pending {
    int fd;  // the event's descriptor for an open; -1 for a notification
    Clock::time_point deadline;
};

struct Root {
    std::string path;
    int fd;
    fsid_t fsid;
};

class FanotifyBackend : public Backend {
public:
    explicit FanotifyBackend(const FanotifyOptions& options) : options_(options) {}
    ~FanotifyBackend() override;

    bool start(std::string* error);

    void device_opened(uint64_t handle, pid_t tid, bool writer) override;
    void device_unregistered(uint64_t handle) override;
    void record_written(const uint8_t* record, std::size_t size) override;
    void process_marked(pid_t tid, bool trusted) override;
    void cache_size(int) override {}
    std::string control(const std::string& word, const std::string& arg) override;

private:
    void run();
    void read_content();
    void read_notify();
    void content_event(const fanotify_event_metadata& event);
    void notify_event(const fanotify_event_metadata& event, const uint8_t* raw);
    void expire();
    int poll_timeout_ms();

    // Callers hold mu_.
    bool exempt(pid_t pid);
    bool in_tree(pid_t pid, pid_t parent);
    void answer(int fd, bool allow);
    bool send_request(pid_t pid, const std::string& path, uint8_t op, int fd);
    void release_all();
    void holders_changed();
    void forget_dead_holders();

    bool mark_tree(const std::string& path);
    // mark_tree for a folder below a root; a failure other than a folder
    // gone already is logged (the rest of the tree stays protected).
    void mark_subtree(const std::string& path);
    bool mark_folder(const std::string& path);
    bool inside(const std::string& path) const;
    bool skipped(const std::string& path) const;
    std::string folder_of_handle(const fsid_t& fsid, file_handle* handle);

    FanotifyOptions options_;
    std::vector<Root> roots_;
    int content_fd_ = -1, notify_fd_ = -1, wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> marks_{0};
    const pid_t self_ = ::getpid();

    std::mutex mu_;
    // Registered device handle -> the process that opened it. A handle may
    // outlive that process in its children; the daemon is gone all the same.
    std::map<uint64_t, Identity> holders_;
    std::vector<Identity> trusted_;  // by 0x4B10 and 0x4B11
    std::unordered_map<uint16_t, Pending> pending_;
    // Queue ids of timed-out requests and until when they stay unused.
    std::unordered_map<uint16_t, Clock::time_point> retired_;
    // Whether a process (known by pid and start time) is in the daemon's or
    // the stand-in's tree, so that each process's parents are read once;
    // forgotten when the daemon changes.
    struct TreeEntry {
        unsigned long long start;
        bool exempt;
    };
    std::unordered_map<pid_t, TreeEntry> tree_;
    uint16_t next_id_ = 0;
    // What became of the events, for the "fan" control command.
    std::map<std::string, long long> counts_;
};

FanotifyBackend::~FanotifyBackend() {
    if (thread_.joinable()) {
        stop_ = true;
        const uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    {
        std::lock_guard lock(mu_);
        release_all();
    }
    for (int fd : {content_fd_, notify_fd_, wake_fd_})
        if (fd >= 0) ::close(fd);
    for (const Root& r : roots_) ::close(r.fd);
}

bool FanotifyBackend::start(std::string* error) {
    // Every waiting open holds a descriptor: take all the process may have.
    rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (options_.folders.empty()) {
        *error = "no folder to protect";
        return false;
    }
    for (const std::string& folder : options_.folders) {
        for (const std::string& skip : options_.skip) {
            if (under(folder, skip)) {
                *error = folder + ": inside the stand-in's own mount";
                return false;
            }
        }
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real == nullptr) {
            *error = folder + ": " + std::strerror(errno);
            return false;
        }
        Root r{real, -1, {}};
        std::free(real);
        r.fd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct statfs sfs;
        if (r.fd < 0 || ::fstatfs(r.fd, &sfs) != 0) {
            *error = r.path + ": " + std::strerror(errno);
            if (r.fd >= 0) ::close(r.fd);
            return false;
        }
        r.fsid = sfs.f_fsid;
        roots_.push_back(std::move(r));
    }
    content_fd_ = ::fanotify_init(
        FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (content_fd_ < 0) {
        *error = std::string("fanotify_init(FAN_CLASS_CONTENT): ") + std::strerror(errno) +
                 (errno == EPERM ? " (needs root with CAP_SYS_ADMIN)" : "");
        return false;
    }
    notify_fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC |
                                     FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                 O_RDONLY | O_CLOEXEC);
    if (notify_fd_ < 0)
        *error = std::string("no notification group (FAN_REPORT_DFID_NAME): ") +
                 std::strerror(errno) + "; no UNLINK or RENAME requests, new subfolders unmarked";
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    for (const Root& r : roots_) {
        if (!mark_tree(r.path)) {
            *error = r.path + ": cannot be marked: " + std::strerror(errno);
            return false;
        }
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

bool FanotifyBackend::mark_folder(const std::string& path) {
    constexpr unsigned flags = FAN_MARK_ADD | FAN_MARK_ONLYDIR | FAN_MARK_DONT_FOLLOW;
    if (::fanotify_mark(content_fd_, flags, kContentMask, AT_FDCWD, path.c_str()) != 0)
        return false;
    if (notify_fd_ >= 0)
        (void)::fanotify_mark(notify_fd_, flags, kNotifyMask, AT_FDCWD, path.c_str());
    ++marks_;
    return true;
}

// Marks the folder first, then its subfolders: a file made in a subfolder
// while the walk runs is caught by the subfolder's own mark once it is made.
// A skipped folder is not entered (the stand-in's own mount is not served
// yet while the first walk runs). Paths longer than the kernel takes end the
// descent, so its depth is bounded.
bool FanotifyBackend::mark_tree(const std::string& path) {
    if (skipped(path)) return true;
    if (!mark_folder(path)) return false;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return true;
    std::vector<std::string> subfolders;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        if (skipped(child)) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) subfolders.push_back(child);
    }
    ::closedir(dir);
    // A subfolder that vanished or cannot be marked leaves the rest protected.
    for (const std::string& sub : subfolders) mark_subtree(sub);
    return true;
}

void FanotifyBackend::mark_subtree(const std::string& path) {
    if (!mark_tree(path) && errno != ENOENT)
        std::fprintf(stderr, "qivmon-sim: fanotify: %s: not marked: %s\n", path.c_str(),
                     std::strerror(errno));
}

bool FanotifyBackend::skipped(const std::string& path) const {
    for (const std::string& skip : options_.skip)
        if (under(path, skip)) return true;
    return false;
}

bool FanotifyBackend::inside(const std::string& path) const {
    if (skipped(path)) return false;
    for (const Root& r : roots_)
        if (under(path, r.path)) return true;
    return false;
}

void FanotifyBackend::device_opened(uint64_t handle, pid_t tid, bool writer) {
    if (!writer) return;
    const pid_t pid = process_of_thread(tid);
    pid_t parent;
    unsigned long long start = 0;
    (void)read_stat(pid, &parent, &start);
    std::lock_guard lock(mu_);
    holders_[handle] = {pid, start};
    tree_.clear();
}

void FanotifyBackend::device_unregistered(uint64_t handle) {
    std::lock_guard lock(mu_);
    if (holders_.erase(handle) == 0) return;
    holders_changed();
}

void FanotifyBackend::holders_changed() {
    tree_.clear();
    if (!holders_.empty()) return;
    // No daemon left: nothing it has not read yet is wanted by the next one,
    // and every waiting open goes on at once.
    device_clear_output();
    release_all();
}

// A daemon killed while its children still hold the device open reads no
// more requests, and its pid may come to name another process: its handles
// count as closed.
void FanotifyBackend::forget_dead_holders() {
    const auto dead = std::erase_if(holders_, [](const auto& entry) {
        pid_t parent;
        unsigned long long start;
        return !read_stat(entry.second.pid, &parent, &start) || start != entry.second.start;
    });
    if (dead != 0) {
        counts_["dead"] += static_cast<long long>(dead);
        holders_changed();
    }
}

void FanotifyBackend::release_all() {
    for (auto& [id, p] : pending_) {
        if (p.fd < 0) continue;
        answer(p.fd, true);
        ++counts_["released"];
    }
    pending_.clear();
}

void FanotifyBackend::record_written(const uint8_t* record, std::size_t size) {
    qivdev::RecordHandlers handlers;
    handlers.file_answer = [this](uint16_t queue_id, int32_t verdict, const char*) {
        std::lock_guard lock(mu_);
        const auto it = pending_.find(queue_id);
        if (it == pending_.end()) {
            ++counts_["stray"];
            return;
        }
        if (it->second.fd >= 0) {
            // Verdict 0 allows; anything else is a refusal.
            answer(it->second.fd, verdict == 0);
            ++counts_[verdict == 0 ? "allowed" : "denied"];
        }
        pending_.erase(it);
    };
    qivdev::decode_record(record, size, handlers);
}

void FanotifyBackend::process_marked(pid_t tid, bool trusted) {
    const pid_t pid = process_of_thread(tid);
    pid_t parent;
    unsigned long long start;
    if (!read_stat(pid, &parent, &start)) return;
    std::lock_guard lock(mu_);
    // Entries of processes that are gone (or whose pid now names another
    // process) are dropped here, so the list stays as long as the living ones.
    std::erase_if(trusted_, [](const Identity& id) {
        pid_t p;
        unsigned long long s;
        return !read_stat(id.pid, &p, &s) || s != id.start;
    });
    trusted_.push_back({pid, start});
    ++counts_[trusted ? "trusted" : "exempted"];
}

std::string FanotifyBackend::control(const std::string& word, const std::string&) {
    if (word != "fan") return {};
    std::lock_guard lock(mu_);
    forget_dead_holders();
    std::string s = "ok marks=" + std::to_string(marks_.load()) +
                    " notify=" + (notify_fd_ >= 0 ? "1" : "0") +
                    " waiting=" + std::to_string(pending_.size()) +
                    " holders=" + std::to_string(holders_.size());
    for (const auto& [key, n] : counts_) s += " " + key + "=" + std::to_string(n);
    return s;
}

// An event of a process tied to the daemon or to the stand-in is allowed:
// waiting for the daemon on the daemon's own opens would never end.
bool FanotifyBackend::exempt(pid_t pid) {
    pid_t parent;
    unsigned long long start;
    if (!read_stat(pid, &parent, &start)) return false;
    for (const Identity& id : trusted_)
        if (id.pid == pid && id.start == start) return true;
    if (const auto it = tree_.find(pid); it != tree_.end() && it->second.start == start)
        return it->second.exempt;
    if (tree_.size() >= kTreeEntries) tree_.clear();
    TreeEntry& entry = tree_[pid];
    entry = {start, in_tree(pid, parent)};
    return entry.exempt;
}

bool FanotifyBackend::in_tree(pid_t pid, pid_t parent) {
    unsigned long long start;
    pid_t p = pid;
    for (int depth = 0; depth < kMaxAncestors && p > 0; ++depth) {
        if (p == self_) return true;
        for (const auto& [handle, holder] : holders_)
            if (holder.pid == p) return true;
        if (p == 1) break;
        if (depth > 0 && !read_stat(p, &parent, &start)) break;
        p = parent;
    }
    return false;
}

void FanotifyBackend::answer(int fd, bool allow) {
    fanotify_response r{};
    r.fd = fd;
    r.response = allow ? FAN_ALLOW : FAN_DENY;
    (void)::write(content_fd_, &r, sizeof r);
    ::close(fd);
}

// Sends one request; an open's descriptor is kept until its answer. False
// when no queue id is free (the caller allows the open).
bool FanotifyBackend::send_request(pid_t pid, const std::string& path, uint8_t op, int fd) {
    const auto now = Clock::now();
    if (pending_.size() + retired_.size() >= kQueueIds)
        std::erase_if(retired_, [&](const auto& r) { return r.second <= now; });
    if (pending_.size() + retired_.size() >= kQueueIds) return false;
    for (;; ++next_id_) {
        if (pending_.count(next_id_) != 0) continue;
        const auto r = retired_.find(next_id_);
        if (r == retired_.end()) break;
        if (r->second > now) continue;
        retired_.erase(r);
        break;
    }
    const uint16_t id = next_id_++;
    pending_[id] = {fd, now + std::chrono::milliseconds(options_.timeout_ms)};
    device_output(
        qivdev::build_file_request(uid_of(pid), static_cast<uint32_t>(pid), id, path, op, 0));
    ++counts_["requests"];
    return true;
}

void FanotifyBackend::content_event(const fanotify_event_metadata& event) {
    const int fd = event.fd;
    if (fd < 0) return;
    const bool permission = (event.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0;
    std::lock_guard lock(mu_);
    forget_dead_holders();
    if (!permission) {
        // A write was closed: the daemon drops what it knew of the file.
        if ((event.mask & FAN_CLOSE_WRITE) != 0 && !holders_.empty()) {
            const std::string path = fd_path(fd);
            struct stat st;
            // Removed since: its UNLINK request said all there is to say.
            if (::fstat(fd, &st) == 0 && st.st_nlink == 0)
                ++counts_["gone"];
            else if (inside(path))
                (void)send_request(event.pid, path, qivdev::kClose, -1);
            else
                ++counts_["outside"];
        }
        ::close(fd);
        return;
    }
    const char* why = nullptr;
    std::string path;
    if (holders_.empty()) {
        why = "unwatched";
    } else if (exempt(event.pid)) {
        why = "exempt";
    } else if (path = fd_path(fd); !inside(path)) {
        why = "outside";
    } else {
        const uint8_t op = (event.mask & FAN_OPEN_EXEC_PERM) != 0 ? qivdev::kExec : qivdev::kOpen;
        if (send_request(event.pid, path, op, fd)) return;
        why = "full";
    }
    answer(fd, true);
    ++counts_[why];
}

// The folder a file handle of a notification names, as a path.
std::string FanotifyBackend::folder_of_handle(const fsid_t& fsid, file_handle* handle) {
    for (const Root& r : roots_) {
        if (std::memcmp(&r.fsid, &fsid, sizeof fsid) != 0) continue;
        const int fd = ::open_by_handle_at(r.fd, handle, O_PATH | O_CLOEXEC);
        if (fd < 0) continue;
        std::string path = fd_path(fd);
        ::close(fd);
        return path;
    }
    return {};
}

void FanotifyBackend::notify_event(const fanotify_event_metadata& event, const uint8_t* raw) {
    // The event's information records follow the metadata, each with its
    // own length: every length is checked against the event's.
    const uint8_t* base = raw;
    std::size_t at = event.metadata_len;
    std::string folder, name;
    while (at + sizeof(fanotify_event_info_header) <= event.event_len) {
        fanotify_event_info_header hdr;
        std::memcpy(&hdr, base + at, sizeof hdr);
        if (hdr.len < sizeof hdr || hdr.len > event.event_len - at) return;
        if (hdr.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
            const std::size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
            if (hdr.len < fixed) return;
            fanotify_event_info_fid fid;
            std::memcpy(&fid, base + at, sizeof fid);
            file_handle fh;
            std::memcpy(&fh, base + at + sizeof fid, sizeof fh);
            if (fh.handle_bytes > hdr.len - fixed) return;
            const auto* name_start = base + at + fixed + fh.handle_bytes;
            const std::size_t name_room = hdr.len - fixed - fh.handle_bytes;
            const void* nul = std::memchr(name_start, 0, name_room);
            if (nul == nullptr) return;
            name.assign(reinterpret_cast<const char*>(name_start),
                        static_cast<const uint8_t*>(nul) - name_start);
            std::vector<uint8_t> handle(sizeof fh + fh.handle_bytes);
            std::memcpy(handle.data(), base + at + sizeof fid, handle.size());
            fsid_t fsid;
            std::memcpy(&fsid, &fid.fsid, sizeof fsid);
            folder = folder_of_handle(fsid, reinterpret_cast<file_handle*>(handle.data()));
        }
        at += hdr.len;
    }
    if (folder.empty() || name.empty() || name == ".") return;
    const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    if (!inside(path)) {
        std::lock_guard lock(mu_);
        ++counts_["outside"];
        return;
    }
    if ((event.mask & FAN_ONDIR) != 0) {
        // A folder made or moved in is protected like the rest of the tree.
        if ((event.mask & (FAN_CREATE | FAN_MOVED_TO)) != 0) mark_subtree(path);
        return;
    }
    std::lock_guard lock(mu_);
    if (holders_.empty()) return;
    if ((event.mask & FAN_DELETE) != 0) (void)send_request(event.pid, path, qivdev::kUnlink, -1);
    if ((event.mask & (FAN_MOVED_FROM | FAN_MOVED_TO)) != 0)
        (void)send_request(event.pid, path, qivdev::kRename, -1);
}

// Hands each event read from the group to handle(metadata, raw bytes of
// the event), calling after_read() after each read and before the events
// read are handled. Events with information records need not end on an
// 8-byte boundary, so each metadata is copied out rather than cast in place.
template <typename Handler, typename AfterRead>
void read_events(int group, Handler&& handle, AfterRead&& after_read) {
    alignas(fanotify_event_metadata) uint8_t buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(group, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        after_read();
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= size;) {
            fanotify_event_metadata event;
            std::memcpy(&event, buf + at, sizeof event);
            if (event.event_len < sizeof event || event.event_len > size - at ||
                event.metadata_len < sizeof event || event.metadata_len > event.event_len)
                break;
            if (event.vers == FANOTIFY_METADATA_VERSION && (event.mask & FAN_Q_OVERFLOW) == 0)
                handle(event, buf + at);
            else if (event.fd >= 0)
                ::close(event.fd);
            at += event.event_len;
        }
    }
}

void FanotifyBackend::read_content() {
    // A removal or rename reported before an open must reach the daemon
    // before that open's request (a file renamed over a clean one is checked
    // anew): the notifications queued by now are read first.
    read_events(
        content_fd_, [this](const fanotify_event_metadata& e, const uint8_t*) { content_event(e); },
        [this] {
            if (notify_fd_ >= 0) read_notify();
        });
}

void FanotifyBackend::read_notify() {
    read_events(
        notify_fd_,
        [this](const fanotify_event_metadata& e, const uint8_t* raw) { notify_event(e, raw); },
        [] {});
}

int FanotifyBackend::poll_timeout_ms() {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return -1;
    auto first = Clock::time_point::max();
    for (const auto& [id, p] : pending_) first = std::min(first, p.deadline);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    // While opens wait, a daemon that died is noticed within this time.
    return static_cast<int>(std::clamp<long long>(ms, 0, kHolderCheckMs));
}

void FanotifyBackend::expire() {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) forget_dead_holders();
    const auto now = Clock::now();
    std::unordered_set<uint16_t> expired;
    std::erase_if(pending_, [&](const auto& entry) {
        const Pending& p = entry.second;
        if (p.deadline > now) return false;
        if (p.fd >= 0) {
            answer(p.fd, true);
            ++counts_["timeouts"];
        }
        expired.insert(entry.first);
        return true;
    });
    if (expired.empty()) return;
    // A request the daemon has not read is not wanted any more; one it has
    // read may still be answered late: its id is not given to another
    // request for one more time-out, so that late answer is dropped.
    device_drop_output([&](const std::vector<uint8_t>& r) {
        if (r.size() < qivdev::off::kPathSize || r[qivdev::off::kType] != qivdev::kFileRequest)
            return false;
        uint16_t id;
        std::memcpy(&id, r.data() + qivdev::off::kQueueId, sizeof id);
        return expired.count(id) != 0;
    });
    const auto until = now + std::chrono::milliseconds(options_.timeout_ms);
    for (uint16_t id : expired) retired_[id] = until;
}

void FanotifyBackend::run() {
    while (!stop_) {
        pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {content_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
        const int n = ::poll(fds, notify_fd_ >= 0 ? 3 : 2, poll_timeout_ms());
        if (n < 0 && errno != EINTR) {
            std::perror("qivmon-sim: poll");
            return;
        }
        // Notifications first: a subfolder made just now gets its mark
        // before the opens queued behind it are looked at.
        if (notify_fd_ >= 0) read_notify();
        read_content();
        expire();
    }
}

}  // namespace

std::unique_ptr<Backend> start_fanotify_backend(const FanotifyOptions& options,
                                                std::string* error) {
    auto backend = std::make_unique<FanotifyBackend>(options);
    error->clear();
    if (!backend->start(error)) return nullptr;
    return backend;
}

}  // namespace qivsim
