#include "fanotify_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "files/proc_stat.h"
#include "monitor/device_record.h"

namespace qivsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kContentMask =
    FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
// What a folder is marked for in the content groups other than its own:
// every group sees every write closed in the trees, so that a file reached
// through folders of two groups (a later hard link, a rename there and
// back) never answers an open of one group from an allow that a write
// reported only in the other made stale.
constexpr uint64_t kWriteMask = FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
// The reading threads' epoll: the stop event's tag (the groups' are their
// indexes).
constexpr uint32_t kStopTag = 0xFFFFFFFFu;
// The epoll tag of the daemon's answers left to the reading threads.
constexpr uint32_t kAnswersTag = 0xFFFFFFFEu;
// How many of them a reading thread takes at a time.
constexpr std::size_t kAnswersPerTurn = 2;
// How long the reading thread with the turn looks for events before it
// sleeps (as long as the FUSE loop reads on).
constexpr auto kReadSpin = std::chrono::microseconds(50);
constexpr uint64_t kNotifyMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ONDIR;
constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;
// Notifications waiting to be sent: per user, in all, and sent at a time.
constexpr std::size_t kNotesPerUser = 1024;
constexpr std::size_t kNotesTotal = 16384;
constexpr std::size_t kNotesInFlight = 32;
// Times an open is asked about before a file that changes under every check
// is refused.
constexpr int kMaxAsks = 8;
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
    qivio::ProcStat stat;
    if (!qivio::read_proc_stat(pid, &stat)) return false;
    *parent = static_cast<pid_t>(stat.fields[4]);
    *start = static_cast<unsigned long long>(stat.fields[22]);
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

// What PIDFD_GET_INFO (Linux 6.13) tells of the process a pidfd names; the
// C library's headers may not have it yet.
struct PidfdInfo {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t pid, tgid, ppid;
    uint32_t ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    uint32_t spare0;
};
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoPid = 1;
constexpr uint64_t kPidfdInfoCreds = 2;

// The real uid of the process a pidfd names, in one call and about that
// very process (a pid read from /proc may name another by then); false
// where the kernel does not tell.
bool uid_of_pidfd(int pidfd, uint32_t* uid) {
    PidfdInfo info{};
    info.mask = kPidfdInfoCreds;
    if (pidfd < 0 || ::ioctl(pidfd, kPidfdGetInfo, &info) != 0 ||
        (info.mask & kPidfdInfoCreds) == 0)
        return false;
    *uid = info.ruid;
    return true;
}

// The parent of the process a pidfd names; false where the kernel does not
// tell.
bool parent_of_pidfd(int pidfd, pid_t* parent) {
    PidfdInfo info{};
    info.mask = kPidfdInfoPid;
    if (pidfd < 0 || ::ioctl(pidfd, kPidfdGetInfo, &info) != 0 || (info.mask & kPidfdInfoPid) == 0)
        return false;
    *parent = static_cast<pid_t>(info.ppid);
    return true;
}

bool under(const std::string& path, const std::string& root) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

// One process, known by pid and start time, and by a pidfd where the
// kernel gives one: whether that very process still runs is then one poll,
// not a read of /proc (which costs more than the rest of an open's round);
// the back end watches the pidfds of the processes it keeps all at once
// (FanotifyBackend::reap), so that a held open costs no poll of its own.
class Process {
public:
    Process() = default;
    // The process `pid` as it runs now; its parent in *parent. Unknown (pid
    // 0) when it is gone.
    static Process of(pid_t pid, pid_t* parent) {
        Process p;
        p.fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // The parent as the pidfd tells it, else (with the start time, by
        // which a process without a pidfd is told from a later one) by
        // /proc.
        if (!parent_of_pidfd(p.fd_, parent) && !read_stat(pid, parent, &p.start_)) return {};
        p.pid_ = pid;
        // Still running after the read: the read was its own.
        if (!p.alive()) return {};
        return p;
    }
    Process(Process&& other) noexcept { *this = std::move(other); }
    Process& operator=(Process&& other) noexcept {
        if (this != &other) {
            close();
            pid_ = std::exchange(other.pid_, 0);
            start_ = std::exchange(other.start_, 0);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Process() { close(); }

    pid_t pid() const { return pid_; }
    // The pidfd, -1 where the kernel gives none.
    int fd() const { return fd_; }
    bool alive() const {
        if (pid_ <= 0) return false;
        if (fd_ >= 0) {
            pollfd p{fd_, POLLIN, 0};
            return ::poll(&p, 1, 0) == 0;
        }
        pid_t parent;
        unsigned long long start;
        return read_stat(pid_, &parent, &start) && start == start_;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    pid_t pid_ = 0;
    unsigned long long start_ = 0;
    int fd_ = -1;
};

// A file or folder by identity.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileKey&) const = default;
    auto operator<=>(const FileKey&) const = default;
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^
                                     static_cast<uint64_t>(k.dev));
    }
};

FileKey key_of(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

// A file as it was when it was asked about: the same file unchanged has the
// same stamp.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    time_t change_sec = 0;
    long change_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Whether some process holds the file open for writing (a write, or a
// shared writable mapping, may change it at any moment): a read lease is
// refused then. False (unsure) also when the filesystem takes no leases.
bool open_for_writing(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return true;
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
}

// The bytes of a file handle (struct file_handle and its data) of what fd
// names; empty when the filesystem gives none.
std::string handle_of(int fd) {
    alignas(file_handle) uint8_t buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* fh = reinterpret_cast<file_handle*>(buf);
    fh->handle_bytes = MAX_HANDLE_SZ;
    int mount_id;
    if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) return {};
    return std::string(reinterpret_cast<const char*>(buf), sizeof(file_handle) + fh->handle_bytes);
}

// Opens what the handle bytes name, through the mount of mount_fd.
int open_handle(int mount_fd, const std::string& handle, int flags) {
    if (handle.size() < sizeof(file_handle) || handle.size() > sizeof(file_handle) + MAX_HANDLE_SZ)
        return -1;
    alignas(file_handle) uint8_t buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(buf, handle.data(), handle.size());
    return ::open_by_handle_at(mount_fd, reinterpret_cast<file_handle*>(buf), flags | O_CLOEXEC);
}

// An open waiting for its verdict (fd >= 0), or a notification (fd -1).
struct Asked {
    int fd = -1;
    int group = -1;  // the content group that holds the open (its index)
    uint8_t op = 0;
    pid_t pid = 0;
    uint32_t uid = kUnknownUid;
    std::string path;  // the name asked about
    FileStamp stamp;   // the held file when it was asked about
    Clock::time_point deadline;
    int asks = 1;
    uint64_t epoch = 0;  // the cache's change count when first asked
};

// The daemon's verdict on a held open, taken out of the requests.
struct Answer {
    Asked asked;
    int32_t verdict = 0;
};

struct Note {
    uint8_t op;
    pid_t pid;
    uint32_t uid;
};

struct Root {
    std::string path;
    int fd;
};

// A marked folder: where the events have placed it last (parent folder and
// name; a root has its path for a name and no parent), and its handle.
struct Folder {
    bool root = false;
    std::size_t group = 0;  // the content group that holds its opens
    dev_t dev = 0;
    FileKey parent;
    std::string name;
    std::string handle;
};

// One open folder per filesystem of the trees, for open_by_handle_at, and
// the id of the mount it was opened on (0 when the kernel tells none).
struct Mount {
    dev_t dev;
    fsid_t fsid;
    int fd;
    uint64_t mount_id;
};

// The id of the mount of what fd names; 0 when the kernel tells none.
uint64_t mount_id_of(int fd) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return sx.stx_mnt_id;
}

class FanotifyBackend : public Backend {
public:
    explicit FanotifyBackend(const FanotifyOptions& options) : options_(options) {}
    ~FanotifyBackend() override;

    bool start(std::string* error);

