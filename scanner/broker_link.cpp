// The scanner's link to the broker: one blocking UNIX-socket connection for
// the whole run. Events go out as they happen; commands are read only at
// moments the scanner chooses (before file and object events, while paused,
// while a cure question is open), so no thread or loop is needed.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "log/qivlog.h"
#include "net/local_socket.h"
#include "net/membuff.h"
#include "scanner/console.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"

namespace {
constexpr int kReadChunk = 512;
constexpr unsigned kBeatSeconds = 2;
enum LastCommand { kStop = 0, kPause = 1, kContinue = 2, kCureAnswer = 3 };

bool stop_signalled() {
    return terminated_flag || interrupted_flag;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Ready { kYes, kTimedOut, kStopped, kFailed };

// Waits until fd is ready for events, the deadline (ms, negative: none)
// passes or SIGTERM/SIGINT arrives. The two signals are let in only inside
// the wait itself, so one that came just before it is not missed.
Ready wait_ready(int fd, short events, long long deadline) {
    sigset_t stop_signals, old;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &old);
    Ready ready = Ready::kFailed;
    for (;;) {
        if (stop_signalled()) {
            ready = Ready::kStopped;
            break;
        }
        struct timespec left {};
        if (deadline >= 0) {
            const long long ms = deadline - now_ms();
            if (ms <= 0) {
                ready = Ready::kTimedOut;
                break;
            }
            left.tv_sec = static_cast<time_t>(ms / 1000);
            left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        }
        struct pollfd p {
            fd, events, 0
        };
        const int n = ppoll(&p, 1, deadline >= 0 ? &left : nullptr, &old);
        if (n > 0) {
            ready = Ready::kYes;
            break;
        }
        if (n < 0 && errno != EINTR) break;
    }
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return ready;
}

}  // namespace

void QivScanner_console::connect(const std::string& address) {
    auto socket = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, true);
    socket->set_blocking(true);
    if (socket->connect(address) != Net::IO_OK)
        throw Error{
            std::string(scanner_text::kCannotConnect) + address + " : " + socket->error_text(), 30};
    connection_ = socket;
}

void QivScanner_console::stop_with(const std::string& reason) {
    stop_requested = 1;
    if (!reason.empty()) stop_reason_ = reason;
    stopped_ = true;
}

long long QivScanner_console::broker_deadline() const {
    const long long seconds = config_ ? config_->middleware_timeout : 60;
    return now_ms() + seconds * 1000;
}

void QivScanner_console::sendToMiddleware(const ipc::Response& message) {
    if (!connection_) return;
    std::string frame;
    ipc::response_to_protocol(message, frame);
    const int fd = connection_->fd();
    std::size_t sent = 0;
    long long deadline = broker_deadline();
    while (sent < frame.size()) {
        const ssize_t n =
            send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            deadline = broker_deadline();  // progress: the broker is reading
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Ready ready = wait_ready(fd, POLLOUT, deadline);
            if (ready == Ready::kYes) continue;
            if (ready == Ready::kStopped) {
                // A stop signal ends the wait; a message cut short leaves
                // nothing more to say on this connection.
                connection_.reset();
                stopped_ = true;
                return;
            }
            if (ready == Ready::kTimedOut) errno = ETIMEDOUT;
        }
        const std::string text = strerror(errno);
        connection_.reset();
        stop_with(scanner_text::kSendFailed + text);
        return;
    }
}

void QivScanner_console::send_event(const char* name) {
    ipc::Response message(ipc::Response::RT_EVENT, name, "");
    sendToMiddleware(message);
}

void QivScanner_console::send_event(const char* name, ipc::Value::Struct values) {
    ipc::Response message(ipc::Response::RT_EVENT, name, "");
    message.values.emplace_back(std::move(values));
    sendToMiddleware(message);
}

void QivScanner_console::sendError(const std::string& text) {
    if (!connected()) return;
    ipc::Response message(ipc::Response::RT_EVENT, scanner_text::kEvError, "");
    message.values.emplace_back(text);
    sendToMiddleware(message);
}

