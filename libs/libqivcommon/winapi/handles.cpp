/*
 * Builds waitable objects on pipes: an object is signalled while bytes sit in its pipe, and a wait
 * takes it by reading them. Create and open calls fill a slot of one process-wide table and return
 * the slot's address as the handle; later calls turn it back into the record, and CloseHandle
 * empties the slot. Unnamed objects use a socket pair, named ones a FIFO that other processes find
 * by path, where flock shows who still has it open and fcntl record locks guard updates. Waits
 * poll the read ends, try to take, and poll again when another process was quicker.
 */
#include "winapi/handles.h"

#include "files/temp_dir.h"
#include "winapi/compat_internal.h"
#include "winapi/heaps.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

namespace compat_detail {
namespace {

constexpr const char* kSharedPrefix = "libcompat_";
constexpr const char* kMutexSuffix = "_mutex";
constexpr const char* kSemaphoreSuffix = "_semaphore";
constexpr const char* kEventSuffix = "_event";
constexpr int kSignalChunk = 100;

struct LayerState {
    // A handle is the address of an element here, so the array has to stay in place; a container
    // that moves its elements would break handles already given out.
    CompatHandle* slots[kCompatHandleSlots] = {};
    // Shared by the whole process, not kept per thread. Element 0, added by ensure_init, holds the
    // last-error code, so TlsAlloc hands out 1 first.
    std::vector<DWORD> tls;
    DWORD last_error_key = 0;
    long start_seconds = 0;
    std::string temp_directory;
    std::string shared_directory;
    bool shared_ok = false;
    bool shared_checked = false;
    int init_count = 0;
    bool set_up = false;
};

LayerState& state() {
    static LayerState s;
    return s;
}

// A folder that only the effective user can use: a real folder (not a link),
// owned by the effective user, without group or other permissions.
bool private_folder(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    // The mask 077 keeps the group and other bits: mode 0700 gives 0 and passes, 0750 gives 050
    // and fails.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void decide_folders(LayerState& s) {
    s.temp_directory = qivio::temp_dir() + "/";
    s.shared_directory = s.temp_directory + "qivcompat-" + std::to_string(geteuid()) + "/";
}

// The default shared folder is made when named objects are first used.
void check_default_shared(LayerState& s) {
    if (s.shared_checked) return;
    s.shared_checked = true;
    // The slash is cut off because lstat follows a link when the path ends in one, and
    // private_folder has to see the link itself.
    std::string dir = s.shared_directory.substr(0, s.shared_directory.size() - 1);
    mkdir(dir.c_str(), 0700);  // an existing folder is checked below
    s.shared_ok = private_folder(dir);
}

}  // namespace

// The body runs once per process and is not repeated after compat_done, so TLS values, start time
// and folders outlive a shutdown. GetLastError and SetLastError call it because they index into
// tls.
void ensure_init() {
    LayerState& s = state();
    if (s.set_up) return;
    s.set_up = true;
    s.tls.push_back(0);
    s.last_error_key = static_cast<DWORD>(s.tls.size() - 1);
    for (auto& slot : s.slots) slot = nullptr;
    struct timeval tv {};
    s.start_seconds = gettimeofday(&tv, nullptr) == 0 ? tv.tv_sec : 0;
    decide_folders(s);
}

// Takes the lowest empty slot; null means a full table or no memory, and setting last error is
// left to the caller. Freed slots are used again, so a later object can get an earlier handle
// value.
HANDLE alloc_handle(int type) {
    ensure_init();
    LayerState& s = state();
    for (int i = 0; i < kCompatHandleSlots; ++i) {
        if (!s.slots[i]) {
            auto* rec = new (std::nothrow) CompatHandle;
            if (!rec) return nullptr;
            rec->type = type;
            s.slots[i] = rec;
            return static_cast<HANDLE>(&s.slots[i]);
        }
    }
    return nullptr;
}

// Compares integers so that a value can be tested without being dereferenced. With 8-byte
// pointers, a handle 24 bytes past the first slot is index 3; one below the table, between two
// slots, past the end or at an empty slot gives -1.
int handle_index(HANDLE h) {
    ensure_init();
    LayerState& s = state();
    auto addr = reinterpret_cast<std::uintptr_t>(h);
    auto base = reinterpret_cast<std::uintptr_t>(&s.slots[0]);
    if (addr < base) return -1;
    std::uintptr_t diff = addr - base;
    if (diff % sizeof(CompatHandle*) != 0) return -1;
    std::uintptr_t idx = diff / sizeof(CompatHandle*);
    if (idx >= static_cast<std::uintptr_t>(kCompatHandleSlots) || !s.slots[idx]) return -1;
    return static_cast<int>(idx);
}

CompatHandle* handle_record(HANDLE h, int type) {
    int idx = handle_index(h);
    if (idx < 0) return nullptr;
    CompatHandle* rec = state().slots[idx];
    if (type >= 0 && rec->type != type) return nullptr;
    return rec;
}

// Deletes the record, whose descriptors and path destroy needs, so destroy or destroy_sync has to
// run first once the object has something open.
void free_slot(HANDLE h) {
    int idx = handle_index(h);
    if (idx < 0) return;
    delete state().slots[idx];
    state().slots[idx] = nullptr;
}

std::string shared_path(const std::string& name) {
    ensure_init();
    std::string p = state().shared_directory + kSharedPrefix + name;
    if (p.size() > 4095) p.resize(4095);
    return p;
}

bool shared_directory_ok() {
    ensure_init();
    check_default_shared(state());
    return state().shared_ok;
}

namespace {

bool is_sync_type(int type) {
    return type == kMutex || type == kSemaphore || type == kEvent || type == kMutexLike;
}

void destroy_sync(CompatHandle* rec) {
    if (!rec->fifo_path.empty() && rec->read_fd >= 0) {
        // A read end that can be locked exclusively is open nowhere else.
        if (flock(rec->read_fd, LOCK_EX | LOCK_NB) == 0) unlink(rec->fifo_path.c_str());
        flock(rec->read_fd, LOCK_UN);
    }
    if (rec->read_fd >= 0) close(rec->read_fd);
    if (rec->write_fd >= 0) close(rec->write_fd);
    rec->read_fd = rec->write_fd = -1;
}

void destroy(CompatHandle* rec) {
    if (is_sync_type(rec->type))
        destroy_sync(rec);
    else
        destroy_file_like(rec);
}

// Record lock of a whole FIFO around a signal update (waits until granted).
void fifo_lock(int fd, short type) {
    // Start and length stay 0, which covers the whole file. The lock type has to fit the
    // descriptor: F_RDLCK needs the read end, F_WRLCK the write end.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLKW, &fl) != 0 && errno == EINTR) {
    }
}

bool fifo_try_read_lock(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// Record locks belong to the process and the file, not to the descriptor, so this drops the
// process's lock on the FIFO whichever end was used to take it.
void fifo_unlock(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &fl);
}

// Folders in a name are dropped: "a/queue" and "b/queue" both give "queue" and so mean the same
// object.
std::string last_component(const char* name) {
    const char* slash = strrchr(name, '/');
    if (!slash) return name;
    if (slash == name && slash[1] == '\0') return "/";
    return slash + 1;
}

const char* suffix_of(int type) {
    switch (type) {
        case kMutex:
            return kMutexSuffix;
        case kSemaphore:
            return kSemaphoreSuffix;
        default:
            return kEventSuffix;
    }
}

std::string fifo_path_for(const char* name, int type) {
    return shared_path(last_component(name) + suffix_of(type));
}

// Lets a second create or open in this process share the first record. Closing a further
// descriptor of the same FIFO would drop the process's record locks on it.
HANDLE find_named(const std::string& path, int type) {
    LayerState& s = state();
    for (auto& slot : s.slots) {
        if (slot && slot->type == type && slot->fifo_path == path)
            return static_cast<HANDLE>(&slot);
    }
    return nullptr;
}

void drain(int fd) {
    char buf[kSignalChunk];
    ssize_t n = read(fd, buf, sizeof buf);
    (void)n;
}

// Opens both ends of the FIFO at rec->fifo_path, discards stale signals of an
// abandoned object (nobody else holds it open) and takes the shared flock.
// Returns false with errno set; *abandoned tells whether it was abandoned.
bool open_fifo_ends(CompatHandle* rec, bool* abandoned) {
    // The read end comes first because a non-blocking open for writing fails with ENXIO while a
    // FIFO has no reader. O_NOFOLLOW refuses a link at this path.
    rec->read_fd = open(rec->fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (rec->read_fd < 0) return false;
    struct stat st {};
    if (fstat(rec->read_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = EACCES;
        return false;
    }
    // Holding a write end here as well keeps an empty FIFO from reporting end of file, so poll
    // sleeps until a signal arrives.
    rec->write_fd = open(rec->fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (rec->write_fd < 0) return false;
    *abandoned = false;
    if (flock(rec->read_fd, LOCK_EX | LOCK_NB) == 0) {
        *abandoned = true;
        drain(rec->read_fd);
    }
    // Turns the exclusive lock into a shared one, or takes a shared one. It lasts while the read
    // end is open and tells other processes that the object is in use.
    flock(rec->read_fd, LOCK_SH);
    return true;
}

// True only when all bytes went in; the ends are non-blocking, so a full pipe gives false. A
// caller that holds the FIFO's read lock must not use this, because the unlock at the end would
// release that lock too.
bool write_signal(CompatHandle* rec, const void* data, size_t len) {
    bool named = !rec->fifo_path.empty();
    if (named) fifo_lock(rec->write_fd, F_WRLCK);
    ssize_t n = write(rec->write_fd, data, len);
    if (named) fifo_unlock(rec->write_fd);
    return n == static_cast<ssize_t>(len);
}

// Reads the semaphore's count (0 when its pipe is empty).
LONG read_count(CompatHandle* rec) {
    // Reading takes the number out of the pipe, so a caller that wants to keep a count has to
    // write one back.
    LONG count = 0;
    ssize_t n = read(rec->read_fd, &count, sizeof count);
    return n == static_cast<ssize_t>(sizeof count) ? count : 0;
}

// A count of 0 is stored as an empty pipe, which is what makes poll wait. No lock is taken here;
// for a named object the callers already hold one.
void write_count(CompatHandle* rec, LONG count) {
    if (count > 0) {
        ssize_t n = write(rec->write_fd, &count, sizeof count);
        (void)n;
    }
}

// The meaning of `initial` depends on the type: nonzero is owned for a mutex and set for an event,
// while a semaphore takes it as its count. ERROR_ALREADY_EXISTS comes with a usable handle, and
// the signals of that object are left as they are.
HANDLE create_sync(int type, const char* name, LONG initial, LONG maximum, bool manual) {
    ensure_init();
    SetLastError(0);
    std::string path;
    if (name) {
        if (!shared_directory_ok()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        path = fifo_path_for(name, type);
        if (HANDLE same = find_named(path, type)) {
            handle_record(same)->refs++;
            SetLastError(ERROR_ALREADY_EXISTS);
            return same;
        }
    }
    HANDLE h = alloc_handle(type);
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    CompatHandle* rec = handle_record(h);
    if (!name) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            set_last_error_from_errno(errno);
            free_slot(h);
            return INVALID_HANDLE_VALUE;
        }
        // A read that finds nothing has to return at once, since take_signal uses that as its
        // answer.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
        rec->read_fd = sv[0];
        rec->write_fd = sv[1];
    } else {
        rec->fifo_path = path;
        if (mkfifo(path.c_str(), 0660) != 0) {
            if (errno != EEXIST) {
                set_last_error_from_errno(errno);
                free_slot(h);
                return INVALID_HANDLE_VALUE;
            }
            SetLastError(ERROR_ALREADY_EXISTS);
        }
        bool abandoned = false;
        if (!open_fifo_ends(rec, &abandoned)) {
            // errno is stored before the cleanup, whose system calls may change it.
            set_last_error_from_errno(errno);
            destroy_sync(rec);
            free_slot(h);
            return INVALID_HANDLE_VALUE;
        }
        // A FIFO left by processes that are gone counts as new: clearing the code lets the initial
        // signal be written below, after the drain.
        if (abandoned) SetLastError(0);
    }
    rec->manual_reset = manual;
    rec->maximum = maximum;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        static const char one = 1;
        // A free mutex is one byte in the pipe, so an initially owned one starts empty. A
        // semaphore with count 3 gets a single LONG of value 3, not three bytes.
        if (type == kMutex && initial == 0) write_signal(rec, &one, 1);
        if (type == kEvent && initial != 0) write_signal(rec, &one, 1);
        if (type == kSemaphore && initial > 0) write_signal(rec, &initial, sizeof initial);
    }
    return h;
}

// Makes no FIFO, unlike create_sync: a missing one ends with ERROR_FILE_NOT_FOUND through the
// errno mapping. Opening a name this process already has returns the same handle with one more
// reference, to be closed separately.
HANDLE open_sync(int type, const char* name) {
    ensure_init();
    SetLastError(0);
    if (!name || !shared_directory_ok()) {
        SetLastError(name ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = fifo_path_for(name, type);
    if (HANDLE same = find_named(path, type)) {
        handle_record(same)->refs++;
        return same;
    }
    HANDLE h = alloc_handle(type);
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    CompatHandle* rec = handle_record(h);
    rec->fifo_path = path;
    bool abandoned = false;
    if (!open_fifo_ends(rec, &abandoned)) {
        set_last_error_from_errno(errno);
        destroy_sync(rec);
        free_slot(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Takes one object's signal; true when something was taken. `taken` keeps
// what was read so that it can be given back.
bool take_signal(CompatHandle* rec, std::vector<char>* taken) {
    char buf[kSignalChunk];
    if (rec->type == kSemaphore) {
        LONG count = read_count(rec);
        if (count <= 0) return false;
        // The count was read out whole: from 3 the remaining 2 goes back, from 1 nothing does and
        // the object stops being ready.
        if (count >= 2) write_count(rec, count - 1);
        if (taken) taken->assign(1, 1);
        return true;
    }
    // One read takes the queued bytes up to kSignalChunk, so an auto-reset event set three times
    // in a row satisfies one wait, not three.
    ssize_t n = read(rec->read_fd, buf, sizeof buf);
    if (n <= 0) return false;
    // A manual-reset event stays set for later waiters, so the same bytes go back until ResetEvent
    // reads them.
    if (rec->type == kEvent && rec->manual_reset) {
        ssize_t w = write(rec->write_fd, buf, static_cast<size_t>(n));
        (void)w;
    }
    if (taken) taken->assign(buf, buf + n);
    return true;
}

// Gives back a signal taken by take_signal (used when a wait for all objects
// could not take every object).
void give_back(CompatHandle* rec, const std::vector<char>& taken) {
    if (taken.empty()) return;
    if (rec->type == kSemaphore) {
        LONG count = read_count(rec);
        write_count(rec, count + 1);
        return;
    }
    // take_signal has already put these bytes back; writing them again would double them.
    if (rec->type == kEvent && rec->manual_reset) return;
    ssize_t w = write(rec->write_fd, taken.data(), taken.size());
    (void)w;
}

bool collect(DWORD count, const HANDLE* handles, std::vector<CompatHandle*>* recs) {
    for (DWORD i = 0; i < count; ++i) {
        CompatHandle* rec = handle_record(handles[i]);
        if (!rec) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!is_sync_type(rec->type)) return false;
        recs->push_back(rec);
    }
    return true;
}

// Polls the watched read ends until one is readable or the deadline passes
// (none: no limit); 1 ready, 0 time-out, -1 failure. `ready` tells which
// objects are readable. poll has no descriptor limit, unlike an fd_set.
int wait_ready(const std::vector<CompatHandle*>& recs, const std::vector<bool>& watch,
               const std::chrono::steady_clock::time_point* deadline, std::vector<bool>* ready) {
    std::vector<struct pollfd> fds;
    std::vector<size_t> index;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (!watch[i]) continue;
        fds.push_back({recs[i]->read_fd, POLLIN, 0});
        index.push_back(i);
    }
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Worked out afresh after an interruption, so signals do not lengthen the wait.
            // Rounding up makes 0.4 ms left wait 1 ms instead of ending early, and the lower bound
            // 0 matters because poll takes a negative time as no limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            timeout = static_cast<int>(
                std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 0x7fffffff));
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n > 0) {
            ready->assign(recs.size(), false);
            for (size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents & POLLNVAL) {
                    // A closed descriptor: never ready, fail as select would.
                    set_last_error_from_errno(EBADF);
                    return -1;
                }
                if (fds[k].revents != 0) (*ready)[index[k]] = true;
            }
            return 1;
        }
        if (n == 0) return 0;
        if (errno != EINTR) {
            set_last_error_from_errno(errno);
            return -1;
        }
    }
}

