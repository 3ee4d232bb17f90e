/*
 * Drives real QivLog objects and compares the outcome byte for byte: file loggers write into a
 * fresh temporary directory, and syslog loggers send to a recorder standing in for the system log.
 * A fixed clock makes stamped lines predictable. Where a test depends on what the destructor does,
 * such as writing out buffered lines or closing the system log, the logger lives in an inner block
 * or is reset before the check. Elsewhere the file is read while the logger is still alive, which
 * works because unbuffered lines are written at once.
 */
#include "log/qivlog.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

namespace {

using qivtest::read_text;
using qivtest::TempDir;

// getline drops the line ends, so this cannot show whether the last line was terminated; tests
// that care about that compare read_text directly.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Takes a local calendar time and turns it into epoch seconds with mktime. Stamps are shown in
// local time too, so the expected text is the same in whatever time zone the tests run.
class FixedClock : public QivLogClock {
public:
    FixedClock(int year, int month, int day, int hour, int minute, int second) {
        std::tm t{};
        // tm counts years from 1900 and months from 0, so 2026 and 12 are stored as 126 and 11.
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        // -1 lets mktime work out daylight saving itself; the 0 left by t{} would claim standard
        // time and could move a summer hour by one.
        t.tm_isdst = -1;
        when = std::mktime(&t);
    }
    std::time_t now() override { return when; }
    std::time_t when;
};

// Turns the calls into short strings in order of arrival, so a test can compare a whole sequence,
// including a missing or surplus close. The identity is copied during open, so the record does not
// depend on the caller's pointer staying valid.
struct FakeSyslog : QivSyslog {
    void open(const char* ident, int option, int facility) override {
        events.push_back("open " + std::string(ident) + " " + std::to_string(option) + " " +
                         std::to_string(facility));
    }
    void write(int priority, const char* text) override {
        events.push_back("write " + std::to_string(priority) + " " + text);
    }
    void close() override { events.push_back("close"); }
    std::vector<std::string> events;
};

// The empty formats make the constructor fall back to the defaults. Nothing touches the file here,
// so a test may still prepare or omit the path before its first write. A threshold of 20 lets
// through the levels these tests pass to such a logger.
SmartPtr<QivLog> file_log(const std::string& path, uint32_t threshold = 20) {
    SmartPtr<QivLog> log(new QivLog("qivtest", path, "", "", LOG_DAEMON));
    log->set_clock(std::make_shared<FixedClock>(2026, 12, 16, 21, 37, 5));
    log->set_level(threshold);
    return log;
}

}  // namespace

TEST(QivLog, StampedFileLine) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    {
        // The block ends the logger's life before the file is read.
        auto log = file_log(path);
        log->write_level(true, QivLog::I, "%s", "text");
        log->write_level(true, 1, "error %d", 42);
        log->write_level(false, 3, "plain");
        // This call has no level, so the stamp carries no letter and the text follows the bracket
        // without a space.
        log->write(true, "no letter");
        log->write(false, "bare");
    }
    EXPECT_EQ(read_text(path),
              "[16-12-2026 21:37:05 I] text\n"
              "[16-12-2026 21:37:05 E] error 42\n"
              "plain\n"
              "[16-12-2026 21:37:05]no letter\n"
              "bare\n");
}

TEST(QivLog, StampFormats) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    auto log = file_log(path);
    log->set_clock(std::make_shared<FixedClock>(2007, 12, 31, 23, 59, 58));
    log->write_level(true, 1, "default formats");
    log->set_formats("%Y/%m/%d", "%H.%M");
    log->write_level(true, 4, "own formats");
    // Formats given to set_formats are taken as they are, even empty.
    log->set_formats("", "");
    // Both parts are empty but the blanks around them remain: one between date and time, one
    // before the letter, giving "[  D]". Level 9 shares the letter D with 5.
    log->write_level(true, 9, "empty formats");
    // A stamp longer than 127 bytes is cut.
    log->set_formats(std::string(200, 'x'), "%H");
    // The cut at 127 bytes keeps "[" and 126 x's, losing the time, the letter and the closing
    // bracket.
    log->write_level(true, 3, "long");
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[31-12-2007 23:59:58 E] default formats");
    EXPECT_EQ(lines[1], "[2007/12/31 23.59 A] own formats");
    EXPECT_EQ(lines[2], "[  D] empty formats");
    // The 128 bytes are the cut stamp plus the blank that still separates it from the text; the 4
    // in the next check is the length of "long".
    EXPECT_EQ(lines[3].substr(0, 128), "[" + std::string(126, 'x') + " ");
    EXPECT_EQ(lines[3].size(), 127u + 1 + 4);

    // Unlike set_formats, the constructor replaces empty formats. This logger writes nothing, so
    // it never opens the file.
    QivLog defaults("id", path, "", "", LOG_USER);
    EXPECT_EQ(defaults.date_format(), "%d-%m-%Y");
    EXPECT_EQ(defaults.time_format(), "%H:%M:%S");
}