void QivScanner_console::pollMiddleware() {
    // Stopped is final: no more commands are read.
    if (stopped_) return;
    if (!connection_) {
        stopped_ = true;
        return;
    }
    try {
        // A command may arrive in pieces: read until one is complete. Only
        // a pause with nothing begun waits without a time-out.
        long long deadline = broker_deadline();
        while (reader_.empty()) {
            const bool timed = !paused_ || !reader_.get_buffer().empty();
            const Ready ready = wait_ready(connection_->fd(), POLLIN, timed ? deadline : -1);
            if (ready == Ready::kStopped) {
                stopped_ = true;
                return;
            }
            if (ready != Ready::kYes) {
                stop_with(scanner_text::kPollFailed +
                          std::string(strerror(ready == Ready::kTimedOut ? ETIMEDOUT : errno)));
                return;
            }
            char data[kReadChunk];
            int count = 0;
            Net::IoStatus status = connection_->read(data, kReadChunk, count);
            if (status != Net::IO_OK) {
                if (status == Net::IO_ERROR && connection_->error_code() == EINTR) continue;
                stop_with(scanner_text::kReadFailed + (status == Net::IO_EOF
                                                           ? std::string("Data EOF")
                                                           : connection_->error_text()));
                return;
            }
            reader_.put(data, count);
            deadline = broker_deadline();
        }
        ipc::Response message;
        // Commands are told apart by name alone, whatever kind they carry.
        reader_.get(message, true);
        handleCommand(message);
    } catch (...) {
        // A frame that cannot be cut or parsed cannot be skipped either;
        // the parser's failures are not all standard exceptions.
        stop_with(scanner_text::kProtocolError);
    }
}

void QivScanner_console::handleCommand(const ipc::Response& message) {
    const std::string& name = message.name;
    if (name == scanner_text::kCmdStop) {
        log_->write_level(true, 9, "%s", scanner_text::kStopReceived);
        last_command_ = kStop;
        stop_with("");
    } else if (name == scanner_text::kCmdPause) {
        log_->write_level(true, 9, "%s", scanner_text::kPauseReceived);
        last_command_ = kPause;
        paused_ = true;
    } else if (name == scanner_text::kCmdContinue) {
        log_->write_level(true, 9, "%s", scanner_text::kContinueReceived);
        last_command_ = kContinue;
        paused_ = false;
    } else if (name == scanner_text::kCmdAskCure) {
        log_->write_level(true, 9, "%s", scanner_text::kAskCureReceived);
        if (message.values.size() < 2) {
            stop_with(std::string("Invalid ") + scanner_text::kCmdAskCure + " response size");
            return;
        }
        try {
            bool cure = message.values[0];
            bool remove = message.values[1];
            last_command_ = kCureAnswer;
            cure_answer_ = cure;
            remove_answer_ = remove;
        } catch (const std::exception& e) {
            stop_with(e.what());
        }
    } else {
        stop_with(scanner_text::kUnknownResponse + name);
    }
}

void QivScanner_console::waitWhilePaused() {
    if (!connection_ || stopped_) return;
    if (reader_.empty() && connection_->wait(2, 0) != Net::IO_OK) return;
    pollMiddleware();
    while (paused_ && !stopped_) {
        log_->write_level(true, 9, "%s", scanner_text::kWaitForContinue);
        pollMiddleware();
    }
}

bool QivScanner_console::askCure() {
    // After a stop nothing is asked: the answer is "do not cure".
    if (stopped_) {
        cure_answer_ = false;
        remove_answer_ = false;
        return false;
    }
    if (!connected()) return true;
    send_event(scanner_text::kEvAskCure);
    do {
        pollMiddleware();
        if (stopped_) return false;
        while (last_command_ == kPause && !stopped_) {
            log_->write_level(true, 9, "%s", scanner_text::kWaitForContinue);
            pollMiddleware();
            if (last_command_ != kContinue && !stopped_) {
                stop_with(scanner_text::kExpectedContinue);
                break;
            }
        }
    } while (last_command_ != kCureAnswer && !stopped_);
    log_->write_level(true, 9, "handle ask_cure command cure=%d", cure_answer_ ? 1 : 0);
    return stopped_ ? false : cure_answer_;
}

void QivScanner_console::beat() {
    if (!beat_due) return;
    if (timer_) timer_->arm(kBeatSeconds);
    line_.spin(true);
    if (connected() && !beats_held_) send_event(scanner_text::kEvBeat);
    beat_due = 0;
}