// Takes the signal of the first ready object that gives one; its index, or
// -1 when another waiter was faster for each of them.
long take_any(const std::vector<CompatHandle*>& recs, const std::vector<bool>& ready) {
    // Lower positions win when several are ready. Readiness is only a hint, since another process
    // may empty the pipe after the poll; the read in take_signal decides.
    for (size_t i = 0; i < recs.size(); ++i) {
        CompatHandle* rec = recs[i];
        if (!ready[i]) continue;
        bool named = !rec->fifo_path.empty();
        if (named && !fifo_try_read_lock(rec->read_fd)) continue;
        bool got = take_signal(rec, nullptr);
        if (named) fifo_unlock(rec->read_fd);
        if (got) return static_cast<long>(i);
    }
    return -1;
}

// Takes every object's signal, or none: what was taken before an object
// came up empty is given back so that no signal is lost.
bool take_all(const std::vector<CompatHandle*>& recs) {
    // Positions whose FIFO was locked, so that exactly these are unlocked at the end, also when a
    // later lock was refused.
    std::vector<size_t> locked;
    bool all_locked = true;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (recs[i]->fifo_path.empty()) continue;
        if (!fifo_try_read_lock(recs[i]->read_fd)) {
            all_locked = false;
            break;
        }
        locked.push_back(i);
    }
    bool all_taken = false;
    if (all_locked) {
        std::vector<std::vector<char>> taken(recs.size());
        // If object 2 of four comes up empty, n stays 2 and only objects 0 and 1 are given back.
        size_t n = 0;
        for (; n < recs.size(); ++n)
            if (!take_signal(recs[n], &taken[n])) break;
        all_taken = n == recs.size();
        if (!all_taken)
            for (size_t i = 0; i < n; ++i) give_back(recs[i], taken[i]);
    }
    for (size_t i : locked) fifo_unlock(recs[i]->read_fd);
    return all_taken;
}