TEST(QivLog, MessagesAreCutAt1022Bytes) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    struct Case {
        std::size_t length;
        std::size_t kept;
    } cases[] = {{1021, 1021}, {1022, 1022}, {1023, 1022}, {1024, 1022}, {2000, 1022}};
    {
        auto log = file_log(path);
        // The lengths straddle the limit: 1022 passes whole, while 1023 is the first to lose a
        // byte.
        for (const Case& c : cases)
            log->write_level(false, 0, "%s", std::string(c.length, 'm').c_str());
        // The stamp does not count against the message.
        log->write_level(true, 0, "%s", std::string(2000, 's').c_str());
    }
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], std::string(cases[i].kept, 'm')) << cases[i].length;
    EXPECT_EQ(lines[5], "[16-12-2026 21:37:05 F] " + std::string(1022, 's'));

    // The raw pointer is kept only to look at the events; the shared_ptr owns the object.
    FakeSyslog* fake = new FakeSyslog;
    std::shared_ptr<QivSyslog> sys(fake);
    QivLog to_syslog;
    to_syslog.set_syslog(sys);
    to_syslog.open("qivtest", "syslog", LOG_DAEMON);
    // A new logger has threshold 0, so only level 0 gets through. The stamp is asked for, yet
    // syslog receives the bare text.
    to_syslog.write_level(true, 0, "%s", std::string(2000, 'y').c_str());
    ASSERT_EQ(fake->events.size(), 2u);
    EXPECT_EQ(fake->events[1], "write " + std::to_string(LOG_ERR) + " " + std::string(1022, 'y'));
}

TEST(QivLog, LevelFilter) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    QivLog log("qivtest", path, LOG_DAEMON);
    EXPECT_EQ(log.get_level(), 0u);
    // With the initial threshold of 0, only "new 0" of these thirteen messages reaches the file.
    for (uint32_t level = 0; level <= 12; ++level) log.write_level(false, level, "new %u", level);
    log.set_level(3);
    EXPECT_EQ(log.get_level(), 3u);
    for (uint32_t level = 0; level <= 12; ++level) log.write_level(false, level, "three %u", level);
    log.set_level(11);
    for (uint32_t level = 9; level <= 13; ++level)
        log.write_level(false, level, "eleven %u", level);
    // Levels must be compared unsigned: read as signed, this value would be -1 and pass the
    // threshold of 11.
    log.write_level(false, 0xFFFFFFFFu, "huge level");
    log.write_data(12, "data ", "x", 1);
    // No line end is added to raw data, so the next message continues on the same line and the
    // file ends in "data yunfiltered".
    log.write_data(11, "data ", "y", 1);
    // write() has no filter.
    log.write(false, "unfiltered");
    EXPECT_EQ(read_text(path),
              "new 0\n"
              "three 0\nthree 1\nthree 2\nthree 3\n"
              "eleven 9\neleven 10\neleven 11\n"
              "data yunfiltered\n");
}

TEST(QivLog, LettersAndSyslogPriorities) {
    struct Case {
        uint32_t level;
        char letter;
        int priority;
    } cases[] = {{0, 'F', LOG_ERR},    {1, 'E', LOG_ERR},     {2, 'W', LOG_DEBUG},
                 {3, 'I', LOG_INFO},   {4, 'A', LOG_NOTICE},  {5, 'D', LOG_DEBUG},
                 {9, 'D', LOG_DEBUG},  {11, 'D', LOG_DEBUG},  {13, 'D', LOG_DEBUG},
                 {14, 'D', LOG_DEBUG}, {1000, 'D', LOG_DEBUG}};
    for (const Case& c : cases) {
        EXPECT_EQ(QivLog::level_letter(c.level), c.letter) << c.level;
        EXPECT_EQ(QivLog::syslog_priority(c.level), c.priority) << c.level;
    }
}

