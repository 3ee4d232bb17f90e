// Client of an outside scanning daemon that speaks a numbered-line protocol
// over a TCP connection (default port 9001) or a UNIX socket. One session is
// one connection: connect (reads the greeting), then one exchange at a time
// (a command, its reply lines, an upload when the daemon asks for the file,
// a returned file when the daemon sends one), then "QUIT".
//
// An exchange runs synchronously (scan_session_run waits with poll) or, on
// an asynchronous session, step by step: the caller runs scan_session_step
// each time the socket is ready in the direction scan_session_wants_write
// names. Every call returns a status: 0, or a code with the top bit set.
//
// A session is used by one thread at a time. It is not copyable.
#ifndef QIV_CLIENTS_SCAN_DAEMON_H
#define QIV_CLIENTS_SCAN_DAEMON_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ScanDaemon {

constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kEnvRefused = 0x80000001;
constexpr std::uint32_t kScanRefused525 = 0x80000002;
constexpr std::uint32_t kCommandTooLong = 0x80000007;
constexpr std::uint32_t kBadArgument = 0x80000008;
constexpr std::uint32_t kNoMemory = 0x8000000E;
constexpr std::uint32_t kInProgress = 0x80000013;
constexpr std::uint32_t kSocketFailure = 0x80000015;
constexpr std::uint32_t kTimeOut = 0x80000016;
constexpr std::uint32_t kReadFailure = 0x80000017;
constexpr std::uint32_t kWriteFailure = 0x80000018;
constexpr std::uint32_t kUnexpectedReply = 0x80000019;
constexpr std::uint32_t kWrongVersion = 0x8000001A;
constexpr std::uint32_t kGreeting401 = 0x8000001B;
constexpr std::uint32_t kReplaceReadFailure = 0x8000001C;
constexpr std::uint32_t kCannotReplace = 0x8000001D;
constexpr std::uint32_t kNoTemporaryFile = 0x8000001F;
constexpr std::uint32_t kScanRefused532 = 0x80000020;
constexpr std::uint32_t kGreeting402 = 0x80000021;
constexpr std::uint32_t kEnvAnswered202 = 0x80000022;

constexpr unsigned kFlagAsync = 0x1;
constexpr unsigned kFlagNetwork = 0x2;

// Scan option bits with a meaning on this side of the connection.
constexpr std::uint32_t kOptionCure = 0x4;
constexpr std::uint32_t kOptionCountOnly = 0x400000;

constexpr int kDefaultPort = 9001;

// Filled by a scan exchange. Counters and names of the reply lines 322
// (detected), 323 (cured), 327 (warning) and 328 (suspicious), in that
// order; each name is followed by one line feed.
struct ScanRecord {
    std::uint32_t verdict = 0;
    std::uint32_t counts[4] = {0, 0, 0, 0};
    std::string names[4];
    void clear();
};

struct ScanDaemonSession;
using ScanLineHandler = void (*)(ScanDaemonSession&, int code, const char* text, bool final);
using ScanStep = void (*)(ScanDaemonSession&);
// Progress of a scan: (code - 321, text) for the reply lines 321 to 330.
using ScanProgress = std::function<void(int, const char*)>;

struct ScanDaemonSession {
    ScanDaemonSession() = default;
    ScanDaemonSession(const ScanDaemonSession&) = delete;
    ScanDaemonSession& operator=(const ScanDaemonSession&) = delete;
    ~ScanDaemonSession();

    int fd = -1;
    unsigned flags = 0;
    int direction = 0;  // 0 writing, 1 reading
    // Greeting values; kept, not used further.
    unsigned greet_first = 0, greet_third = 0, greet_fifth = 0;
    unsigned greet_day = 0, greet_month = 0, greet_year = 0;
    std::string greet_word;

    ScanRecord* record = nullptr;
    ScanProgress progress;
    int timeout_first = 0;
    int timeout_second = 0;

    std::vector<char> recv;  // zero-terminated
    std::size_t recv_held = 0;
    std::vector<char> send;
    std::size_t send_pending = 0;

    ScanLineHandler handler = nullptr;
    ScanStep step = nullptr;

    // Returned file: written to a new file beside the scanned one, renamed
    // over it only when it is still the regular file that was scanned.
    int returned_fd = -1;
    int returned_dir = -1;
    std::string returned_tmp;
    std::uint64_t returned_expected = 0;
    std::uint32_t returned_status = 0;
    // Largest returned file taken; 0 means the size of the scanned file.
    std::uint64_t returned_cap = 0;

    int upload_fd = -1;
    std::uint64_t upload_left = 0;
    std::string path;
    std::uint32_t options = 0;
    bool have_target = false;  // the scanned path was a regular file:
    dev_t target_dev = 0;
    ino_t target_ino = 0;
    std::uint64_t target_size = 0;

    bool collect_names = true;
    bool reprocess = false;
    std::size_t line_end = 0;  // offset just after the CR LF of the line being handled
    std::uint32_t status = 0;
};

// Null when memory is short.
ScanDaemonSession* scan_session_new(std::size_t buffer_size, int timeout_first, int timeout_second,
                                    unsigned flags);
std::uint32_t scan_session_free(ScanDaemonSession* session);
// "/path" is a UNIX socket, anything else "host[:port]". Reads the greeting.
std::uint32_t scan_session_connect(const char* address, int connect_timeout,
                                   ScanDaemonSession* session);
std::uint32_t scan_session_scan(ScanDaemonSession* session, const char* path, ScanRecord* record,
                                std::uint32_t options, ScanProgress progress = {});
std::uint32_t scan_session_quit(ScanDaemonSession* session);
// Ends the connection without waiting for the daemon: "QUIT" is sent when
// no exchange is in progress and the socket has room for it, then the socket
// is closed. The session needs a new connect before it is used again.
void scan_session_hang_up(ScanDaemonSession* session);
std::uint32_t scan_session_noop(ScanDaemonSession* session);
std::uint32_t scan_session_env(ScanDaemonSession* session, char which, const char* text);
// Starts an exchange. An asynchronous session answers kInProgress once the
// command is started; a synchronous one runs it and returns its status.
std::uint32_t scan_session_send(ScanDaemonSession* session, const std::string& command,
                                ScanLineHandler handler);
std::uint32_t scan_session_run(ScanDaemonSession* session);
// Runs the pending step: kInProgress while the exchange goes on, else its
// status; 0 when nothing is pending.
std::uint32_t scan_session_step(ScanDaemonSession* session);
bool scan_session_wants_write(const ScanDaemonSession* session);

// The option letters of a scan command.
std::string scan_option_letters(std::uint32_t options);

// Reply parsers, for callers that send their own commands.
void scan_reply_parser(ScanDaemonSession& s, int code, const char* text, bool final);
void simple_reply_parser(ScanDaemonSession& s, int code, const char* text, bool final);
void env_reply_parser(ScanDaemonSession& s, int code, const char* text, bool final);

}  // namespace ScanDaemon

#endif