// The one wait of both kinds. Waiting for any object returns the index of the
// object taken. Waiting for all takes the objects only when one poll finds
// every object ready: while some are not, only those are watched, and once
// they are, the whole set is watched again.
DWORD wait_objects(DWORD count, const HANDLE* handles, DWORD timeout_ms, bool all) {
    SetLastError(0);
    std::vector<CompatHandle*> recs;
    if (!collect(count, handles, &recs)) return WAIT_FAILED;
    std::chrono::steady_clock::time_point deadline;
    if (timeout_ms != INFINITE)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::chrono::steady_clock::time_point* limit =
        timeout_ms == INFINITE ? nullptr : &deadline;
    std::vector<bool> watch(recs.size(), true);
    std::vector<bool> ready;
    for (;;) {
        int r = wait_ready(recs, watch, limit, &ready);
        if (r == 0) return WAIT_TIMEOUT;
        if (r < 0) return WAIT_FAILED;
        if (!all) {
            long taken = take_any(recs, ready);
            if (taken >= 0) return static_cast<DWORD>(taken);
            continue;
        }
        size_t watched = 0, ready_count = 0;
        for (size_t i = 0; i < recs.size(); ++i) {
            if (!watch[i]) continue;
            ++watched;
            if (ready[i]) ++ready_count;
        }
        // Objects already ready would make poll return at once, over and over. With A and C ready
        // out of three, only B stays watched.
        if (ready_count < watched) {
            for (size_t i = 0; i < recs.size(); ++i)
                if (watch[i] && ready[i]) watch[i] = false;
            continue;
        }
        // B is ready now, but A or C may have been taken meanwhile, so one more poll has to see
        // all three together.
        if (watched < recs.size()) {
            std::fill(watch.begin(), watch.end(), true);
            continue;
        }
        if (take_all(recs)) return 0;
    }
}

}  // namespace
}  // namespace compat_detail