    void device_opened(uint64_t handle, pid_t tid, bool writer) override;
    void device_unregistered(uint64_t handle) override;
    void record_written(const uint8_t* record, std::size_t size) override;
    void write_begun(std::size_t records) override;
    void process_marked(pid_t tid, bool trusted) override;
    void cache_size(int value) override;
    std::string control(const std::string& word, const std::string& arg) override;

private:
    void run();
    void read_content();
    bool read_content_batch();
    void read_notify();
    void open_event(int group, const fanotify_event_metadata& event);
    void written_in(int group, const fanotify_event_metadata& event);
    void notify_event(const fanotify_event_metadata& event, const uint8_t* raw);
    void expire();
    int poll_timeout_ms();

    // Drops the kept processes that have ended; takes mu_ when one has.
    void reap();

    // Callers hold mu_.
    bool exempt(pid_t pid);
    bool in_tree(pid_t pid, pid_t parent);
    void answer(int group, int fd, bool allow);
    void release_all();
    void holders_changed();
    void forget_dead_holders();
    void watch(const Process& process);
    bool runs(const Process& process) const;
    void drop_dead(pid_t pid);
    void file_answer(uint16_t queue_id, int32_t verdict);
    // Carries out an answer taken out of the requests; takes mu_ itself.
    void settle(Answer a);
    // Up to kAnswersPerTurn answers left to the reading threads; takes mu_.
    std::vector<Answer> take_answers();
    std::optional<uint16_t> free_id();
    void send(uint16_t id, Asked asked);
    void ask(Asked asked);
    void add_note(pid_t pid, const std::string& path, uint8_t op);
    void pump();
    uint32_t uid_cached(pid_t pid);
    uint32_t opener_uid(pid_t pid);
    bool place(int fd, std::string* path, FileStamp* stamp);
    // Callers hold mu_ when `locked`, else not.
    bool locate(int fd, std::string* path, FileStamp* stamp, FileKey* folder, bool locked);
    bool mark_in_groups(int fd, std::size_t own, unsigned flags);

    // The module's cache of allowed files. Callers hold mu_, but for
    // cache_confirm, which takes it.
    struct CacheLook {
        FileKey key;
        FileStamp stamp;
        timespec modified;
        std::string path;
        uint64_t serial = 0;
    };
    bool cache_look(const struct stat& st, uint8_t op, int group, CacheLook* look);
    bool cache_confirm(int fd, const struct stat& st, const CacheLook& look);
    void cache_insert(const Asked& asked);
    void cache_drop(const FileKey& key);
    void cache_drop_in(const FileKey& key, int group);
    void cache_clear(const char* why);
    void requests_settled();

    // The marked folders.
    bool mark_tree(int fd, const FileKey& parent, const std::string& name, const std::string& path,
                   bool root);
    bool mark_folder(int fd, const FileKey& parent, const std::string& name, bool root);
    void folder_arrived(const FileKey& parent, const std::string& name);
    void folder_left(const FileKey& parent, const std::string& name);
    void unmark(const FileKey& key);
    void forget_folder(const FileKey& key);
    bool folder_of_dfid(const fsid_t& fsid, const std::string& handle, FileKey* key);
    std::string folder_path(const FileKey& key);
    int open_folder(const Folder& folder, int flags);
    const Mount* mount_of(dev_t dev) const;
    bool skipped(const std::string& path) const;

    FanotifyOptions options_;
    std::vector<Root> roots_;
    // The content groups; each marked folder holds its opens in one of
    // them (the folders are shared out in turns) and reports its writes
    // closed in all of them.
    std::vector<int> groups_;
    std::size_t next_group_ = 0;
    int notify_fd_ = -1, wake_fd_ = -1, tick_fd_ = -1;
    // Readable while answers_ holds answers (in the reading threads' epoll).
    int answers_fd_ = -1;
    // The pidfds of the processes kept (holders_, trusted_, tree_): readable
    // once one of them has ended.
    int live_fd_ = -1;
    std::thread thread_;
    // The threads reading the content groups: one at a time (read_mu_)
    // waits on the epoll of all the groups, reads a few events of a group
    // with events and applies the writes closed among them; then it hands
    // the turn on and answers its opens beside the others.
    std::vector<std::thread> readers_;
    std::mutex read_mu_;
    int epoll_fd_ = -1;
    std::atomic<int> answering_{0};  // threads answering opens after their turn
    std::atomic<bool> stop_{false};
    const pid_t self_ = ::getpid();

    std::mutex mu_;
    // Registered device handle -> the process that opened it. A handle may
    // outlive that process in its children; the daemon is gone all the same.
    std::map<uint64_t, Process> holders_;
    std::vector<Process> trusted_;  // by 0x4B10 and 0x4B11
    // Asked and not answered yet, by queue id.
    std::unordered_map<uint16_t, Asked> pending_;
    // Opens waiting for a free queue id, in arrival order.
    std::deque<Asked> backlog_;
    // Notifications not sent yet: one per name, and each user's names in
    // arrival order; the users take turns.
    std::unordered_map<std::string, Note> notes_;
    std::map<uint32_t, std::deque<std::string>> note_users_;
    uint32_t last_user_ = 0;
    std::size_t notes_in_flight_ = 0;
    // When the timing thread looks again at the latest (max: it waits
    // without a limit); a request due before then wakes it.
    Clock::time_point timing_wake_ = Clock::time_point::max();
    std::unordered_map<pid_t, uint32_t> uids_;  // for one read of the notification group
    // Queue ids of timed-out requests and until when they stay unused.
    std::unordered_map<uint16_t, Clock::time_point> retired_;
    // Whether a process (known by pid and start time) is in the daemon's or
    // the stand-in's tree, so that each process's parents are read once;
    // forgotten when the daemon changes.
    struct TreeEntry {
        Process process;
        bool exempt;
    };
    std::unordered_map<pid_t, TreeEntry> tree_;
    uint32_t next_id_ = 0;  // below options_.queue_ids
    std::unordered_map<FileKey, Folder, FileKeyHash> folders_;
    std::map<std::pair<FileKey, std::string>, FileKey> children_;
    // Handles of notifications (filesystem id and handle) -> the folder.
    std::unordered_map<std::string, FileKey> dfids_;
    std::vector<Mount> mounts_;
    // The module's own cache ("kernelcachesize" entries, the device's
    // cache-size request): files the daemon allowed, by identity, answered
    // without a request while the file is the one allowed (stamp, modify
    // time, its only name the one asked about) and nobody holds it open for
    // writing. Dropped for a file whose write is closed, and as a whole at
    // each cache-size request and whenever the daemon changes.
    struct CacheEntry {
        FileStamp stamp;
        timespec modified;
        std::string path;
        uint8_t ops = 0;  // bit per operation allowed (OPEN, EXEC)
        std::list<FileKey>::iterator order;
        uint64_t serial = 0;  // tells this entry from a later one of the file
        int group = 0;        // the content group whose opens it answers
    };
    std::size_t cache_capacity_ = 0;
    std::atomic<bool> cache_on_{false};  // cache_capacity_ > 0, read without mu_
    std::unordered_map<FileKey, CacheEntry, FileKeyHash> cache_;
    std::list<FileKey> cache_order_;  // most recently allowed first
    uint64_t cache_serial_ = 0;
    // Files written while requests were out, with the change count then: an
    // allow for a request asked before is not kept.
    uint64_t epoch_ = 0, clear_epoch_ = 0;
    // Opens between their locks: being placed before they are asked, or
    // allowed and not yet kept in the cache. Writes closed meanwhile count
    // as while requests are out.
    std::size_t unsettled_ = 0;
    // The answers of a write of several records: the reading threads carry
    // them out, a few each, so that the daemon's write returns at once and
    // the answers, each a write to a group that wakes its openers, run side
    // by side. The lone answer of a write is carried out by the FUSE thread
    // itself: handing it on would only add a thread's wake-up.
    std::deque<Answer> answers_;
    bool hand_answers_ = false;
    // Per content group: each group's writes count for the allows of the
    // opens it holds.
    std::vector<std::unordered_map<FileKey, uint64_t, FileKeyHash>> touched_;
    // What became of the events, for the "fan" control command.
    std::map<std::string, long long> counts_;
};

