// ReadAhead: the file input of the walk done a few files ahead on a thread
// of its own, so that opening, taking the status and reading the first
// bytes of the next files overlaps the check of the current one.
//
// The walk hands over the files it will check next, in its own order
// (submit: a folder's descriptor and an entry name), and takes them back in
// the same order (take): each comes open (never through a link, never
// waiting), with its status and its first bytes (at most kPrefixSize) read,
// or with the error of the open or the status. The walk decides everything
// else on its own thread as before; the files opened ahead are bounded by
// the number of slots. A folder's descriptor must stay open until every
// entry submitted from it has been taken (or drop() has returned).
//
// One walking thread uses an object; its worker thread starts with the
// first submit and ends with the object.
#ifndef QIV_SCANNER_READ_AHEAD_H
#define QIV_SCANNER_READ_AHEAD_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReadAhead {
public:
    static constexpr uint32_t kPrefixSize = 65536;

    // One file as the worker found it.
    struct File {
        int fd = -1;  // open, or -1 (open_error tells why)
        int open_error = 0;
        int stat_error = 0;  // fstat failed (fd open)
        struct stat st {};
        uint32_t length = 0;  // bytes of prefix read from the start (regular files only)
        const unsigned char* prefix = nullptr;
    };

    // slots: files open ahead at most (at least 1).
    explicit ReadAhead(std::size_t slots);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Slots free for submit().
    std::size_t room() const { return slots_.size() - (submitted_ - released_); }
    std::size_t slots() const { return slots_.size(); }
    // Files submitted and not yet taken.
    std::size_t waiting() const { return submitted_ - taken_; }
    // Hands over the entry `name` of the folder open on dir_fd (needs
    // room()); the worker starts on it at the next flush() or take().
    void submit(int dir_fd, const char* name);
    // Lets the worker start on what was submitted.
    void flush();
    // Whether the worker sleeps (waking it costs a system call).
    bool asleep() const { return worker_sleeps_.load(std::memory_order_relaxed); }
    // The oldest file submitted and not taken, waiting for the worker when
    // needed (needs waiting() > 0). Stays valid until release().
    const File& take();
    // Gives the file taken last back: the worker closes it.
    void release();
    // Gives back every file submitted and not taken yet, unopened when the
    // worker has not reached it; returns once the worker uses no folder
    // descriptor any more and every file it opened is closed.
    void drop();

private:
    struct Slot {
        int dir_fd = -1;
        std::string name;
        File file;
        std::unique_ptr<unsigned char[]> buffer;
        bool cancelled = false;
    };

    void run();
    void read_one(Slot& slot);
    // Waits until the worker's counter reaches `count`.
    void wait_for(const std::atomic<uint64_t>& counter, uint64_t count);

    std::vector<Slot> slots_;
    // Counters of files that only grow; file i is in slot i % size. The
    // walk writes submitted_, taken_ and released_, the worker done_ and
    // closed_ (its own: files released below it are closed).
    std::atomic<uint64_t> submitted_{0};
    std::atomic<uint64_t> done_{0};
    uint64_t taken_ = 0;
    std::atomic<uint64_t> released_{0};
    std::atomic<uint64_t> closed_{0};
    std::atomic<uint64_t> cancel_below_{0};  // submitted files below this are not opened
    std::atomic<bool> worker_sleeps_{false};
    std::atomic<bool> walk_sleeps_{false};
    std::atomic<bool> ending_{false};
    std::mutex mutex_;
    std::condition_variable worker_cv_;
    std::condition_variable walk_cv_;
    std::thread worker_;
};

// The files to read ahead by default: none on a single processor (nothing
// would overlap), a few otherwise.
std::size_t default_read_ahead();

#endif