TEST(QivLog, SyslogDestination) {
    auto fake = std::make_shared<FakeSyslog>();
    {
        // The block makes the destructor run before the comparison, which accounts for the final
        // "close".
        QivLog log;
        log.set_syslog(fake);
        log.open("qivmonitor", "syslog", LOG_DAEMON);
        EXPECT_TRUE(log.syslog_open());
        log.set_level(20);
        log.write_level(true, 2, "warn %d", 1);
        log.write_level(false, 3, "info");
        log.write_level(true, 10, "debug");
        log.write_data(3, "prefix", "raw", 3);  // never to syslog
        log.write(true, "notice");
        // A new destination closes the system log.
        log.open("qivmonitor", "syslog", LOG_USER);
    }
    const std::string pid_option = std::to_string(LOG_PID);
    EXPECT_EQ(fake->events, (std::vector<std::string>{
                                "open qivmonitor " + pid_option + " " + std::to_string(LOG_DAEMON),
                                "write " + std::to_string(LOG_DEBUG) + " warn 1",
                                "write " + std::to_string(LOG_INFO) + " info",
                                "write " + std::to_string(LOG_DEBUG) + " debug",
                                "write " + std::to_string(LOG_NOTICE) + " notice",
                                "close",
                                "open qivmonitor " + pid_option + " " + std::to_string(LOG_USER),
                                "close",
                            }));
}

TEST(QivLog, ReplacedLoggerLeavesTheSystemLogToItsSuccessor) {
    auto fake = std::make_shared<FakeSyslog>();
    auto old_log = std::make_unique<QivLog>();
    old_log->set_syslog(fake);
    old_log->open("old", "syslog", LOG_DAEMON);
    QivLog new_log;
    new_log.set_syslog(fake);
    new_log.open("new", "syslog", LOG_DAEMON);
    // Destroying the older logger must not close the log its successor now uses, so no "close" may
    // appear. The successor's own close happens only after the comparison.
    old_log.reset();
    new_log.write_level(false, 0, "still open");
    const std::string opt = std::to_string(LOG_PID) + " " + std::to_string(LOG_DAEMON);
    EXPECT_EQ(fake->events,
              (std::vector<std::string>{"open old " + opt, "open new " + opt,
                                        "write " + std::to_string(LOG_ERR) + " still open"}));
}

TEST(QivLog, SyslogOnlyInLowerCase) {
    TempDir dir;
    auto fake = std::make_shared<FakeSyslog>();
    // "Syslog" is a relative path, so the file lands in the current directory. That directory
    // belongs to the whole process and is put back before the temporary one goes away.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        QivLog log;
        log.set_syslog(fake);
        log.open("qivtest", "Syslog", LOG_DAEMON);
        EXPECT_FALSE(log.syslog_open());
        log.write_level(false, 0, "to a file");
    }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(fake->events.empty());
    EXPECT_EQ(read_text(dir.file("Syslog")), "to a file\n");
}

TEST(QivLog, EmptyDestinationWritesNothing) {
    auto fake = std::make_shared<FakeSyslog>();
    QivLog log;
    log.set_syslog(fake);
    // Level 0 passes the initial threshold, so it is the empty destination, not the filter, that
    // stops these messages.
    log.write_level(true, 0, "nothing");
    log.write(true, "nothing");
    log.write_data(0, "nothing", "x", 1);
    EXPECT_FALSE(log.file_open());
    EXPECT_TRUE(fake->events.empty());
}

TEST(QivLog, RawData) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    {
        auto log = file_log(path);
        // The zero byte would end a C string and the newline would end a line; both must arrive
        // unchanged, as the length alone decides.
        const char bytes[] = {'a', '\0', 'b', '\n', 'c'};
        log->write_data(11, "PROCESS pid = 1 Command has been sent to middleware : ", bytes,
                        sizeof bytes);
        // A null pointer with length 0 adds nothing to the file.
        log->write_data(11, "", nullptr, 0);
        log->write_level(false, 0, "after");
    }
    const char expected[] = "PROCESS pid = 1 Command has been sent to middleware : a\0b\ncafter\n";
    // The explicit length keeps the embedded zero byte, and the minus one drops the literal's own
    // terminator.
    EXPECT_EQ(read_text(path), std::string(expected, sizeof expected - 1));
}