FanotifyBackend::~FanotifyBackend() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        (void)::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : readers_) t.join();
    {
        std::lock_guard lock(mu_);
        release_all();
        for (Answer& a : answers_) answer(a.asked.group, a.asked.fd, a.verdict == 0);
        answers_.clear();
    }
    for (int fd : groups_) ::close(fd);
    for (int fd : {notify_fd_, wake_fd_, tick_fd_, answers_fd_, live_fd_, epoll_fd_})
        if (fd >= 0) ::close(fd);
    for (const Root& r : roots_) ::close(r.fd);
    for (const Mount& m : mounts_) ::close(m.fd);
}

bool FanotifyBackend::start(std::string* error) {
    // Every waiting open holds a descriptor, and marking holds one per level
    // of a tree: take all the process may have.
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
        Root r{real, -1};
        std::free(real);
        r.fd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (r.fd < 0) {
            *error = r.path + ": " + std::strerror(errno);
            return false;
        }
        roots_.push_back(std::move(r));
    }
    for (int i = 0; i < std::max(1, options_.groups); ++i) {
        const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK |
                                              FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                          O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (group < 0) {
            *error = std::string("fanotify_init(FAN_CLASS_CONTENT): ") + std::strerror(errno) +
                     (errno == EPERM ? " (needs root with CAP_SYS_ADMIN)" : "");
            return false;
        }
        groups_.push_back(group);
    }
    touched_.resize(groups_.size());
    notify_fd_ = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC |
                                     FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
                                 O_RDONLY | O_CLOEXEC);
    if (notify_fd_ < 0)
        *error = std::string("no notification group (FAN_REPORT_DFID_NAME): ") +
                 std::strerror(errno) + "; no UNLINK or RENAME requests, new subfolders unmarked";
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    tick_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    answers_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    live_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    bool watched =
        wake_fd_ >= 0 && tick_fd_ >= 0 && answers_fd_ >= 0 && live_fd_ >= 0 && epoll_fd_ >= 0;
    if (watched) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = kAnswersTag;
        watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, answers_fd_, &e) == 0;
    }
    for (std::size_t i = 0; watched && i <= groups_.size(); ++i) {
        epoll_event e{};
        // Only the thread whose turn it is waits: a group wakes that one.
        e.events = EPOLLIN;
        e.data.u32 = i < groups_.size() ? static_cast<uint32_t>(i) : kStopTag;
        watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, i < groups_.size() ? groups_[i] : wake_fd_,
                              &e) == 0;
    }
    if (!watched) {
        *error = std::string("eventfd, epoll: ") + std::strerror(errno);
        return false;
    }
    // A read lease taken to see whether a file is open for writing may be
    // broken by a writer in the instant it is held: its signal is not wanted.
    std::signal(SIGIO, SIG_IGN);
    std::lock_guard lock(mu_);
    for (const Root& r : roots_) {
        const int fd = ::fcntl(r.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0 || !mark_tree(fd, {}, r.path, r.path, true)) {
            *error = r.path + ": cannot be marked: " + std::strerror(errno);
            return false;
        }
        // Files are placed by their handles: a filesystem without them
        // would have every open refused.
        struct stat st;
        if (::fstat(r.fd, &st) != 0 || folders_[key_of(st)].handle.empty()) {
            *error = r.path + ": no file handles on its filesystem";
            return false;
        }
    }
    thread_ = std::thread([this] { run(); });
    for (int i = 0; i < std::max(1, options_.threads); ++i)
        readers_.emplace_back([this] { read_content(); });
    return true;
}

const Mount* FanotifyBackend::mount_of(dev_t dev) const {
    for (const Mount& m : mounts_)
        if (m.dev == dev) return &m;
    return nullptr;
}

int FanotifyBackend::open_folder(const Folder& folder, int flags) {
    const Mount* m = mount_of(folder.dev);
    return m == nullptr ? -1 : open_handle(m->fd, folder.handle, flags);
}

// Adds (or removes) the folder's marks in the content groups: its opens in
// its own group, its writes closed in every group. The writes' marks come
// first, so that no open is held through the folder before every group
// reports its writes. False when a mark is refused (those added are taken
// back).
bool FanotifyBackend::mark_in_groups(int fd, std::size_t own, unsigned flags) {
    const std::size_t n = groups_.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const std::size_t i = (own + k) % n;  // its own group last
        if (::fanotify_mark(groups_[i], flags, i == own ? kContentMask : kWriteMask, fd, nullptr) ==
                0 ||
            (flags & FAN_MARK_REMOVE) != 0)
            continue;
        const int err = errno;
        for (std::size_t j = 1; j < k; ++j) {
            const std::size_t back = (own + j) % n;
            (void)::fanotify_mark(groups_[back], FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kWriteMask, fd,
                                  nullptr);
        }
        errno = err;
        return false;
    }
    return true;
}

// Marks the folder open at fd (taken over) as the child `name` of `parent`.
// A folder met for the first time is given the next content group in turn;
// one marked before keeps its own.
bool FanotifyBackend::mark_folder(int fd, const FileKey& parent, const std::string& name,
                                  bool root) {
    constexpr unsigned flags = FAN_MARK_ADD | FAN_MARK_ONLYDIR;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const auto known = folders_.find(key_of(st));
    const std::size_t group =
        known != folders_.end() ? known->second.group : next_group_ % groups_.size();
    if (!mark_in_groups(fd, group, flags)) return false;
    if (known == folders_.end()) ++next_group_;
    if (notify_fd_ >= 0) (void)::fanotify_mark(notify_fd_, flags, kNotifyMask, fd, nullptr);
    if (mount_of(st.st_dev) == nullptr) {
        struct statfs sfs;
        const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (keep >= 0 && ::fstatfs(keep, &sfs) == 0)
            mounts_.push_back({st.st_dev, sfs.f_fsid, keep, mount_id_of(keep)});
        else if (keep >= 0)
            ::close(keep);
    }
    const FileKey key = key_of(st);
    Folder& f = folders_[key];
    if (!f.root && !f.name.empty()) children_.erase({f.parent, f.name});
    f.root = root;
    f.group = group;
    f.dev = st.st_dev;
    f.parent = parent;
    f.name = name;
    f.handle = handle_of(fd);
    if (!root) children_[{parent, name}] = key;
    return true;
}

// Marks the folder first, then its subfolders: a folder made in it while
// the walk runs is reported and marked in turn. Each level is opened
// relative to the one above, so depth is no limit. A skipped folder (the
// stand-in's own mount, not served yet while the first walk runs) is not
// entered; its path is the only thing looked at by name.
bool FanotifyBackend::mark_tree(int fd, const FileKey& parent, const std::string& name,
                                const std::string& path, bool root) {
    struct Level {
        DIR* dir;
        FileKey key;
        std::string path;
    };
    std::vector<Level> stack;
    auto enter = [&](int dir_fd, const FileKey& up, const std::string& leaf,
                     const std::string& where, bool is_root) {
        struct stat st;
        if (::fstat(dir_fd, &st) != 0 || !mark_folder(dir_fd, up, leaf, is_root)) {
            const int err = errno;
            std::fprintf(stderr, "qivmon-sim: fanotify: %s: not marked: %s\n", where.c_str(),
                         std::strerror(err));
            ::close(dir_fd);
            errno = err;
            return false;
        }
        DIR* dir = ::fdopendir(dir_fd);
        if (dir == nullptr) {
            ::close(dir_fd);
            return true;
        }
        stack.push_back({dir, key_of(st), where});
        return true;
    };
    if (!enter(fd, parent, name, path, root)) return false;
    while (!stack.empty()) {
        const dirent* e = ::readdir(stack.back().dir);
        if (e == nullptr) {
            ::closedir(stack.back().dir);
            stack.pop_back();
            continue;
        }
        const std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        const Level& top = stack.back();
        const std::string where = top.path == "/" ? "/" + child : top.path + "/" + child;
        if (skipped(where)) continue;
        // Gone, a link or not a folder: nothing to mark.
        const int child_fd = ::openat(::dirfd(top.dir), child.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) continue;
        const FileKey up = top.key;
        (void)enter(child_fd, up, child, where, false);
    }
    return true;
}

