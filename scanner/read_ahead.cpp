#include "scanner/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

// Each side polls this long before it sleeps: the other side is usually a
// few microseconds away, and a wake-up costs the waker a system call and
// the sleeper the scheduler's delay.
constexpr std::chrono::microseconds kPollTime{20};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Polls `ready` for up to kPollTime; its last answer.
template <typename Ready>
bool poll_for(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kPollTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            pause_briefly();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

}  // namespace

ReadAhead::ReadAhead(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

ReadAhead::~ReadAhead() {
    if (worker_.joinable()) {
        drop();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        worker_cv_.notify_one();
        worker_.join();
    }
    for (Slot& slot : slots_) {
        if (slot.file.fd >= 0) ::close(slot.file.fd);
    }
}

void ReadAhead::submit(int dir_fd, const char* name) {
    const uint64_t n = submitted_.load(std::memory_order_relaxed);
    Slot& slot = slots_[n % slots_.size()];
    slot.dir_fd = dir_fd;
    slot.name = name;
    // Allocated here: the worker makes only system calls (a fork of the
    // walking thread never finds it holding an allocator's lock).
    if (!slot.buffer) slot.buffer.reset(new unsigned char[kPrefixSize]);
    submitted_.store(n + 1);
    if (!worker_.joinable()) {
        // Signals stay the walking thread's: a stop interrupts what it waits for.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        worker_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

void ReadAhead::flush() {
    if (worker_sleeps_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        worker_cv_.notify_one();
    }
}

void ReadAhead::wait_for(const std::atomic<uint64_t>& counter, uint64_t count) {
    flush();
    if (poll_for([&] { return counter.load(std::memory_order_acquire) >= count; })) return;
    std::unique_lock<std::mutex> lock(mutex_);
    walk_sleeps_.store(true);
    while (counter.load() < count) walk_cv_.wait(lock);
    walk_sleeps_.store(false);
}

const ReadAhead::File& ReadAhead::take() {
    wait_for(done_, taken_ + 1);
    return slots_[taken_++ % slots_.size()].file;
}

void ReadAhead::release() {
    released_.store(released_.load(std::memory_order_relaxed) + 1);
}

void ReadAhead::drop() {
    const uint64_t submitted = submitted_.load(std::memory_order_relaxed);
    if (taken_ != submitted) {
        cancel_below_.store(submitted);
        wait_for(done_, submitted);
        taken_ = submitted;
        released_.store(submitted);
    }
    const uint64_t released = released_.load(std::memory_order_relaxed);
    if (closed_.load() < released) wait_for(closed_, released);
}

void ReadAhead::run() {
    const std::size_t size = slots_.size();
    auto close_released = [&](uint64_t below) {
        uint64_t closed = closed_.load(std::memory_order_relaxed);
        if (closed >= below) return;
        for (; closed < below; ++closed) {
            File& file = slots_[closed % size].file;
            if (file.fd >= 0) ::close(file.fd);
            file.fd = -1;
        }
        closed_.store(closed);
        if (walk_sleeps_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            walk_cv_.notify_one();
        }
    };
    for (;;) {
        const uint64_t done = done_.load(std::memory_order_relaxed);
        if (done < submitted_.load(std::memory_order_acquire)) {
            // The slot's last file was released before this one came.
            if (done >= size) close_released(done - size + 1);
            Slot& slot = slots_[done % size];
            if (done < cancel_below_.load()) {
                slot.file = File{};
                slot.file.open_error = ECANCELED;
            } else {
                read_one(slot);
            }
            done_.store(done + 1);
            if (walk_sleeps_.load()) {
                std::lock_guard<std::mutex> lock(mutex_);
                walk_cv_.notify_one();
            }
            continue;
        }
        close_released(released_.load(std::memory_order_acquire));
        if (poll_for([&] {
                return done_.load(std::memory_order_relaxed) <
                       submitted_.load(std::memory_order_acquire);
            }))
            continue;
        std::unique_lock<std::mutex> lock(mutex_);
        worker_sleeps_.store(true);
        if (!ending_ && done_.load() == submitted_.load() && closed_ == released_.load())
            worker_cv_.wait(lock);
        worker_sleeps_.store(false);
        if (ending_ && done_.load() == submitted_.load()) {
            lock.unlock();
            close_released(released_.load());
            return;
        }
    }
}

void ReadAhead::read_one(Slot& slot) {
    File& file = slot.file;
    file = File{};
    const int fd = ::openat(slot.dir_fd, slot.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        file.open_error = errno;
        return;
    }
    file.fd = fd;
    if (::fstat(fd, &file.st) != 0) {
        file.stat_error = errno;
        return;
    }
    // Only a regular file is read: anything swapped in meanwhile is left to
    // the walk, which skips it.
    if (!S_ISREG(file.st.st_mode) || file.st.st_size <= 0) return;
    const uint32_t want = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(file.st.st_size), kPrefixSize));
    uint32_t got = 0;
    // A failed or short read leaves the rest to the engine, which meets
    // the same end or error itself.
    while (got < want) {
        const ssize_t n = ::pread(fd, slot.buffer.get() + got, want - got, got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    file.length = got;
    file.prefix = got > 0 ? slot.buffer.get() : nullptr;
}

std::size_t default_read_ahead() {
    // QIV_READ_AHEAD=<files> chooses (0: off); otherwise a few files where
    // a second processor can overlap them.
    std::size_t files = 16;
    const char* value = std::getenv("QIV_READ_AHEAD");
    char* end = nullptr;
    const long chosen = value != nullptr ? std::strtol(value, &end, 10) : -1;
    if (value != nullptr && end != value && *end == '\0' && chosen >= 0) {
        files = static_cast<std::size_t>(std::min(chosen, 256L));
    } else {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2) return 0;
    }
    // Well inside the descriptor limit, beside the walk's open folders
    // (up to 64) and what the engine and the actions open.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 128) / 4 : 0;
        files = std::min<std::size_t>(files, static_cast<std::size_t>(spare));
    }
    return files;
}