using namespace compat_detail;

int compat_init() {
    ensure_init();
    return ++state().init_count;
}

// Without an earlier compat_init it returns 0 and frees nothing. On reaching 0 it destroys objects
// whatever their reference count, so handles kept past that point are no longer valid.
int compat_done() {
    LayerState& s = state();
    if (s.init_count <= 0) return 0;
    if (--s.init_count == 0) {
        for (auto& slot : s.slots) {
            if (slot) {
                destroy(slot);
                delete slot;
                slot = nullptr;
            }
        }
        clear_views();
        // Frees the blocks of the process heap; its record is static and can be used for new
        // blocks afterwards.
        HeapDestroy(GetProcessHeap());
    }
    return s.init_count;
}

const char* compat_temp_directory() {
    ensure_init();
    return state().temp_directory.c_str();
}

// The pointer is good only until compat_set_shared_directory changes the string.
const char* compat_shared_directory() {
    ensure_init();
    return state().shared_directory.c_str();
}

BOOL compat_set_shared_directory(const char* path) {
    ensure_init();
    SetLastError(0);
    if (!path || !*path) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // Trailing slashes go so that lstat looks at a link and not through it: "/srv/x//" becomes
    // "/srv/x", while "/" is kept.
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!private_folder(dir)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Applies to names used from now on; objects already open keep the path they were made with.
    state().shared_directory = dir == "/" ? dir : dir + "/";
    state().shared_ok = true;
    state().shared_checked = true;
    return 1;
}