bool FanotifyBackend::skipped(const std::string& path) const {
    for (const std::string& skip : options_.skip)
        if (under(path, skip)) return true;
    return false;
}

// The folder named `name` in the marked folder `parent` was made or moved
// there: marked with its tree, or, when it was marked already, known there.
void FanotifyBackend::folder_arrived(const FileKey& parent, const std::string& name) {
    const auto p = folders_.find(parent);
    if (p == folders_.end()) return;
    const int parent_fd = open_folder(p->second, O_PATH | O_DIRECTORY);
    if (parent_fd < 0) return;
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(parent_fd);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    if (const auto known = folders_.find(key_of(st)); known != folders_.end()) {
        Folder& f = known->second;
        if (!f.root) {
            children_.erase({f.parent, f.name});
            f.parent = parent;
            f.name = name;
            children_[{parent, name}] = key_of(st);
        }
        ::close(fd);
        return;
    }
    const std::string parent_path = folder_path(parent);
    const std::string path = parent_path.empty() ? name : parent_path + "/" + name;
    if (skipped(path)) {
        ::close(fd);
        return;
    }
    (void)mark_tree(fd, parent, name, path, false);
}

// The folder that was `name` in `parent` was moved away or removed: when it
// is no longer below a marked folder, it and its tree lose their marks.
void FanotifyBackend::folder_left(const FileKey& parent, const std::string& name) {
    const auto child = children_.find({parent, name});
    if (child == children_.end()) return;
    const FileKey key = child->second;
    const auto f = folders_.find(key);
    if (f == folders_.end()) {
        children_.erase(child);
        return;
    }
    const int fd = open_folder(f->second, O_PATH | O_DIRECTORY);
    if (fd < 0) {
        forget_folder(key);
        return;
    }
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    struct stat st;
    const bool inside = up >= 0 && ::fstat(up, &st) == 0 && folders_.count(key_of(st)) != 0;
    if (up >= 0) ::close(up);
    // Still in the trees: its arrival tells its new name.
    if (!inside) unmark(key);
}

void FanotifyBackend::forget_folder(const FileKey& key) {
    const auto f = folders_.find(key);
    if (f == folders_.end()) return;
    if (!f->second.root) {
        const auto c = children_.find({f->second.parent, f->second.name});
        if (c != children_.end() && c->second == key) children_.erase(c);
    }
    folders_.erase(f);
}

// Removes the marks of the folder and of every marked folder below it, and
// empties the module's cache.
void FanotifyBackend::unmark(const FileKey& key) {
    std::unordered_set<FileKey, FileKeyHash> tree{key}, outside;
    for (const auto& [k, f] : folders_) {
        std::vector<FileKey> chain;
        FileKey at = k;
        bool below = false;
        for (std::size_t steps = 0; steps <= folders_.size(); ++steps) {
            if (tree.count(at) != 0) {
                below = true;
                break;
            }
            if (outside.count(at) != 0) break;
            chain.push_back(at);
            const auto it = folders_.find(at);
            if (it == folders_.end() || it->second.root) break;
            at = it->second.parent;
        }
        for (const FileKey& c : chain) (below ? tree : outside).insert(c);
    }
    for (const FileKey& k : tree) {
        const auto f = folders_.find(k);
        if (f == folders_.end() || f->second.root) continue;
        const int fd = open_folder(f->second, O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            (void)mark_in_groups(fd, f->second.group, FAN_MARK_REMOVE);
            if (notify_fd_ >= 0)
                (void)::fanotify_mark(notify_fd_, FAN_MARK_REMOVE, kNotifyMask, fd, nullptr);
            ::close(fd);
        }
        forget_folder(k);
        ++counts_["unmarked"];
    }
    // Its files may be written where no group reports it, and be moved back
    // under the name they were allowed by: what the cache knew goes.
    cache_clear("cache-unmarked");
}

// The folder a notification's handle names, when it is a marked one.
bool FanotifyBackend::folder_of_dfid(const fsid_t& fsid, const std::string& handle, FileKey* key) {
    std::string id(reinterpret_cast<const char*>(&fsid), sizeof fsid);
    id += handle;
    auto it = dfids_.find(id);
    if (it == dfids_.end()) {
        int fd = -1;
        for (const Mount& m : mounts_) {
            if (std::memcmp(&m.fsid, &fsid, sizeof fsid) != 0) continue;
            fd = open_handle(m.fd, handle, O_PATH);
            if (fd >= 0) break;
        }
        struct stat st;
        const bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) return false;
        if (dfids_.size() >= kTreeEntries * 16) dfids_.clear();
        it = dfids_.emplace(std::move(id), key_of(st)).first;
    }
    *key = it->second;
    return folders_.count(*key) != 0;
}

// The path of a marked folder as the events read so far have placed it:
// its root's path and the names of the folders below, so a notification
// queued before a folder moved names the file where it was when it was
// made. Empty when it cannot be told (longer than PATH_MAX).
std::string FanotifyBackend::folder_path(const FileKey& key) {
    std::vector<const std::string*> names;
    FileKey at = key;
    for (std::size_t steps = 0; steps <= folders_.size(); ++steps) {
        const auto it = folders_.find(at);
        if (it == folders_.end()) return {};
        names.push_back(&it->second.name);
        if (it->second.root) {
            std::string path;
            for (auto name = names.rbegin(); name != names.rend(); ++name) {
                if (!path.empty() && path != "/") path += '/';
                path += **name;
                if (path.size() >= PATH_MAX) return {};
            }
            return path;
        }
        at = it->second.parent;
    }
    return {};
}

// Where the file open at fd lies in the marked trees: its path and its
// stamp, when a marked folder holds it under that name. Its path is told by
// the stand-in's own mount, then checked by identity: the folder must be a
// marked one, the name must give the file. An open made through that very
// mount is named by the event's own descriptor (the name the opener used);
// any other (a bind mount, another namespace's) is reopened by its handle
// through the stand-in's mount first.
bool FanotifyBackend::place(int fd, std::string* path, FileStamp* stamp) {
    FileKey folder;
    return locate(fd, path, stamp, &folder, true) && folders_.count(folder) != 0;
}

