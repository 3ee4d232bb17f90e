/*
 * Forks a process that answers device requests by file name, and reads back the log it writes. The
 * constructor returns once the child has signalled over a pipe that the device is open, or has
 * died. The child then loops: it sends held answers once the release file exists, polls, reads a
 * batch of records and decodes each into the file_request handler. That handler logs the request,
 * then answers it or leaves it in the held list, which only the loop empties.
 */
#include "fanotify_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "monitor/device_record.h"
#include "qivtest/temp_dir.h"

namespace {

// The bytes are thrown away; what counts is that the client itself opens and reads the file, as a
// check would.
void read_whole(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

[[noreturn]] void serve(int device, const FanotifyClientOptions& o, int ready) {
    const int log =
        o.log.empty() ? -1 : ::open(o.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Runs before the ready byte is written, so the hook has finished by the time the parent's
    // constructor returns.
    if (o.before_loop) o.before_loop(device);
    (void)::write(ready, "r", 1);
    ::close(ready);
    while (o.silent) ::pause();
    std::set<std::string> allowed;
    std::vector<std::pair<uint16_t, int32_t>> held;  // queue id, verdict at the release
    auto released = [&] { return !o.release.empty() && ::access(o.release.c_str(), F_OK) == 0; };
    qivdev::RecordHandlers handlers;
    handlers.file_request = [&](uint32_t uid, uint32_t pid, uint16_t queue_id, const char* path,
                                uint8_t op, uint32_t) {
        const bool check = op == qivdev::kOpen || op == qivdev::kExec;
        const char* name = std::strrchr(path, '/');
        name = name == nullptr ? path : name + 1;
        // Only the last path component counts: "/deny/a" gets verdict 0, "/a/deny1" gets 1.
        const int verdict = std::strstr(name, "deny") != nullptr ? 1 : 0;
        // A held request is held before it is logged: a test that has seen
        // it logged knows it waits for the release.
        const bool hold = check && std::strstr(name, "hold") != nullptr && !released();
        if (hold) held.emplace_back(queue_id, verdict);
        if (log >= 0) {
            const std::string line = std::string(qivdev::operation_name(op)) + " " +
                                     std::to_string(uid) + " " + std::to_string(pid) + " " + path +
                                     "\n";
            (void)::write(log, line.data(), line.size());
        }
        if (hold) return;
        if (!check) {
            allowed.erase(path);
            qivdev::send_file_answer(device, queue_id, 0, nullptr);
            return;
        }
        // The cache spares only the read, since the verdict is worked out from the name each time.
        // Refused paths are never remembered, so they are read again at every open.
        if (o.read_files && !(o.cache && allowed.count(path) != 0)) read_whole(path);
        if (o.cache && verdict == 0) allowed.insert(path);
        if (o.before_answer) o.before_answer(path);
        qivdev::send_file_answer(device, queue_id, verdict, nullptr);
    };
    // Several records at a time: the device hands out as many whole ones
    // as fit in a read.
    static uint8_t record[64 * 1024];
    for (;;) {
        if (!held.empty() && released()) {
            // All in one write, as the daemon writes the answers of a batch.
            std::vector<uint8_t> answers;
            for (const auto& [id, verdict] : held) {
                const std::vector<uint8_t> one = qivdev::build_file_answer(id, verdict, nullptr);
                answers.insert(answers.end(), one.begin(), one.end());
            }
            (void)::write(device, answers.data(), answers.size());
            held.clear();
        }
        pollfd p{device, POLLIN, 0};
        // The release file raises no event on the device, so the wait is cut to 50 ms while
        // requests are held; a time-out goes back to the check at the top of the loop.
        if (::poll(&p, 1, held.empty() ? 1000 : 50) <= 0) continue;
        const ssize_t n = ::read(device, record, sizeof record);
        if (n == 0) ::_exit(0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            ::_exit(1);
        }
        for (std::size_t at = 0; at + qivdev::kHeaderSize <= static_cast<std::size_t>(n);) {
            // Bytes 2 and 3 hold the payload length, low byte first and without the header: 0x10
            // 0x01 means 272 bytes after it.
            const std::size_t size =
                qivdev::kHeaderSize +
                (record[at + 2] | static_cast<std::size_t>(record[at + 3]) << 8);
            if (size > static_cast<std::size_t>(n) - at) break;
            qivdev::decode_record(record + at, size, handlers);
            at += size;
        }
    }
}

}  // namespace

FanotifyClient::FanotifyClient(const std::string& device, FanotifyClientOptions options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) ::_exit(2);
        serve(fd, options, ready[1]);
    }
    ::close(ready[1]);
    char c;
    // If the child exits early, its end of the pipe closes and the read returns 0. The parent must
    // have closed its own write end first, or this read would block forever.
    if (pid_ > 0 && ::read(ready[0], &c, 1) != 1) kill();
    ::close(ready[0]);
}

FanotifyClient::~FanotifyClient() {
    kill();
}

void FanotifyClient::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit kill, do nothing, and turns
    // ok() false.
    pid_ = -1;
}

std::vector<LoggedRequest> read_request_log(const std::string& log) {
    std::vector<LoggedRequest> out;
    std::istringstream in(qivtest::read_text(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        LoggedRequest r;
        fields >> r.op >> r.uid >> r.pid >> std::ws;
        // Takes the rest of the line, so a path with spaces stays whole.
        std::getline(fields, r.path);
        out.push_back(r);
    }
    return out;
}
