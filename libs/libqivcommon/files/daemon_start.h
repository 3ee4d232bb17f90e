// Starting a daemon: the fork (or two) that detach a program from its
// terminal, and the report through which the daemon tells the process that
// started it whether its start-up succeeded.
//
//   qivio::DaemonStart start;
//   start.detach(how);        // returns only in the daemon
//   ...                       // the rest of the start-up
//   start.report(0);          // the starting process ends with 0
//
// detach: the starting process forks; the child leads a new session
// (setsid) and, with `second_fork`, forks again, so that the daemon is no
// session leader and can never get a controlling terminal. The daemon's
// parent (the starting process, or the session leader between them) waits
// for the report, for the daemon's end, or for its report channel to close;
// it then ends with the status the report gives (`ended_status`). With two
// forks the starting process ends with the status the session leader ends
// with. The daemon gets "/dev/null" as standard input (read-only), output and
// error (write-only); with `to_root` it changes into "/". Everything else (the
// file mode mask, other descriptors, signal dispositions and mask) stays as
// it was, apart from what `in_session` changes.
//
// The report channel is closed on exec; children the daemon forks before
// reporting hold it open, which the waiting parent notices through the
// daemon's end. Single-threaded: call detach before any thread starts.
#ifndef QIV_FILES_DAEMON_START_H
#define QIV_FILES_DAEMON_START_H

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace qivio {

// What the daemon's waiting parent learnt.
struct DaemonReport {
    bool reported = false;  // false: the daemon ended or closed its end first
    pid_t pid = 0;          // the daemon's process id (also without a report)
    int status = 0;         // the reported status; 0: started
    std::string text;       // what the daemon said with it (may be empty)
};

struct DaemonHow {
    bool second_fork = true;
    bool to_root = false;
    // Status of the waiting parent when the daemon gave no report, or a
    // status outside 0-255.
    int silent_status = 1;
    // Called in the new session's leader right after setsid.
    std::function<void()> in_session;
    // Called in the waiting parent with what it learnt, before it ends.
    std::function<void(const DaemonReport&)> on_report;
};

class DaemonStart {
public:
    enum class Step { kChannel, kFork, kSetsid };
    // A failed step. Thrown by the starting process (channel, first fork) or
    // by the session leader (setsid, second fork: that process then ends
    // through the caller, the starting process with its status).
    struct Error : std::runtime_error {
        Error(Step s, const char* what) : std::runtime_error(what), step(s) {}
        Step step;
    };

    DaemonStart() = default;
    ~DaemonStart();
    DaemonStart(const DaemonStart&) = delete;
    DaemonStart& operator=(const DaemonStart&) = delete;

    // Forks as described above; returns in the daemon only. Nothing after
    // the first successful call.
    void detach(const DaemonHow& how);
    // Whether this process is the detached daemon.
    bool detached() const { return detached_; }
    // Sends the report once: this process's id, `status` and `text` (cut to
    // kMaxText bytes). Nothing before detach or after the first report.
    void report(int status, const std::string& text = "");

    static constexpr std::size_t kMaxText = 1024;

    // The waiting parent's exit status for `report`.
    static int ended_status(const DaemonReport& report, int silent_status);

private:
    void close_ends();

    bool detached_ = false;
    int read_end_ = -1;
    int write_end_ = -1;
};

}  // namespace qivio

#endif