DWORD GetLastError() {
    ensure_init();
    return state().tls[state().last_error_key];
}

void SetLastError(DWORD code) {
    ensure_init();
    state().tls[state().last_error_key] = code;
}

// An errno with no entry stores 0, so a failed call can leave last error at 0 and callers have to
// go by its return value.
void set_last_error_from_errno(int err) {
    DWORD code = 0;
    switch (err) {
        case EPERM:
        case EACCES:
        case ETXTBSY:
        case EROFS:
            code = ERROR_ACCESS_DENIED;
            break;
        case ENOENT:
            code = ERROR_FILE_NOT_FOUND;
            break;
        case ENOMEM:
            code = ERROR_NOT_ENOUGH_MEMORY;
            break;
        case EEXIST:
            code = ERROR_FILE_EXISTS;
            break;
        case ENFILE:
        case EMFILE:
            code = ERROR_TOO_MANY_OPEN_FILES;
            break;
        case ENOSPC:
            code = ERROR_DISK_FULL;
            break;
        default:
            code = 0;
    }
    SetLastError(code);
}

DWORD TlsAlloc() {
    ensure_init();
    state().tls.push_back(0);
    return static_cast<DWORD>(state().tls.size() - 1);
}

DWORD TlsGetValue(DWORD index) {
    ensure_init();
    return index < state().tls.size() ? state().tls[index] : 0;
}

