// mw-loadscan: a stand-in scanner (and monitor) that floods the broker with
// per-file events for load tests and benchmarks. Not shipped.
//
// As the scanner (set it as ScannerExe; the broker runs it with the scanner's
// command line):
//   mw-loadscan -c CONFIG -W SOCKET -@LIST
// it connects to SOCKET, sends "scanner_start", then for each of FILES files
// "scanner_scan_file" and "scanner_scan_done", then "scanner_finish", and
// closes. File names come from LIST (one per line, used in turn; the task's
// own paths) or are made up. It obeys "scanner_stop" (ends at once) and
// "scanner_pause"/"scanner_continue".
//
// As a monitor (run it as root):
//   mw-loadscan --monitor UID[,UID...] -W SOCKET
// it sends "monitor_connect", then FILES "monitor_scan_done" events whose
// "uid" takes the listed user ids in turn (each reaches that user's console
// and root's).
//
// Every per-file event carries "sent_ns": the sender's CLOCK_MONOTONIC in
// nanoseconds when it was framed, so a console on the same host can tell how
// long it took to arrive.
//
// Settings from the environment (the broker passes its own on to its
// children): QIV_LOADSCAN_FILES (default 1000), QIV_LOADSCAN_RES (the "res"
// of each file, default 0), QIV_LOADSCAN_BATCH (events written at once,
// default 1). Exit code 0 when everything was sent, 1 otherwise.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../tool_main.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "middleware/unix_client.h"

namespace {

using ipc::Value;
using Struct = ipc::Value::Struct;

long long monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long env_number(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    return *end == '\0' && n >= 0 ? n : fallback;
}

class Connection {
public:
    // Throws when the path does not fit a socket address.
    explicit Connection(const std::string& path) {
        const sockaddr_un sa = mw::socket_address(path);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && !gone_; }
    bool stopped() const { return stop_; }

    void add(const std::string& name, std::vector<Value> values = {}) {
        ipc::Response m(ipc::Response::RT_EVENT, name, "");
        m.values = std::move(values);
        std::string frame;
        ipc::response_to_protocol(m, frame);
        pending_ += frame;
    }

    // Writes what was added, reading the broker's orders while it waits.
    bool flush() {
        std::size_t done = 0;
        while (done < pending_.size() && ok()) {
            pollfd p{fd_, static_cast<short>(paused_ ? POLLIN : (POLLIN | POLLOUT)), 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                gone_ = true;
                break;
            }
            if (p.revents & POLLIN) read_orders();
            if (stop_) break;
            if (!paused_ && (p.revents & POLLOUT)) {
                const ssize_t n = ::send(fd_, pending_.data() + done, pending_.size() - done,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    gone_ = true;
                }
            }
            if (p.revents & (POLLERR | POLLHUP)) gone_ = true;
        }
        pending_.clear();
        return ok() && !stop_;
    }

private:
    void read_orders() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) gone_ = true;
        if (n <= 0) return;
        try {
            reader_.put(buf, static_cast<int>(n));
            while (!reader_.empty()) {
                ipc::Response m;
                reader_.get(m);
                if (m.name == "scanner_stop") stop_ = true;
                if (m.name == "scanner_pause") paused_ = true;
                if (m.name == "scanner_continue") paused_ = false;
            }
        } catch (const std::exception&) {
            gone_ = true;
        }
    }

    int fd_ = -1;
    bool gone_ = false;
    bool stop_ = false;
    bool paused_ = false;
    std::string pending_;
    ipc::NAHelper reader_;
};

std::vector<std::string> read_list(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

std::vector<int> parse_uids(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) out.push_back(std::atoi(part.c_str()));
    }
    return out;
}

int run(int argc, char** argv) {
    std::string socket_path, list_path;
    std::vector<int> monitor_uids;
    bool monitor = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-W" && i + 1 < argc) {
            socket_path = argv[++i];
        } else if (a == "-c" && i + 1 < argc) {
            ++i;  // the scanner's configuration: nothing in it is needed here
        } else if (a.rfind("-@", 0) == 0) {
            list_path = a.substr(2);
        } else if (a == "--monitor" && i + 1 < argc) {
            monitor = true;
            monitor_uids = parse_uids(argv[++i]);
        } else {
            std::cerr << "mw-loadscan: unknown argument " << a << "\n";
            return 1;
        }
    }
    if (socket_path.empty() || (monitor && monitor_uids.empty())) {
        std::cerr << "usage: mw-loadscan -c CONFIG -W SOCKET -@LIST\n"
                     "       mw-loadscan --monitor UID[,UID...] -W SOCKET\n";
        return 1;
    }
    const long long files = env_number("QIV_LOADSCAN_FILES", 1000);
    const int res = static_cast<int>(env_number("QIV_LOADSCAN_RES", 0));
    const long long batch = std::max(1LL, env_number("QIV_LOADSCAN_BATCH", 1));
    std::vector<std::string> names =
        list_path.empty() ? std::vector<std::string>{} : read_list(list_path);
    if (names.empty()) names.push_back("/srv/load/file");

    Connection c(socket_path);
    if (!c.ok()) {
        std::cerr << "mw-loadscan: cannot connect to " << socket_path << "\n";
        return 1;
    }
    if (monitor) {
        c.add("monitor_connect");
    } else {
        c.add("scanner_start", {Value(Struct{{"dirs", Value(1)},
                                             {"files", Value(static_cast<int>(files))},
                                             {"total_size", Value(files * 1000)}})});
    }
    if (!c.flush()) return c.stopped() ? 0 : 1;
    for (long long i = 0; i < files; ++i) {
        const std::string file =
            names[static_cast<std::size_t>(i) % names.size()] + "." + std::to_string(i);
        const long t = static_cast<long>(::time(nullptr));
        if (monitor) {
            const int uid = monitor_uids[static_cast<std::size_t>(i) % monitor_uids.size()];
            c.add("monitor_scan_done", {Value(Struct{{"uid", Value(uid)},
                                                     {"file", Value(file)},
                                                     {"res", Value(res)},
                                                     {"virus_lst", Value(Value::Array{})},
                                                     {"sent_ns", Value(monotonic_ns())}})});
        } else {
            c.add("scanner_scan_file",
                  {Value(Struct{{"t", Value(t)}, {"file", Value(file)}, {"size", Value(1000LL)}})});
            c.add("scanner_scan_done", {Value(Struct{{"t", Value(t)},
                                                     {"file", Value(file)},
                                                     {"res", Value(res)},
                                                     {"sent_ns", Value(monotonic_ns())}})});
        }
        if ((i + 1) % batch == 0 && !c.flush()) return c.stopped() ? 0 : 1;
    }
    if (!monitor) c.add("scanner_finish");
    if (!c.flush()) return c.stopped() ? 0 : 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("mw-loadscan", run, argc, argv);
}
