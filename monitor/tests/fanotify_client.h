// A device client of the tests' own for the fanotify back end of qivmon-sim:
// a forked process that opens the device for reading and writing as the
// daemon does and answers each file request by a rule on the file's name:
//   name holds "deny"  verdict 1 (the open fails with EPERM)
//   name holds "hold"  no answer (the open waits for the time-out, or
//                      until the release file exists: then the answers
//                      held go out in one write, verdict 1 for a name that
//                      also holds "deny")
//   otherwise          verdict 0
// Requests other than OPEN and EXEC are answered with 0 like the daemon's.
// With read_files, each OPEN and EXEC first reads the whole file, as a check
// would; with cache, a path answered before is answered again at once until
// a CLOSE, UNLINK or RENAME of it. Each request can be logged as a line
// "OP UID PID PATH". The process is killed when the object goes. Not for
// product code.
#ifndef QIV_MONITOR_TESTS_FANOTIFY_CLIENT_H
#define QIV_MONITOR_TESTS_FANOTIFY_CLIENT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct FanotifyClientOptions {
    std::string log;  // empty: no log
    bool read_files = false;
    bool cache = false;
    // Holds the device and never reads it (a hung daemon).
    bool silent = false;
    // Once a file exists at this path, the held requests are allowed (within
    // about a second) and later ones are answered at once.
    std::string release;
    // Runs in the client process with the device's descriptor once the
    // device is open, before the first request is read.
    std::function<void(int device)> before_loop;
    // Runs in the client process before an OPEN or EXEC is answered (a file
    // that changes while it is checked).
    std::function<void(const std::string& path)> before_answer;
};

class FanotifyClient {
public:
    // Forks the client; ok() tells whether it holds the device.
    FanotifyClient(const std::string& device, FanotifyClientOptions options);
    ~FanotifyClient();
    FanotifyClient(const FanotifyClient&) = delete;
    FanotifyClient& operator=(const FanotifyClient&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends the client with SIGKILL (the device closes with it) and reaps it.
    void kill();

private:
    pid_t pid_ = -1;
};

// One logged request.
struct LoggedRequest {
    std::string op;
    unsigned uid;
    pid_t pid;
    std::string path;
};
std::vector<LoggedRequest> read_request_log(const std::string& log);

#endif
