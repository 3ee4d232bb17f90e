// The program logger: writes a program's messages either to syslog or to a
// log file of its own. Every message carries a numeric level; a threshold
// drops messages above it before anything is formatted.
//
// File lines, with the stamp asked for, read
//   [16-12-2026 21:37:05 I] text
// (date and time formats of the configuration's "locale" section, default
// "%d-%m-%Y" and "%H:%M:%S"; letters F 0, E 1, W 2, I 3, A 4, D 5 and above).
// A formatted message keeps at most 1022 bytes; the rest is cut.
//
// The file is opened lazily by the first write, in append mode and
// close-on-exec, and each line goes out in one write(2), so processes that
// share the file never split each other's lines. Writing never fails
// visibly: an unopenable file or a failed write loses that message only; the
// next write opens the file afresh.
//
// Held through SmartPtr<QivLog> (VRSmartObject). One thread uses a logger.
// The clock and the syslog calls go through small interfaces that tests
// replace (set_clock, set_syslog).
#ifndef QIV_LOG_QIVLOG_H
#define QIV_LOG_QIVLOG_H

#include <syslog.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "smartptr.h"

// Source of the current time of the stamps.
class QivLogClock {
public:
    virtual ~QivLogClock() = default;
    // The current second (seconds since the epoch), shown in local time.
    virtual std::time_t now() = 0;
};

// The system log: openlog, syslog and closelog.
class QivSyslog {
public:
    virtual ~QivSyslog() = default;
    // ident must stay valid until close() (syslog keeps the pointer).
    virtual void open(const char* ident, int option, int facility) = 0;
    // Writes text at priority (the text is never taken as a format).
    virtual void write(int priority, const char* text) = 0;
    virtual void close() = 0;
};

// The real clock and system log.
std::shared_ptr<QivLogClock> qivlog_system_clock();
std::shared_ptr<QivSyslog> qivlog_system_syslog();

class QivLog : public VRSmartObject {
public:
    // Levels; every number above 4 is a debug level (letter D).
    enum Level : uint32_t { F = 0, E = 1, W = 2, I = 3, A = 4, D = 5 };

    // Longest message text kept; the formatted text is cut to this.
    static constexpr std::size_t kMaxMessage = 1022;
    // Longest stamp kept ("[date time L]").
    static constexpr std::size_t kMaxStamp = 127;
    static constexpr const char* kSyslogDestination = "syslog";
    static constexpr const char* kDefaultDateFormat = "%d-%m-%Y";
    static constexpr const char* kDefaultTimeFormat = "%H:%M:%S";

    // No destination: writes nothing until open() gives one.
    QivLog();
    // Calls open(identity, destination, facility).
    QivLog(const std::string& identity, const std::string& destination, int facility);
    // As above, with the stamp formats; an empty format becomes its default.
    QivLog(const std::string& identity, const std::string& destination,
           const std::string& date_format, const std::string& time_format, int facility);
    // Closes the system log when this logger was the last to open it;
    // writes out buffered lines and closes the file.
    ~QivLog() override;
    QivLog(const QivLog&) = delete;
    QivLog& operator=(const QivLog&) = delete;

    // Sets the destination: exactly "syslog" (lower case) opens the system
    // log with identity, LOG_PID and facility; anything else is a file path
    // (opened at the first write); empty writes nothing. Closes the system
    // log first when this logger had it open (and no later logger opened it
    // since). A file already open stays open (the next
    // write uses it unless `reopen` is set). Never fails.
    void open(const std::string& identity, const std::string& destination, int facility);

    // The threshold: a message is written only when its level is <= it.
    // A new logger has 0 (only level 0 passes).
    void set_level(uint32_t threshold) { threshold_ = threshold; }
    uint32_t get_level() const { return threshold_; }
    // Replaces both stamp formats as given (no default applied).
    void set_formats(const std::string& date_format, const std::string& time_format);

    // Formats the message (printf rules) when level passes the threshold and
    // writes it: to syslog at the level's priority, or as one file line,
    // stamped "[date time L] " when stamp is set.
    void write_level(bool stamp, uint32_t level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void vwrite_level(bool stamp, uint32_t level, const char* format, va_list args);
    // Appends prefix and exactly length raw bytes to the file (no stamp, no
    // line end added) when level passes; never to syslog.
    void write_data(uint32_t level, const char* prefix, const void* bytes, std::size_t length);
    // Writes without level or filter: syslog at LOG_NOTICE, or a file line
    // stamped "[date time]" directly followed by the text.
    void write(bool stamp, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Letter of a level in stamped lines.
    static char level_letter(uint32_t level);
    // syslog priority of a level (level 2 goes out as LOG_DEBUG).
    static int syslog_priority(uint32_t level);

    const std::string& destination() const { return destination_; }
    const std::string& identity() const { return identity_; }
    int facility() const { return facility_; }
    const std::string& date_format() const { return date_format_; }
    const std::string& time_format() const { return time_format_; }
    bool syslog_open() const { return syslog_open_; }
    bool file_open() const { return fd_ >= 0; }

    // Replace the clock or the system log (tests). Set the system log before
    // open() names "syslog".
    void set_clock(std::shared_ptr<QivLogClock> clock);
    void set_syslog(std::shared_ptr<QivSyslog> syslog);

    // When set, file writes are kept in memory and written out in larger
    // pieces (at the latest by the destructor or a reopen).
    bool buffered = false;
    // When set, the next file write closes the file and opens the
    // destination again, and clears the flag.
    bool reopen = false;

private:
    std::string make_stamp(const char* letter_part);
    void close_syslog();
    bool ensure_file();
    void emit(const std::string& bytes);
    bool flush_pending();
    void close_file();

    std::string destination_;
    std::string identity_;
    std::string date_format_ = kDefaultDateFormat;
    std::string time_format_ = kDefaultTimeFormat;
    bool syslog_open_ = false;
    int facility_ = LOG_USER;
    uint32_t threshold_ = 0;
    int fd_ = -1;
    // After a failed write the file may end inside a line; the first line
    // written after reopening starts on a line of its own.
    bool broken_line_ = false;
    std::string pending_;
    std::shared_ptr<QivLogClock> clock_;
    std::shared_ptr<QivSyslog> syslog_;
};

#endif  // QIV_LOG_QIVLOG_H