BOOL TlsSetValue(DWORD index, DWORD value) {
    ensure_init();
    if (index >= state().tls.size()) return 0;
    state().tls[index] = value;
    return 1;
}

BOOL CloseHandle(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Counts this process's references only. When they are used up, destroy runs before free_slot
    // because it still needs the record.
    if (--rec->refs <= 0) {
        destroy(rec);
        free_slot(h);
    }
    return 1;
}

BOOL CheckHandle(HANDLE h) {
    SetLastError(0);
    if (!handle_record(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

// The byte in the pipe is the permission to own; no owner is recorded. A holder that waits again
// finds the pipe empty, so the mutex is not recursive.
HANDLE CreateMutex(void*, BOOL initially_owned, const char* name) {
    return create_sync(kMutex, name, initially_owned ? 1 : 0, 0, false);
}

HANDLE OpenMutex(DWORD, BOOL, const char* name) {
    return open_sync(kMutex, name);
}

BOOL ReleaseMutex(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kMutex);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    static const char one = 1;
    write_signal(rec, &one, 1);
    return 1;
}

HANDLE CreateEvent(void*, BOOL manual_reset, BOOL initial_state, const char* name) {
    return create_sync(kEvent, name, initial_state ? 1 : 0, 0, manual_reset != 0);
}

HANDLE OpenEvent(DWORD, BOOL, const char* name) {
    return open_sync(kEvent, name);
}

BOOL SetEvent(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kEvent);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    static const char one = 1;
    return write_signal(rec, &one, 1) ? 1 : 0;
}

BOOL ResetEvent(HANDLE h) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kEvent);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    bool named = !rec->fifo_path.empty();
    if (named) fifo_lock(rec->read_fd, F_RDLCK);
    char buf[kSignalChunk];
    ssize_t n = read(rec->read_fd, buf, sizeof buf);
    if (named) fifo_unlock(rec->read_fd);
    return n == kSignalChunk ? 1 : 0;
}