// place's looks at the file, without the marked folders' check: the folder
// that holds the file under the name found is *folder. With `locked` false
// mu_ is taken only to find the file's mount, so the system calls run
// beside the other threads.
bool FanotifyBackend::locate(int fd, std::string* path, FileStamp* stamp, FileKey* folder_key,
                             bool locked) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0 ||
        sx.stx_nlink == 0)
        return false;
    struct stat st {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    Mount m;
    {
        std::unique_lock lock(mu_, std::defer_lock);
        if (!locked) lock.lock();
        const Mount* found = mount_of(st.st_dev);
        if (found == nullptr) return false;
        m = *found;  // its descriptor stays open while the back end runs
    }
    std::string seen;
    if (m.mount_id != 0 && (sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == m.mount_id) {
        seen = fd_path(fd);
    } else {
        const std::string handle = handle_of(fd);
        if (handle.empty()) return false;
        const int own = open_handle(m.fd, handle, O_PATH);
        if (own < 0) return false;
        seen = fd_path(own);
        ::close(own);
    }
    const auto slash = seen.rfind('/');
    if (seen.empty() || seen[0] != '/' || slash == seen.size() - 1) return false;
    const std::string folder = slash == 0 ? "/" : seen.substr(0, slash);
    const std::string name = seen.substr(slash + 1);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat ds, fs;
    const bool placed = ::fstat(dir, &ds) == 0 &&
                        ::fstatat(dir, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) == 0 &&
                        key_of(fs) == key_of(st);
    ::close(dir);
    if (!placed) return false;
    *folder_key = key_of(ds);
    *path = seen;
    *stamp = stamp_of(st);
    return true;
}

void FanotifyBackend::device_opened(uint64_t handle, pid_t tid, bool writer) {
    if (!writer) return;
    pid_t parent;
    Process holder = Process::of(process_of_thread(tid), &parent);
    std::lock_guard lock(mu_);
    watch(holder);
    holders_[handle] = std::move(holder);
    tree_.clear();
    // A daemon (re)starting knows nothing of what the cache allowed.
    cache_clear("cache-resets");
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
    cache_clear("cache-resets");
}

// A daemon killed while its children still hold the device open reads no
// more requests, and its pid may come to name another process: its handles
// count as closed. Holders with a pidfd are dropped by reap(); the others
// are looked at here.
void FanotifyBackend::forget_dead_holders() {
    const auto dead =
        std::erase_if(holders_, [this](const auto& entry) { return !runs(entry.second); });
    if (dead != 0) {
        counts_["dead"] += static_cast<long long>(dead);
        holders_changed();
    }
}

// Keeps an eye on a process's end (its pidfd, where it has one).
void FanotifyBackend::watch(const Process& process) {
    if (process.fd() < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<uint64_t>(process.pid());
    (void)::epoll_ctl(live_fd_, EPOLL_CTL_ADD, process.fd(), &e);
}

// Whether a kept process still runs. One with a pidfd does until reap()
// drops it: each reading turn reaps after reading its events and before
// handling them, so a process that ended before an event was made (and
// whose pid could name the event's process now) is gone from the lists by
// the time the event is looked at.
bool FanotifyBackend::runs(const Process& process) const {
    return process.fd() >= 0 ? process.pid() > 0 : process.alive();
}

void FanotifyBackend::reap() {
    epoll_event events[16];
    int n = ::epoll_wait(live_fd_, events, 16, 0);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    do {
        for (int i = 0; i < n; ++i) drop_dead(static_cast<pid_t>(events[i].data.u64));
        // The ended ones were dropped (their pidfds closed, so no longer
        // watched): what is still ready now is another.
    } while (n == 16 && (n = ::epoll_wait(live_fd_, events, 16, 0)) > 0);
}

// A watched process of this pid has ended: its entries go (another thread
// may have dropped them already).
void FanotifyBackend::drop_dead(pid_t pid) {
    const auto dead = std::erase_if(holders_, [pid](const auto& entry) {
        return entry.second.pid() == pid && !entry.second.alive();
    });
    std::erase_if(trusted_, [pid](const Process& p) { return p.pid() == pid && !p.alive(); });
    if (const auto it = tree_.find(pid); it != tree_.end() && !it->second.process.alive())
        tree_.erase(it);
    if (dead != 0) {
        counts_["dead"] += static_cast<long long>(dead);
        holders_changed();
    }
}

void FanotifyBackend::release_all() {
    for (auto& [id, a] : pending_) {
        if (a.fd < 0) continue;
        answer(a.group, a.fd, true);
        ++counts_["released"];
    }
    for (Asked& a : backlog_) {
        answer(a.group, a.fd, true);
        ++counts_["released"];
    }
    pending_.clear();
    backlog_.clear();
    notes_.clear();
    note_users_.clear();
    notes_in_flight_ = 0;
}

void FanotifyBackend::record_written(const uint8_t* record, std::size_t size) {
    qivdev::RecordHandlers handlers;
    handlers.file_answer = [this](uint16_t queue_id, int32_t verdict, const char*) {
        file_answer(queue_id, verdict);
    };
    qivdev::decode_record(record, size, handlers);
}

// The look at the file and the answer to the group (which wakes the
// group's openers) run outside mu_, so that the reading threads do not wait
// behind them; an allow taken out of pending_ counts as unsettled until it
// is kept or not, so that a write closed meanwhile still stales it.
void FanotifyBackend::file_answer(uint16_t queue_id, int32_t verdict) {
    Answer a;
    a.verdict = verdict;
    {
        std::lock_guard lock(mu_);
        const auto it = pending_.find(queue_id);
        if (it == pending_.end()) {
            ++counts_["stray"];
            return;
        }
        a.asked = std::move(it->second);
        pending_.erase(it);
        if (a.asked.fd < 0)
            --notes_in_flight_;
        else if (verdict != 0)
            ++counts_["denied"];  // verdict 0 allows; anything else refuses
        else
            ++unsettled_;
        pump();
        requests_settled();
        if (a.asked.fd < 0) return;
        if (hand_answers_) {
            if (answers_.empty()) {
                const uint64_t one = 1;
                (void)::write(answers_fd_, &one, sizeof one);
            }
            answers_.push_back(std::move(a));
            ++counts_["answers-handed"];
            return;
        }
    }
    settle(std::move(a));
}

void FanotifyBackend::write_begun(std::size_t records) {
    std::lock_guard lock(mu_);
    hand_answers_ = records > 1;
}

std::vector<Answer> FanotifyBackend::take_answers() {
    std::vector<Answer> taken;
    std::lock_guard lock(mu_);
    uint64_t value;
    (void)::read(answers_fd_, &value, sizeof value);
    while (!answers_.empty() && taken.size() < kAnswersPerTurn) {
        taken.push_back(std::move(answers_.front()));
        answers_.pop_front();
    }
    if (!answers_.empty()) {
        // The rest for the next thread.
        const uint64_t one = 1;
        (void)::write(answers_fd_, &one, sizeof one);
    }
    return taken;
}

void FanotifyBackend::settle(Answer a) {
    Asked& asked = a.asked;
    if (a.verdict != 0) return answer(asked.group, asked.fd, false);
    // The allow is for what the name gave when the daemon looked: it holds
    // for the held file only when the name still gives it unchanged.
    struct stat st;
    const bool same = ::lstat(asked.path.c_str(), &st) == 0 && stamp_of(st) == asked.stamp;
    std::unique_lock lock(mu_);
    --unsettled_;
    if (same) {
        if (cache_capacity_ > 0) cache_insert(asked);
        ++counts_["allowed"];
        requests_settled();
        lock.unlock();
        answer(asked.group, asked.fd, true);
        return;
    }
    if (asked.asks >= kMaxAsks) {
        // Changed under every check: it would wait for the time-out.
        answer(asked.group, asked.fd, false);
        ++counts_["unsettled"];
    } else if (place(asked.fd, &asked.path, &asked.stamp)) {
        ++asked.asks;
        ++counts_["asked-again"];
        ask(std::move(asked));
    } else {
        answer(asked.group, asked.fd, false);
        ++counts_["nameless"];
    }
    pump();
    requests_settled();
}

void FanotifyBackend::cache_size(int value) {
    std::lock_guard lock(mu_);
    // Any size, the same one too, empties the cache: the daemon sends it
    // when it starts and again when it has loaded new bases.
    cache_capacity_ = value > 0 ? static_cast<std::size_t>(value) : 0;
    cache_on_ = cache_capacity_ > 0;
    cache_clear("cache-resets");
}

void FanotifyBackend::cache_clear(const char* why) {
    if (!cache_.empty()) counts_["cache-dropped"] += static_cast<long long>(cache_.size());
    cache_.clear();
    cache_order_.clear();
    for (auto& touched : touched_) touched.clear();
    // Allows of requests asked before the clear are not kept either.
    clear_epoch_ = ++epoch_;
    ++counts_[why];
}

// Drops the file's entry when it answers the opens of that group: a write
// reported in a group stales what that group's opens were allowed by; the
// other groups apply the same write in their own turn.
void FanotifyBackend::cache_drop_in(const FileKey& key, int group) {
    const auto it = cache_.find(key);
    if (it != cache_.end() && it->second.group == group) cache_drop(key);
}

void FanotifyBackend::cache_drop(const FileKey& key) {
    const auto it = cache_.find(key);
    if (it == cache_.end()) return;
    cache_order_.erase(it->second.order);
    cache_.erase(it);
    ++counts_["cache-dropped"];
}

// Nothing out any more: no allow can come for a request asked before.
void FanotifyBackend::requests_settled() {
    if (pending_.empty() && backlog_.empty() && unsettled_ == 0)
        for (auto& touched : touched_) touched.clear();
}

// Whether the held open of a file (st) may be allowed from the cache: the
// file is the one allowed, unchanged (size, change and modify times), its
// only name is still the one asked about, the allow covered this operation,
// and nobody holds it open for writing. cache_look finds the entry (a copy
// in *look); cache_confirm looks at the file outside the lock, and the
// answer holds only when the entry is still there afterwards (a write
// closed or a clear meanwhile makes it a miss). An entry that fails is
// dropped.
bool FanotifyBackend::cache_look(const struct stat& st, uint8_t op, int group, CacheLook* look) {
    const auto it = cache_.find(key_of(st));
    if (it == cache_.end() || (it->second.ops & (1u << op)) == 0 || it->second.group != group) {
        ++counts_["cache-misses"];
        return false;
    }
    const CacheEntry& e = it->second;
    look->key = it->first;
    look->stamp = e.stamp;
    look->modified = e.modified;
    look->path = e.path;
    look->serial = e.serial;
    return true;
}

bool FanotifyBackend::cache_confirm(int fd, const struct stat& st, const CacheLook& look) {
    struct stat named;
    const bool same = stamp_of(st) == look.stamp && st.st_mtim.tv_sec == look.modified.tv_sec &&
                      st.st_mtim.tv_nsec == look.modified.tv_nsec && st.st_nlink == 1 &&
                      ::lstat(look.path.c_str(), &named) == 0 && key_of(named) == look.key &&
                      !open_for_writing(fd);
    std::lock_guard lock(mu_);
    const auto it = cache_.find(look.key);
    if (it == cache_.end() || it->second.serial != look.serial) {
        ++counts_["cache-misses"];
        return false;
    }
    if (!same) {
        cache_drop(look.key);
        ++counts_["cache-misses"];
        return false;
    }
    cache_order_.splice(cache_order_.begin(), cache_order_, it->second.order);
    ++counts_["cache-hits"];
    return true;
}

// Keeps the daemon's allow of a held open, when it is sure to be for the
// file as it is: its only name the one asked about, nobody writing it, no
// write closed since it was asked about.
void FanotifyBackend::cache_insert(const Asked& asked) {
    if (asked.op != qivdev::kOpen && asked.op != qivdev::kExec) return;
    struct stat st;
    if (::fstat(asked.fd, &st) != 0 || stamp_of(st) != asked.stamp || st.st_nlink != 1 ||
        !S_ISREG(st.st_mode))
        return;
    const FileKey key = key_of(st);
    const auto& touched = touched_[static_cast<std::size_t>(asked.group)];
    if (const auto t = touched.find(key); t != touched.end() && t->second > asked.epoch) return;
    // Asked before the last clear: perhaps checked with the old bases.
    if (asked.epoch < clear_epoch_) return;
    if (open_for_writing(asked.fd)) {
        ++counts_["cache-busy"];
        return;
    }
    auto it = cache_.find(key);
    if (it != cache_.end() && (it->second.stamp != asked.stamp || it->second.path != asked.path ||
                               it->second.group != asked.group))
        cache_drop(key), it = cache_.end();
    if (it == cache_.end()) {
        while (cache_.size() >= cache_capacity_ && !cache_order_.empty()) {
            cache_.erase(cache_order_.back());
            cache_order_.pop_back();
            ++counts_["cache-evicted"];
        }
        cache_order_.push_front(key);
        it = cache_
                 .emplace(key, CacheEntry{asked.stamp, st.st_mtim, asked.path, 0,
                                          cache_order_.begin(), ++cache_serial_, asked.group})
                 .first;
        ++counts_["cache-added"];
    }
    it->second.ops |= static_cast<uint8_t>(1u << asked.op);
}

void FanotifyBackend::process_marked(pid_t tid, bool trusted) {
    pid_t parent;
    Process process = Process::of(process_of_thread(tid), &parent);
    if (process.pid() == 0) return;
    std::lock_guard lock(mu_);
    // Entries of processes that are gone (or whose pid now names another
    // process) are dropped here, so the list stays as long as the living ones.
    std::erase_if(trusted_, [](const Process& p) { return !p.alive(); });
    watch(process);
    trusted_.push_back(std::move(process));
    ++counts_[trusted ? "trusted" : "exempted"];
}

std::string FanotifyBackend::control(const std::string& word, const std::string&) {
    if (word != "fan") return {};
    reap();
    std::lock_guard lock(mu_);
    forget_dead_holders();
    std::string s =
        "ok marks=" + std::to_string(folders_.size()) +
        " groups=" + std::to_string(groups_.size()) + " notify=" + (notify_fd_ >= 0 ? "1" : "0") +
        " waiting=" + std::to_string(pending_.size() + backlog_.size()) +
        " notes=" + std::to_string(notes_.size()) + " holders=" + std::to_string(holders_.size());
    for (const auto& [key, n] : counts_) s += " " + key + "=" + std::to_string(n);
    return s;
}

// An event of a process tied to the daemon or to the stand-in is allowed:
// waiting for the daemon on the daemon's own opens would never end.
// The process of an event waits for the answer: its pid is its own while
// the event is handled, so a known entry for the pid is about it while the
// entry's process runs.
bool FanotifyBackend::exempt(pid_t pid) {
    for (const Process& p : trusted_)
        if (p.pid() == pid && runs(p)) return true;
    if (const auto it = tree_.find(pid); it != tree_.end()) {
        if (runs(it->second.process)) return it->second.exempt;
        tree_.erase(it);
    }
    pid_t parent;
    Process process = Process::of(pid, &parent);
    if (process.pid() == 0) return false;
    if (tree_.size() >= kTreeEntries) tree_.clear();
    const bool in = in_tree(pid, parent);
    watch(process);
    tree_.emplace(pid, TreeEntry{std::move(process), in});
    return in;
}

bool FanotifyBackend::in_tree(pid_t pid, pid_t parent) {
    unsigned long long start;
    pid_t p = pid;
    for (int depth = 0; depth < kMaxAncestors && p > 0; ++depth) {
        if (p == self_) return true;
        for (const auto& [handle, holder] : holders_)
            if (holder.pid() == p) return true;
        if (p == 1) break;
        if (depth > 0) {
            // An ancestor met before answers for the rest of the chain. It
            // is the one of this pid: the chain's processes were all there
            // when the event was made, so one that had this pid before
            // ended before that and was dropped by the turn's reap().
            if (const auto it = tree_.find(p); it != tree_.end() && runs(it->second.process))
                return it->second.exempt;
            if (!read_stat(p, &parent, &start)) break;
        }
        p = parent;
    }
    return false;
}

void FanotifyBackend::answer(int group, int fd, bool allow) {
    fanotify_response r{};
    r.fd = fd;
    r.response = allow ? FAN_ALLOW : FAN_DENY;
    (void)::write(groups_[static_cast<std::size_t>(group)], &r, sizeof r);
    ::close(fd);
}

// A queue id no request holds, nor one that timed out lately.
std::optional<uint16_t> FanotifyBackend::free_id() {
    const auto now = Clock::now();
    const std::size_t ids = options_.queue_ids;
    if (pending_.size() + retired_.size() >= ids)
        std::erase_if(retired_, [&](const auto& r) { return r.second <= now; });
    if (pending_.size() + retired_.size() >= ids) return std::nullopt;
    for (;; next_id_ = (next_id_ + 1) % ids) {
        const auto id = static_cast<uint16_t>(next_id_);
        if (pending_.count(id) != 0) continue;
        const auto r = retired_.find(id);
        if (r == retired_.end()) break;
        if (r->second > now) continue;
        retired_.erase(r);
        break;
    }
    const auto id = static_cast<uint16_t>(next_id_);
    next_id_ = (next_id_ + 1) % ids;
    return id;
}

void FanotifyBackend::send(uint16_t id, Asked asked) {
    const bool open = asked.fd >= 0;
    device_output(qivdev::build_file_request(asked.uid, static_cast<uint32_t>(asked.pid), id,
                                             asked.path, asked.op, 0),
                  open);
    pending_[id] = std::move(asked);
    ++counts_["requests"];
}

// Asks about a held open now, or as soon as a queue id is free.
void FanotifyBackend::ask(Asked asked) {
    if (asked.deadline < timing_wake_) {
        // Otherwise the thread that times requests out looks again before
        // this request is due, without a wake-up of its own per request.
        timing_wake_ = Clock::time_point::min();
        const uint64_t one = 1;
        (void)::write(tick_fd_, &one, sizeof one);
    }
    if (const auto id = free_id()) {
        send(*id, std::move(asked));
        return;
    }
    ++counts_["backlog"];
    backlog_.push_back(std::move(asked));
}

uint32_t FanotifyBackend::uid_cached(pid_t pid) {
    const auto it = uids_.find(pid);
    if (it != uids_.end()) return it->second;
    const uint32_t uid = uid_of(pid);
    uids_[pid] = uid;
    return uid;
}

// The real uid of the process of a held open, as it is now: asked of the
// pidfd that exempt() keeps for the pid, which names that very process (the
// entry of a process that ended was dropped by exempt(), and the opener
// waits for the answer, so its pid is its own), else read from /proc.
uint32_t FanotifyBackend::opener_uid(pid_t pid) {
    uint32_t uid;
    if (const auto it = tree_.find(pid);
        it != tree_.end() && uid_of_pidfd(it->second.process.fd(), &uid))
        return uid;
    return uid_of(pid);
}

void FanotifyBackend::add_note(pid_t pid, const std::string& path, uint8_t op) {
    if (const auto it = notes_.find(path); it != notes_.end()) {
        // A write closed asks for a check; a rename or removal only drops
        // what the daemon knew of the name, which the check does too.
        if (op == qivdev::kClose) it->second.op = op;
        ++counts_["merged"];
        return;
    }
    const uint32_t uid = uid_cached(pid);
    auto& names = note_users_[uid];
    if (names.size() >= kNotesPerUser || notes_.size() >= kNotesTotal) {
        if (names.empty()) note_users_.erase(uid);
        ++counts_["dropped"];
        return;
    }
    notes_[path] = {op, pid, uid};
    names.push_back(path);
}

// Sends what may go to the daemon: held opens waiting for a queue id first,
// then a few notifications, one user after the other.
void FanotifyBackend::pump() {
    while (!backlog_.empty()) {
        const auto id = free_id();
        if (!id) return;
        Asked asked = std::move(backlog_.front());
        backlog_.pop_front();
        send(*id, std::move(asked));
    }
    if (holders_.empty()) return;
    while (notes_in_flight_ < kNotesInFlight && !notes_.empty()) {
        const auto id = free_id();
        if (!id) return;
        auto user = note_users_.upper_bound(last_user_);
        if (user == note_users_.end()) user = note_users_.begin();
        last_user_ = user->first;
        const std::string path = std::move(user->second.front());
        user->second.pop_front();
        if (user->second.empty()) note_users_.erase(user);
        const auto note = notes_.find(path);
        Asked asked;
        asked.op = note->second.op;
        asked.pid = note->second.pid;
        asked.uid = note->second.uid;
        asked.path = path;
        asked.deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
        notes_.erase(note);
        send(*id, std::move(asked));
        ++notes_in_flight_;
    }
}

// A write was closed, as reported in one content group: the cache drops
// what that group's opens were allowed by, and the first group tells the
// daemon (every group reports every write). Called by the reading thread
// before the group is read again, so that no open read in the group after
// this event is answered from the entry dropped here.
void FanotifyBackend::written_in(int group, const fanotify_event_metadata& event) {
    const int fd = event.fd;
    std::lock_guard lock(mu_);
    forget_dead_holders();
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        const FileKey key = key_of(st);
        cache_drop_in(key, group);
        if (!pending_.empty() || !backlog_.empty() || unsettled_ != 0)
            touched_[static_cast<std::size_t>(group)][key] = ++epoch_;
    }
    if (group == 0 && !holders_.empty()) {
        std::string path;
        FileStamp stamp;
        // Removed since (its UNLINK says all there is to say), or gone
        // from the marked folders.
        if (place(fd, &path, &stamp))
            add_note(event.pid, path, qivdev::kClose);
        else
            ++counts_["unplaced"];
    }
    ::close(fd);
    pump();
}

// A held open: allowed at once when no daemon listens, for an exempt
// process and from the cache; otherwise asked about. The cache's checks of
// the file run outside the lock, beside the other reading threads.
void FanotifyBackend::open_event(int group, const fanotify_event_metadata& event) {
    const int fd = event.fd;
    const uint8_t op = (event.mask & FAN_OPEN_EXEC_PERM) != 0 ? qivdev::kExec : qivdev::kOpen;
    // The file's status only for the cache (a system call less per open
    // without it).
    struct stat st;
    const bool known = cache_on_ && ::fstat(fd, &st) == 0;
    const char* why = nullptr;
    bool cached = false;
    CacheLook look;
    {
        std::lock_guard lock(mu_);
        forget_dead_holders();
        if (holders_.empty())
            why = "unwatched";
        else if (exempt(event.pid))
            why = "exempt";
        if (why != nullptr)
            ++counts_[why];
        else if (cache_capacity_ > 0 && known)
            cached = cache_look(st, op, group, &look);
    }
    if (why != nullptr || (cached && cache_confirm(fd, st, look))) {
        answer(group, fd, true);
        return;
    }
    Asked asked;
    asked.fd = fd;
    asked.group = group;
    asked.op = op;
    asked.pid = event.pid;
    {
        std::lock_guard lock(mu_);
        if (holders_.empty()) {
            // The daemon went while the cache was looked at.
            ++counts_["unwatched"];
            answer(group, fd, true);
            return;
        }
        // Unsettled until asked: a write closed while the file is looked
        // at stales the allow to come.
        asked.epoch = epoch_;
        ++unsettled_;
        asked.uid = opener_uid(event.pid);
    }
    asked.deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    FileKey folder;
    const bool found = locate(fd, &asked.path, &asked.stamp, &folder, false);
    std::lock_guard lock(mu_);
    --unsettled_;
    if (!found || folders_.count(folder) == 0) {
        // Under a mark, yet not to be named: never allowed unasked.
        answer(group, fd, false);
        ++counts_["unplaced"];
        requests_settled();
        return;
    }
    if (holders_.empty()) {
        // The daemon went while the file was looked at.
        ++counts_["unwatched"];
        answer(group, fd, true);
        requests_settled();
        return;
    }
    ask(std::move(asked));
}

void FanotifyBackend::notify_event(const fanotify_event_metadata& event, const uint8_t* raw) {
    // The event's information records follow the metadata, each with its
    // own length: every length is checked against the event's.
    const uint8_t* base = raw;
    std::size_t at = event.metadata_len;
    std::string handle, name;
    fsid_t fsid{};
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
            if (fh.handle_bytes > hdr.len - fixed || fh.handle_bytes > MAX_HANDLE_SZ) return;
            const auto* name_start = base + at + fixed + fh.handle_bytes;
            const std::size_t name_room = hdr.len - fixed - fh.handle_bytes;
            const void* nul = std::memchr(name_start, 0, name_room);
            if (nul == nullptr) return;
            name.assign(reinterpret_cast<const char*>(name_start),
                        static_cast<const uint8_t*>(nul) - name_start);
            handle.assign(reinterpret_cast<const char*>(base + at + sizeof fid),
                          sizeof fh + fh.handle_bytes);
            std::memcpy(&fsid, &fid.fsid, sizeof fsid);
        }
        at += hdr.len;
    }
    if (handle.empty() || name.empty() || name == "." || name.find('/') != std::string::npos)
        return;
    std::lock_guard lock(mu_);
    FileKey folder;
    if (!folder_of_dfid(fsid, handle, &folder)) {
        ++counts_["outside"];
        return;
    }
    if ((event.mask & FAN_ONDIR) != 0) {
        if ((event.mask & (FAN_MOVED_FROM | FAN_DELETE)) != 0) folder_left(folder, name);
        // A folder made or moved in is protected like the rest of the tree.
        if ((event.mask & (FAN_CREATE | FAN_MOVED_TO)) != 0) folder_arrived(folder, name);
        return;
    }
    if (holders_.empty()) return;
    const std::string dir = folder_path(folder);
    const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (dir.empty() || path.size() >= PATH_MAX) {
        ++counts_["unnamed"];
        return;
    }
    if ((event.mask & FAN_DELETE) != 0) add_note(event.pid, path, qivdev::kUnlink);
    if ((event.mask & (FAN_MOVED_FROM | FAN_MOVED_TO)) != 0)
        add_note(event.pid, path, qivdev::kRename);
}

