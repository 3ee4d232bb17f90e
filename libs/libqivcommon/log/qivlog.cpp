/*
 * Writes log lines either to the system log or to a file, chosen by the destination given to open.
 * The write calls format the text and add a stamp when asked; for a file they pass the bytes to
 * emit, which opens it on demand, collects them in pending_ and flushes at once or when enough has
 * gathered. A failed flush drops the descriptor, and the next emit opens the file again. Clock and
 * system log sit behind small interfaces that can be replaced.
 */
#include "log/qivlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

class SystemClock : public QivLogClock {
public:
    std::time_t now() override { return std::time(nullptr); }
};

class SystemSyslog : public QivSyslog {
public:
    void open(const char* ident, int option, int facility) override {
        openlog(ident, option, facility);
    }
    // The text goes through "%s", so percent signs in a finished message are not taken as
    // conversions.
    void write(int priority, const char* text) override { syslog(priority, "%s", text); }
    void close() override { closelog(); }
};

// Pieces of file data larger than this leave the memory buffer at once.
constexpr std::size_t kBufferedLimit = 8192;

struct LetterEntry {
    char letter;
    uint32_t level;
};
// Searched in order: the first entry whose level is not below the message's
// level gives the letter.
constexpr LetterEntry kLetters[] = {{'F', 0}, {'E', 1},  {'W', 2},  {'I', 3},  {'A', 4},  {'D', 9},
                                    {'D', 9}, {'D', 10}, {'D', 11}, {'D', 12}, {'D', 13}, {0, 0}};

// printf-style formatting cut to QivLog::kMaxMessage bytes.
std::string format_message(const char* format, va_list args) {
    char text[1024];
    // Formatting from a copy leaves the caller's argument list unread.
    va_list copy;
    va_copy(copy, args);
    // The size of 1023 includes the closing zero, so longer messages are cut to 1022 characters.
    const int n = std::vsnprintf(text, 1023, format, copy);
    va_end(copy);
    text[1023] = '\0';
    if (n < 0) return std::string();
    return std::string(text);
}

// A write may take only part of the data, so the loop goes on with the rest. An interrupted call
// is repeated; any other error, or a write of nothing, counts as failure, possibly with part of
// the data already out.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The system log is one per process: the logger that opened it last owns it.
// A program that replaces its logger builds the new one before dropping the
// old; the old one must not close the log that the new one opened.
const QivLog* syslog_owner = nullptr;

}  // namespace