// A waiter in another process is released only if it reads between the two steps.
BOOL PulseEvent(HANDLE h) {
    BOOL set = SetEvent(h);
    if (!set) return 0;
    return ResetEvent(h) == 1 ? 1 : 0;
}

HANDLE CreateSemaphore(void*, LONG initial_count, LONG maximum_count, const char* name) {
    return create_sync(kSemaphore, name, initial_count, maximum_count, false);
}

HANDLE OpenSemaphore(DWORD, BOOL, const char* name) {
    return open_sync(kSemaphore, name);
}

BOOL ReleaseSemaphore(HANDLE h, LONG, LONG* previous_count) {
    SetLastError(0);
    CompatHandle* rec = handle_record(h, kSemaphore);
    if (!rec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    bool named = !rec->fifo_path.empty();
    if (named) fifo_lock(rec->read_fd, F_RDLCK);
    LONG count = read_count(rec);
    if (previous_count) *previous_count = count;
    // read_count has emptied the pipe, so the count is written back even at the maximum: with a
    // maximum of 5, count 2 becomes 3 and 5 stays 5.
    if (count < rec->maximum) ++count;
    write_count(rec, count);
    if (named) fifo_unlock(rec->read_fd);
    return 0;
}

DWORD WaitForAnyObjects(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    return wait_objects(count, handles, timeout_ms, false);
}

DWORD WaitForAllObjects(DWORD count, const HANDLE* handles, DWORD timeout_ms) {
    return wait_objects(count, handles, timeout_ms, true);
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms) {
    return WaitForAnyObjects(1, &h, timeout_ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms) {
    // An empty set would otherwise be polled until the time-out, or forever with INFINITE.
    if (count == 0) return 0;
    return wait_all ? WaitForAllObjects(count, handles, timeout_ms)
                    : WaitForAnyObjects(count, handles, timeout_ms);
}

DWORD GetTickCount() {
    ensure_init();
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    // Set up at second 100 and called at 102.345, this gives 2345. Only whole seconds of the start
    // are kept, so the first value can already be as high as 999; the cast wraps after about 49.7
    // days.
    return static_cast<DWORD>((tv.tv_sec - state().start_seconds) * 1000 + tv.tv_usec / 1000);
}

// Returns the new value, 6 from 5, whereas InterlockedExchangeAdd returns the old one: adding 3 to
// 5 stores 8 and returns 5.
LONG InterlockedIncrement(volatile LONG* p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(volatile LONG* p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* p, LONG value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(volatile LONG* p, LONG addend) {
    return __atomic_fetch_add(p, addend, __ATOMIC_SEQ_CST);
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}
