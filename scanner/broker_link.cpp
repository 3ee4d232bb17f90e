// The scanner's link to the broker: one blocking UNIX-socket connection for
// the whole run. Events go out as they happen; commands are read only at
// moments the scanner chooses (before file and object events, while paused,
// while a cure question is open), so no thread or loop is needed.
#include <signal.h>
#include <string.h>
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
}  // namespace

void QivScanner_console::connect(const std::string& address) {
    auto socket = std::make_shared<Net::LocalSocket>(nullptr, -1, -1, -1, true);
    socket->set_blocking(true);
    if (socket->connect(address) != Net::IO_OK)
        throw Error{
            std::string(scanner_text::kCannotConnect) + address + " : " + socket->error_text(), 30};
    connection_ = socket;
}

void QivScanner_console::stopWith(const std::string& reason) {
    stop_requested = 1;
    if (!reason.empty()) stop_reason_ = reason;
    stopped_ = true;
}

void QivScanner_console::sendToMiddleware(const ipc::Response& message) {
    if (!connection_) return;
    std::string frame;
    ipc::response_to_protocol(message, frame);
    auto buffer = std::make_shared<Net::MemBuff>(frame);
    for (;;) {
        bool done = false;
        Net::IoStatus status = connection_->AsyncWrite(buffer, done);
        if (status == Net::IO_OK && done) return;
        if (status != Net::IO_OK && connection_->error_code() == EINTR) continue;
        std::string text = connection_->error_text();
        connection_.reset();
        stopWith(scanner_text::kSendFailed + text);
        return;
    }
}

void QivScanner_console::sendEvent(const char* name) {
    ipc::Response message(ipc::Response::RT_EVENT, name, "");
    sendToMiddleware(message);
}

void QivScanner_console::sendEvent(const char* name, ipc::Value::Struct values) {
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
    if (!connection_) {
        stopped_ = true;
        return;
    }
    try {
        // A command may arrive in pieces: read until one is complete.
        while (reader_.empty()) {
            // A signal that came before the wait would not interrupt it.
            if (terminated_flag || interrupted_flag) {
                stopped_ = true;
                return;
            }
            Net::IoStatus status = connection_->wait(2, -1);
            if (status != Net::IO_OK) {
                if (!terminated_flag && !interrupted_flag && connection_->error_code() == EINTR)
                    continue;
                if (terminated_flag || interrupted_flag) {
                    stopped_ = true;
                    return;
                }
                stopWith(scanner_text::kPollFailed + connection_->error_text());
                return;
            }
            char data[kReadChunk];
            int count = 0;
            status = connection_->read(data, kReadChunk, count);
            if (status != Net::IO_OK) {
                if (status == Net::IO_ERROR && connection_->error_code() == EINTR) continue;
                stopWith(scanner_text::kReadFailed + (status == Net::IO_EOF
                                                          ? std::string("Data EOF")
                                                          : connection_->error_text()));
                return;
            }
            reader_.put(data, count);
        }
        ipc::Response message;
        reader_.get(message);
        handleCommand(message);
    } catch (...) {
        // A frame that cannot be cut or parsed cannot be skipped either;
        // the parser's failures are not all standard exceptions.
        stopWith(scanner_text::kProtocolError);
    }
}

void QivScanner_console::handleCommand(const ipc::Response& message) {
    const std::string& name = message.name;
    if (name == scanner_text::kCmdStop) {
        log_->write_level(true, 9, "%s", scanner_text::kStopReceived);
        last_command_ = kStop;
        stopWith("");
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
            stopWith(std::string("Invalid ") + scanner_text::kCmdAskCure + " response size");
            return;
        }
        try {
            bool cure = message.values[0];
            bool remove = message.values[1];
            last_command_ = kCureAnswer;
            cure_answer_ = cure;
            remove_answer_ = remove;
        } catch (const std::exception& e) {
            stopWith(e.what());
        }
    } else {
        stopWith(scanner_text::kUnknownResponse + name);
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
    if (!connected()) return true;
    sendEvent(scanner_text::kEvAskCure);
    do {
        pollMiddleware();
        if (stopped_) return false;
        while (last_command_ == kPause && !stopped_) {
            log_->write_level(true, 9, "%s", scanner_text::kWaitForContinue);
            pollMiddleware();
            if (last_command_ != kContinue && !stopped_) {
                stopWith(scanner_text::kExpectedContinue);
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
    if (connected() && !beats_held_) sendEvent(scanner_text::kEvBeat);
    beat_due = 0;
}