TEST(QivLog, FileOpenedLazilyInAppendModeAndCloseOnExec) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    { std::ofstream(path) << "earlier\n"; }
    auto log = file_log(path);
    EXPECT_FALSE(log->file_open());
    log->write_level(false, 0, "later");
    ASSERT_TRUE(log->file_open());
    EXPECT_EQ(read_text(path), "earlier\nlater\n");

    // Find our descriptor of the file and look at its flags.
    int found = -1;
    // Entries here are links to the files behind the process's descriptors. The error_code form
    // skips a link that cannot be read instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == path) found = std::stoi(entry.path().filename().string());
    }
    ASSERT_GE(found, 0);
    // Close-on-exec is a descriptor flag (F_GETFD), while append mode is a status flag of the open
    // file (F_GETFL).
    EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(found, F_GETFL) & O_APPEND);
}

TEST(QivLog, UnopenableFileIsRetriedAtEveryWrite) {
    TempDir dir;
    const std::string folder = dir.file("later");
    const std::string path = folder + "/qiv.log";
    auto log = file_log(path);
    // The parent folder does not exist yet, so the open fails and this line is dropped rather than
    // saved for later.
    log->write_level(false, 0, "lost");
    EXPECT_FALSE(log->file_open());
    std::filesystem::create_directory(folder);
    log->write_level(false, 0, "kept");
    EXPECT_TRUE(log->file_open());
    EXPECT_EQ(read_text(path), "kept\n");
}

TEST(QivLog, ReopenStartsAFreshFileOnce) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    auto log = file_log(path);
    log->write_level(false, 0, "one");
    std::filesystem::rename(path, dir.file("rotated"));
    log->write_level(false, 0, "two");  // still the old file
    log->reopen = true;
    log->write_level(false, 0, "three");
    // The flag needs its own check: if it stayed set, reopening in append mode would still produce
    // the same two lines.
    EXPECT_FALSE(log->reopen);
    log->write_level(false, 0, "four");
    EXPECT_EQ(read_text(dir.file("rotated")), "one\ntwo\n");
    EXPECT_EQ(read_text(path), "three\nfour\n");
}

TEST(QivLog, NewDestinationKeepsTheOpenFile) {
    TempDir dir;
    auto log = file_log(dir.file("a.log"));
    log->write_level(false, 0, "a1");
    // This changes the destination only; the descriptor still refers to a.log until the reopen
    // below.
    log->open("qivtest", dir.file("b.log"), LOG_USER);
    log->write_level(false, 0, "a2");
    log->reopen = true;
    log->write_level(false, 0, "b1");
    EXPECT_EQ(read_text(dir.file("a.log")), "a1\na2\n");
    EXPECT_EQ(read_text(dir.file("b.log")), "b1\n");
}

TEST(QivLog, BufferedLinesReachTheFileByTheEnd) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    {
        auto log = file_log(path);
        log->buffered = true;
        log->write_level(false, 0, "held");
        EXPECT_EQ(read_text(path), "");
    }
    EXPECT_EQ(read_text(path), "held\n");
}

TEST(QivLog, FailedWritesLoseNoLaterLines) {
    TempDir dir;
    const std::string path = dir.file("qiv.log");
    // A file size limit makes writes fail (EFBIG) part way; the child lifts
    // it again and logs on. The limit is per process, hence the child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process; ignored, it lets write(2) return the error the
        // logger has to cope with.
        std::signal(SIGXFSZ, SIG_IGN);
        {
            auto log = file_log(path);
            log->write_level(false, 0, "first");
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit saved = limit;
            limit.rlim_cur = 6 + 10;  // "first\n" and ten bytes more
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
            // Of the 101 bytes of this line, ten fit below the limit of 16, so the file now ends
            // inside a line.
            log->write_level(false, 0, "%s", std::string(100, 'x').c_str());  // cut short
            log->write_level(false, 0, "refused");                            // no room at all
            if (setrlimit(RLIMIT_FSIZE, &saved) != 0) _exit(3);
            // The logger must start with a line end here, or "second" would be glued to the ten
            // x's.
            log->write_level(false, 0, "second");
            log->write_level(false, 0, "third");
        }
        // _exit keeps the child from running the rest of the test program or its exit handlers.
        // The logger is already destroyed; codes 2 and 3 tell which setrlimit failed.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(path), "first\nxxxxxxxxxx\nsecond\nthird\n");

    // A device that refuses every write: nothing breaks.
    QivLog full("qivtest", "/dev/full", LOG_USER);
    full.set_level(5);
    // Opening /dev/full works but writing to it fails for lack of space; the test passes simply by
    // getting through both calls.
    full.write_level(true, 1, "lost");
    full.write_level(true, 1, "lost again");
}