std::shared_ptr<QivLogClock> qivlog_system_clock() {
    static const std::shared_ptr<QivLogClock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<QivSyslog> qivlog_system_syslog() {
    static const std::shared_ptr<QivSyslog> sys = std::make_shared<SystemSyslog>();
    return sys;
}

// The other constructors delegate here first, so the clock and the system log are set before open
// uses them.
QivLog::QivLog() : clock_(qivlog_system_clock()), syslog_(qivlog_system_syslog()) {}

QivLog::QivLog(const std::string& identity, const std::string& destination, int facility)
    : QivLog() {
    open(identity, destination, facility);
}

QivLog::QivLog(const std::string& identity, const std::string& destination,
               const std::string& date_format, const std::string& time_format, int facility)
    : QivLog() {
    open(identity, destination, facility);
    // An empty format means the default here, whereas set_formats takes an empty string as it is.
    date_format_ = date_format.empty() ? kDefaultDateFormat : date_format;
    time_format_ = time_format.empty() ? kDefaultTimeFormat : time_format;
}

QivLog::~QivLog() {
    close_syslog();
    close_file();
}

void QivLog::close_syslog() {
    if (!syslog_open_) return;
    // Only the current owner closes the shared log; a logger that has been superseded just forgets
    // that it had opened it.
    if (syslog_owner == this) {
        syslog_->close();
        syslog_owner = nullptr;
    }
    syslog_open_ = false;
}

// A file destination is not opened here; ensure_file does that when the first line is emitted, so
// a bad path does not show at this point.
void QivLog::open(const std::string& identity, const std::string& destination, int facility) {
    close_syslog();
    destination_ = destination;
    identity_ = identity;
    facility_ = facility;
    if (destination_ == kSyslogDestination) {
        syslog_open_ = true;
        // openlog commonly keeps the pointer to the name instead of copying it, so it gets the
        // member string, which outlives this call, and not the argument.
        syslog_->open(identity_.c_str(), LOG_PID, facility_);
        syslog_owner = this;
    }
}

void QivLog::set_formats(const std::string& date_format, const std::string& time_format) {
    date_format_ = date_format;
    time_format_ = time_format;
}

void QivLog::set_clock(std::shared_ptr<QivLogClock> clock) {
    // A null clock brings back the system one, so clock_ can be used without a check.
    clock_ = clock ? std::move(clock) : qivlog_system_clock();
}

void QivLog::set_syslog(std::shared_ptr<QivSyslog> sys) {
    syslog_ = sys ? std::move(sys) : qivlog_system_syslog();
}

// Level 5 has no entry of its own and gets the letter of the next higher one, 9, which is D. A
// level above 13 runs into the closing zero entry and also gives D.
char QivLog::level_letter(uint32_t level) {
    for (const LetterEntry* e = kLetters; e->letter; ++e)
        if (e->level >= level) return e->letter;
    return 'D';
}

int QivLog::syslog_priority(uint32_t level) {
    switch (level) {
        case 0:
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_DEBUG;
        case 3:
            return LOG_INFO;
        case 4:
            return LOG_NOTICE;
        default:
            return LOG_DEBUG;
    }
}

std::string QivLog::make_stamp(const char* letter_part) {
    const std::string format = "[" + date_format_ + " " + time_format_;
    const std::time_t now = clock_->now();
    std::tm local{};
    localtime_r(&now, &local);
    // strftime gives nothing at all when its buffer is too small; format in
    // full, then cut the stamp to its limit.
    std::string stamp;
    for (std::size_t size = 256; size <= 65536; size *= 4) {
        std::vector<char> buffer(size);
        const std::size_t used = std::strftime(buffer.data(), size, format.c_str(), &local);
        // The format starts with a bracket, so a proper result is never empty and zero can only
        // mean that the buffer was too small. The sizes tried are 256, 1024, 4096, 16384 and
        // 65536.
        if (used > 0) {
            stamp.assign(buffer.data(), used);
            break;
        }
    }
    stamp += letter_part;
    if (stamp.size() > kMaxStamp) stamp.resize(kMaxStamp);
    return stamp;
}

void QivLog::close_file() {
    if (fd_ < 0) return;
    // Lines still in the buffer belong to the file that is open now, so they are written before it
    // is given up.
    flush_pending();
    ::close(fd_);
    fd_ = -1;
}

bool QivLog::ensure_file() {
    // Setting reopen makes the next emit finish the old descriptor and open the path anew. If that
    // open fails, fd_ stays negative and the emit after it tries again.
    if (fd_ >= 0 && !reopen) return true;
    close_file();
    reopen = false;
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ < 0) return false;
    if (broken_line_) {
        // The last failed write may have left half a line behind; the next
        // line must not be glued to it.
        char last = '\n';
        struct stat st {};
        const int reader =
            ::open(destination_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (reader >= 0) {
            if (fstat(reader, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                pread(reader, &last, 1, st.st_size - 1) == 1 && last != '\n')
                pending_ = std::string(1, '\n') + pending_;
            ::close(reader);
        }
        broken_line_ = false;
    }
    return true;
}

bool QivLog::flush_pending() {
    if (pending_.empty() || fd_ < 0) return true;
    const bool ok = write_all(fd_, pending_.data(), pending_.size());
    // The buffer is emptied after a failure too: part of it may have reached the file, and sending
    // it again would repeat those lines.
    pending_.clear();
    if (!ok) {
        // Drop this stream; the next write opens the file afresh, so one
        // failure (a full disk, a size limit) costs only the lines it hit.
        ::close(fd_);
        fd_ = -1;
        broken_line_ = true;
    }
    return ok;
}

void QivLog::emit(const std::string& bytes) {
    // When the file cannot be opened the bytes are dropped, not kept for later, so the buffer does
    // not grow while the path is unusable.
    if (!ensure_file()) return;
    pending_ += bytes;
    if (!buffered || pending_.size() >= kBufferedLimit) flush_pending();
}

void QivLog::vwrite_level(bool stamp, uint32_t level, const char* format, va_list args) {
    // Higher numbers are less important: with a threshold of 3, levels 0 to 3 pass and 4 is
    // dropped.
    if (level > threshold_) return;
    const std::string text = format_message(format, args);
    if (syslog_open_) {
        // The system log gets the bare text, without stamp or line end, even when the caller asked
        // for a stamp.
        syslog_->write(syslog_priority(level), text.c_str());
        return;
    }
    if (destination_.empty()) return;
    std::string line;
    if (stamp) {
        // For level 3 this is " I]", which closes the bracket that make_stamp opens.
        const char letter_part[] = {' ', level_letter(level), ']', '\0'};
        line = make_stamp(letter_part) + " " + text + "\n";
    } else {
        line = text + "\n";
    }
    emit(line);
}

void QivLog::write_level(bool stamp, uint32_t level, const char* format, ...) {
    // Tested here as well as in vwrite_level, so a dropped message costs no argument handling.
    if (level > threshold_) return;
    va_list args;
    va_start(args, format);
    vwrite_level(stamp, level, format, args);
    va_end(args);
}

// Raw data goes to files only. It gets no stamp or line end and is not cut like formatted
// messages, and zero bytes are kept. With a length of 0 the pointer is not touched.
void QivLog::write_data(uint32_t level, const char* prefix, const void* bytes, std::size_t length) {
    if (level > threshold_ || syslog_open_ || destination_.empty()) return;
    std::string data = prefix ? prefix : "";
    if (length) data.append(static_cast<const char*>(bytes), length);
    emit(data);
}

// This variant has no level, so the threshold does not apply. The system log receives it as a
// notice, and in a file its stamp closes right after the time, without a letter.
void QivLog::write(bool stamp, const char* format, ...) {
    if (destination_.empty()) return;
    va_list args;
    va_start(args, format);
    const std::string text = format_message(format, args);
    va_end(args);
    if (syslog_open_) {
        syslog_->write(LOG_NOTICE, text.c_str());
        return;
    }
    emit(stamp ? make_stamp("]") + text + "\n" : text + "\n");
}