// Hands each event read from the group to handle(metadata, raw bytes of the
// event); at most `reads` reads (0: until the group is empty). Events with
// information records need not end on an 8-byte boundary, so each metadata
// is copied out rather than cast in place.
template <typename Handler>
void read_events(int group, int reads, Handler&& handle) {
    alignas(fanotify_event_metadata) uint8_t buf[64 * 1024];
    for (int done = 0; reads == 0 || done < reads; ++done) {
        const ssize_t n = ::read(group, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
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

// A reading thread: waits for its turn, then for a group with events,
// reads a few of them and answers them.
void FanotifyBackend::read_content() {
    while (read_content_batch()) {
    }
}

// One turn of a reading thread; false when the back end stops. Few events
// are read at a time, so that the other threads take the next ones while
// these are answered. The writes closed among them are applied before the
// turn is handed on, so before any group is read again; opens are answered
// after the turn, in any order: each was read after every write closed
// before it was applied (every group reports every write closed). The
// groups with events take turns (the epoll hands out a ready one after the
// others).
bool FanotifyBackend::read_content_batch() {
    // The content groups report no information records: each event is its
    // metadata.
    constexpr std::size_t kBatch = 4;
    alignas(fanotify_event_metadata) uint8_t buf[kBatch * sizeof(fanotify_event_metadata)];
    fanotify_event_metadata opens[kBatch];
    std::size_t count = 0, first = 0;
    int held = 0;
    std::vector<Answer> answers;
    {
        std::lock_guard turn(read_mu_);
        // The turn is kept while each read brings only a lone open answered
        // within it: handing it on would wake a thread for nothing.
        while (first == count && answers.empty()) {
            count = first = 0;
            ssize_t n;
            // The thread with the turn looks on without sleeping a while
            // (kReadSpin): the kernel module asks in the opener's own
            // context, where the stand-in would otherwise add the wake-up
            // of a reading thread to each open.
            const auto spin_until = Clock::now() + kReadSpin;
            bool spin = true;
            for (;;) {
                if (stop_) return false;
                epoll_event ready;
                const int r = ::epoll_wait(epoll_fd_, &ready, 1, spin ? 0 : -1);
                if (r < 0 && errno != EINTR) {
                    std::perror("qivmon-sim: epoll_wait");
                    return false;
                }
                if (r == 0 && spin) spin = Clock::now() < spin_until;
                if (r != 1) continue;
                if (ready.data.u32 == kStopTag) return false;
                if (ready.data.u32 == kAnswersTag) {
                    answers = take_answers();
                    if (!answers.empty()) break;
                    continue;
                }
                held = static_cast<int>(ready.data.u32);
                // Nothing after all; or an event the kernel could not open for
                // us (no descriptor left), which it has refused and taken off
                // the group: the thread goes on with the next one.
                n = ::read(groups_[static_cast<std::size_t>(held)], buf, sizeof buf);
                if (n > 0) break;
            }
            if (!answers.empty()) break;
            // Processes that ended before these events were made are dropped
            // first: their pids may name the events' processes now.
            reap();
            const auto size = static_cast<std::size_t>(n);
            for (std::size_t at = 0; at + sizeof(fanotify_event_metadata) <= size;) {
                fanotify_event_metadata event;
                std::memcpy(&event, buf + at, sizeof event);
                if (event.event_len < sizeof event || event.event_len > size - at) break;
                at += event.event_len;
                if (event.fd < 0) continue;
                if (event.vers != FANOTIFY_METADATA_VERSION || (event.mask & FAN_Q_OVERFLOW) != 0) {
                    ::close(event.fd);
                } else if ((event.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0) {
                    opens[count++] = event;
                } else if ((event.mask & FAN_CLOSE_WRITE) != 0) {
                    written_in(held, event);
                } else {
                    ::close(event.fd);
                }
            }
            // A lone open while no other thread answers any (few openers) is
            // answered before the turn is handed on: waking the next thread
            // would only delay it.
            if (count == 1 && size < sizeof buf && answering_ == 0)
                open_event(held, opens[first++]);
        }
    }
    ++answering_;
    for (Answer& a : answers) settle(std::move(a));
    for (std::size_t i = first; i < count; ++i) open_event(held, opens[i]);
    --answering_;
    return true;
}

// One read's worth of notifications at a time: held opens are read between.
void FanotifyBackend::read_notify() {
    {
        std::lock_guard lock(mu_);
        uids_.clear();
    }
    read_events(notify_fd_, 1, [this](const fanotify_event_metadata& e, const uint8_t* raw) {
        notify_event(e, raw);
    });
    std::lock_guard lock(mu_);
    pump();
}

int FanotifyBackend::poll_timeout_ms() {
    std::lock_guard lock(mu_);
    timing_wake_ = Clock::time_point::max();
    if (pending_.empty() && backlog_.empty()) return -1;
    auto first = Clock::time_point::max();
    for (const auto& [id, a] : pending_) first = std::min(first, a.deadline);
    for (const Asked& a : backlog_) first = std::min(first, a.deadline);
    const auto now = Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
    // While opens wait, a daemon that died is noticed within this time.
    const int wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, kHolderCheckMs));
    timing_wake_ = now + std::chrono::milliseconds(wait_ms);
    return wait_ms;
}

void FanotifyBackend::expire() {
    std::lock_guard lock(mu_);
    if (!pending_.empty() || !backlog_.empty()) forget_dead_holders();
    const auto now = Clock::now();
    std::unordered_set<uint16_t> expired;
    std::erase_if(pending_, [&](const auto& entry) {
        const Asked& a = entry.second;
        if (a.deadline > now) return false;
        if (a.fd >= 0) {
            answer(a.group, a.fd, true);
            ++counts_["timeouts"];
        } else {
            --notes_in_flight_;
        }
        expired.insert(entry.first);
        return true;
    });
    std::erase_if(backlog_, [&](const Asked& a) {
        if (a.deadline > now) return false;
        answer(a.group, a.fd, true);
        ++counts_["timeouts"];
        return true;
    });
    if (!expired.empty()) {
        // A request the daemon has not read is not wanted any more; one it
        // has read may still be answered late: its id is not given to
        // another request for one more time-out, so that late answer is
        // dropped.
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
    pump();
    requests_settled();
}

void FanotifyBackend::run() {
    while (!stop_) {
        // The reading threads take the held opens; this thread takes the
        // notifications, one read at a time, and the time-outs.
        pollfd fds[4] = {{wake_fd_, POLLIN, 0},
                         {tick_fd_, POLLIN, 0},
                         {live_fd_, POLLIN, 0},
                         {notify_fd_, POLLIN, 0}};
        const int n = ::poll(fds, notify_fd_ >= 0 ? 4 : 3, poll_timeout_ms());
        if (n < 0 && errno != EINTR) {
            std::perror("qivmon-sim: poll");
            return;
        }
        // A daemon that ended goes at once, and its waiting opens with it.
        reap();
        uint64_t ticks;
        (void)::read(tick_fd_, &ticks, sizeof ticks);
        if (notify_fd_ >= 0) read_notify();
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
