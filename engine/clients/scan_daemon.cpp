/*
 * Talks to the scanning daemon through a small state machine: a session's step does the next
 * socket work, its handler interprets reply lines, and a null step means idle. scan_session_send
 * loads a command, step_write_command sends it, step_read_lines collects input and process_lines
 * hands complete lines to the handler. During a scan, scan_reply_parser may divert the session to
 * an upload or a returned file, after which line reading resumes. Handlers and failing steps
 * finish through end_exchange. scan_session_run drives the steps with poll; scan_session_step runs
 * one for a caller with its own loop. A session must be connected before commands are sent.
 */
#include "clients/scan_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ScanDaemon {

namespace {

void step_read_lines(ScanDaemonSession& s);
void step_read_returned(ScanDaemonSession& s);

// Leaves -1 behind, the mark for "no descriptor", so a second call on the same field does nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Drops a returned file that is still being received (its bytes are then
// read and dropped).
void drop_returned(ScanDaemonSession& s) {
    if (s.returned_fd >= 0) {
        close_fd(s.returned_fd);
        // The name is relative to returned_dir, so the folder must stay open until the file is
        // unlinked.
        unlinkat(s.returned_dir, s.returned_tmp.c_str(), 0);
    }
    close_fd(s.returned_dir);
    s.returned_tmp.clear();
}

// A null step stops whoever drives the session, and a null handler makes process_lines skip lines
// still in the buffer. The connection itself stays open for the next command.
void end_exchange(ScanDaemonSession& s, std::uint32_t status) {
    s.status = status;
    s.step = nullptr;
    s.handler = nullptr;
    close_fd(s.upload_fd);
    drop_returned(s);
    s.returned_expected = 0;
}

// Handles every complete line held, then moves what is left to the start of
// the buffer once (a move per line would cost the square of the lines held).
void process_lines(ScanDaemonSession& s) {
    std::size_t start = 0;  // the first byte not handled yet
    for (;;) {
        char* line = s.recv.data() + start;
        // The search is bounded by the bytes held and not by the terminator, so a zero byte in the
        // data does not end it.
        char* crlf = static_cast<char*>(memmem(line, s.recv_held - start, "\r\n", 2));
        if (crlf == nullptr) break;
        *crlf = '\0';
        std::size_t len = static_cast<std::size_t>(crlf - line);
        // begin_returned uses this to find the first byte after the line. With start 10 and a line
        // of 20 characters it is 32.
        s.line_end = start + len + 2;
        // The fourth character tells whether the reply goes on: "220 ok" is final, "322-name" is
        // not. Shorter lines are skipped, and a line of exactly four characters gives the handler
        // an empty text.
        if (s.handler != nullptr && len > 3) {
            int code = std::atoi(line);
            s.handler(s, code, line + 4, line[3] == ' ');
        }
        // The handler emptied the buffer, by storing it all in a returned file or by ending the
        // exchange, so start no longer points at anything held.
        if (s.recv_held == 0) {
            s.reprocess = false;
            start = 0;
            break;
        }
        if (s.reprocess) {
            // A returned file ended inside the data: the handler moved what
            // follows it to the start of the buffer.
            s.reprocess = false;
            start = 0;
            continue;
        }
        start += len + 2;
    }
    if (start > 0) {
        std::memmove(s.recv.data(), s.recv.data() + start, s.recv_held - start);
        s.recv_held -= start;
        s.recv[s.recv_held] = '\0';
    }
    // One byte is kept for the terminator, so a buffer of 4096 is full at 4095.
    if (s.step != nullptr && s.recv_held >= s.recv.size() - 1) {
        // A line that does not fit can never end: the exchange is over.
        end_exchange(s, kReadFailure);
    }
}

// The socket may have less room than poll's "writable" suggests: a write
// never blocks, and one that finds no room keeps the step for the next turn.
bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Sends what the socket takes and moves the rest to the front: of 100 pending bytes with 60 taken,
// 40 remain at offset 0. True means the exchange goes on, perhaps with nothing sent; false means
// it has ended and the caller must leave the step alone.
bool write_pending(ScanDaemonSession& s) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(s.fd, s.send.data(), s.send_pending, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && would_block()) return true;
    if (n <= 0) {
        end_exchange(s, kWriteFailure);
        return false;
    }
    std::memmove(s.send.data(), s.send.data() + n, s.send_pending - static_cast<std::size_t>(n));
    s.send_pending -= static_cast<std::size_t>(n);
    return true;
}

// Direction and step must change together, because callers choose the poll events from the
// direction.
void start_reading(ScanDaemonSession& s) {
    s.direction = 1;
    s.step = step_read_lines;
}

void step_write_command(ScanDaemonSession& s) {
    if (!write_pending(s)) return;
    if (s.send_pending == 0) start_reading(s);
}

// Reads the next block when the last one is sent, and turns to reading as
// soon as the last byte is out: the daemon may answer at once.
void step_write_upload(ScanDaemonSession& s) {
    // With a 4096-byte buffer, a file of 10000 bytes goes out in blocks of 4096, 4096 and 1808. A
    // block is read only after the previous one has left completely.
    if (s.send_pending == 0 && s.upload_left > 0) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(s.send.size(), s.upload_left));
        ssize_t n = read(s.upload_fd, s.send.data(), want);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            // The file shrank or cannot be read: the announced size cannot be sent.
            end_exchange(s, kReadFailure);
            return;
        }
        s.send_pending = static_cast<std::size_t>(n);
        s.upload_left -= static_cast<std::uint64_t>(n);
    }
    if (s.send_pending > 0 && !write_pending(s)) return;
    if (s.send_pending == 0 && s.upload_left == 0) {
        close_fd(s.upload_fd);
        start_reading(s);
    }
}

void step_read_lines(ScanDaemonSession& s) {
    std::size_t room = s.recv.size() - 1 - s.recv_held;
    ssize_t n = room == 0 ? 0 : recv(s.fd, s.recv.data() + s.recv_held, room, MSG_DONTWAIT);
    if (n < 0 && would_block()) return;
    // Zero means the daemon closed the connection, or no room was left. Either way the reply is
    // incomplete, even if some of its lines were handled already.
    if (n <= 0) {
        end_exchange(s, kReadFailure);
        return;
    }
    s.recv_held += static_cast<std::size_t>(n);
    s.recv[s.recv_held] = '\0';
    process_lines(s);
}

// Renames the finished returned file over the scanned file when that is
// still the regular file that was scanned.
std::uint32_t install_returned(ScanDaemonSession& s) {
    // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path becomes the
    // name.
    std::string name = s.path.substr(s.path.rfind('/') + 1);
    struct stat st {};
    // Device and inode identify the file seen when the scan started. A symbolic link or another
    // file now under that name is left alone.
    bool same = fstatat(s.returned_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_dev == s.target_dev && st.st_ino == s.target_ino;
    if (!same) return kCannotReplace;
    fchmod(s.returned_fd, st.st_mode & 07777);
    // A process without root rights usually cannot give files away, so for it a failed change of
    // owner is accepted; for root it stops the replacement.
    if (fchown(s.returned_fd, st.st_uid, st.st_gid) != 0 && geteuid() == 0) return kCannotReplace;
    // The data must reach the disk before the rename, or a crash could leave the scanned file's
    // name on incomplete contents.
    if (fsync(s.returned_fd) != 0) return kCannotReplace;
    if (renameat(s.returned_dir, s.returned_tmp.c_str(), s.returned_dir, name.c_str()) != 0)
        return kCannotReplace;
    // The temporary name is gone after the rename, so drop_returned must not have it to unlink.
    s.returned_tmp.clear();
    fsync(s.returned_dir);
    return 0;
}

// After a failed write returned_fd is -1 and later blocks pass through unwritten. The bytes are
// still taken off the connection, so the reply lines behind them are found where they should be.
void write_returned(ScanDaemonSession& s, const char* data, std::size_t len) {
    while (s.returned_fd >= 0 && len > 0) {
        ssize_t n = write(s.returned_fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop_returned(s);
            s.returned_status = kCannotReplace;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Takes file bytes from the front of the buffer. With 5000 expected and 1200 held, it stores all
// 1200, leaves 3800 expected and switches to step_read_returned. With 1000 expected and 1200 held,
// it finishes the file and moves the other 200 bytes to the front for line handling.
void store_returned(ScanDaemonSession& s) {
    if (s.recv_held < s.returned_expected) {
        write_returned(s, s.recv.data(), s.recv_held);
        s.returned_expected -= s.recv_held;
        s.recv_held = 0;
        s.recv[0] = '\0';
        s.direction = 1;
        s.step = step_read_returned;
        return;
    }
    std::size_t take = static_cast<std::size_t>(s.returned_expected);
    write_returned(s, s.recv.data(), take);
    std::memmove(s.recv.data(), s.recv.data() + take, s.recv_held - take);
    s.recv_held -= take;
    s.recv[s.recv_held] = '\0';
    s.returned_expected = 0;
    // Tells process_lines that its offsets are void and that it must start again at the front.
    s.reprocess = true;
    s.direction = 1;
    s.step = step_read_lines;
    // A refused file or one whose write failed has no descriptor here and keeps the kCannotReplace
    // set earlier.
    if (s.returned_fd >= 0) s.returned_status = install_returned(s);
    drop_returned(s);
}

// Asks for no more than the file still lacks, so the reply lines after it stay in the socket. It
// fills the buffer from the front, which is correct because store_returned emptied it before
// choosing this step.
void step_read_returned(ScanDaemonSession& s) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(s.recv.size() - 1, s.returned_expected));
    ssize_t n = recv(s.fd, s.recv.data(), want, MSG_DONTWAIT);
    if (n < 0 && would_block()) return;
    if (n <= 0) {
        end_exchange(s, kReadFailure);
        return;
    }
    s.recv_held = static_cast<std::size_t>(n);
    store_returned(s);
    if (s.reprocess) {
        s.reprocess = false;
        process_lines(s);
    }
}

// Creates a new file beside the scanned one; false when none can be made.
bool create_returned_file(ScanDaemonSession& s) {
    std::size_t slash = s.path.rfind('/');
    // The slash is kept so that a file in the root folder works: "/b" gives "/", and "/a/b" gives
    // "/a/". The new file shares the folder because a rename cannot cross file systems.
    std::string folder = slash == std::string::npos ? "." : s.path.substr(0, slash + 1);
    s.returned_dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.returned_dir < 0) return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t r = 0;
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
        char name[64];
        std::snprintf(name, sizeof name, ".qivret-%016llx.tmp", static_cast<unsigned long long>(r));
        // O_EXCL refuses a name that exists, even as a symbolic link, and the loop then draws
        // another. Other errors would recur with a new name, so they end the attempts.
        int fd =
            openat(s.returned_dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            s.returned_fd = fd;
            s.returned_tmp = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    close_fd(s.returned_dir);
    return false;
}

// Handles the 312 line. A file is accepted only in a cure scan of a regular file and up to the
// cap: with returned_cap 0 and a scanned file of 1000 bytes, 1001 is refused. A refused file is
// still received, unwritten, because its bytes stand between the reply lines.
void begin_returned(ScanDaemonSession& s, std::uint64_t size) {
    std::uint64_t cap = s.returned_cap != 0 ? s.returned_cap : s.target_size;
    bool accept = (s.options & kOptionCure) != 0 && s.have_target && !s.path.empty() &&
                  size <= cap && s.returned_fd < 0;
    if (accept) {
        if (!create_returned_file(s)) {
            end_exchange(s, kNoTemporaryFile);
            // The bytes held belong to the file and must not be read as reply lines; an empty
            // buffer makes process_lines stop.
            s.recv_held = 0;
            s.recv[0] = '\0';
            return;
        }
    } else {
        s.returned_status = kCannotReplace;
    }
    // Removes the 312 line and the lines before it, so that the file's bytes start at offset 0 as
    // store_returned expects.
    std::size_t end = s.line_end;
    std::memmove(s.recv.data(), s.recv.data() + end, s.recv_held - end);
    s.recv_held -= end;
    s.recv[s.recv_held] = '\0';
    s.returned_expected = size;
    store_returned(s);
}

// Counts the line even when names are not collected. If memory runs out the exchange goes on, and
// scan_reply_parser reports kNoMemory at the final line.
void append_name(ScanDaemonSession& s, int slot, const char* text) {
    s.record->counts[slot] += 1;
    if (!s.collect_names) return;
    try {
        s.record->names[slot].append(text).push_back('\n');
    } catch (const std::bad_alloc&) {
        s.status = kNoMemory;
    }
}

void greeting_parser(ScanDaemonSession& s, int code, const char* text, bool) {
    std::uint32_t status = kSocketFailure;
    if (code == 201) {
        unsigned first = 0, version = 0;
        // The version is checked before the full layout, so a daemon of another version gives
        // kWrongVersion even if the rest of its greeting differs.
        if (std::sscanf(text, "%u %u", &first, &version) != 2) {
            status = kUnexpectedReply;
        } else if (version != 4) {
            status = kWrongVersion;
        } else {
            unsigned third = 0, day = 0, month = 0, year = 0, fifth = 0;
            char word[20] = {};
            // The fourth group is eight digits without separators, split as two, two and four. The
            // width 19 leaves room for the terminator in word.
            int got = std::sscanf(text, "%u %u %u %2u%2u%4u %u %19s", &first, &version, &third,
                                  &day, &month, &year, &fifth, word);
            if (got != 8) {
                status = kUnexpectedReply;
            } else {
                status = 0;
                s.greet_first = first;
                s.greet_third = third;
                s.greet_day = day;
                s.greet_month = month;
                s.greet_year = year;
                s.greet_fifth = fifth;
                s.greet_word = word;
            }
        }
    } else if (code == 401) {
        status = kGreeting401;
    } else if (code == 402) {
        status = kGreeting402;
    }
    end_exchange(s, status);
}

// The path becomes part of a command that ends at CR LF, so a line break in it would cut the
// command short. Comparing unsigned bytes lets UTF-8 names pass; as signed values, bytes from 0x80
// up would fall below 0x20.
bool has_control_character(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

std::uint32_t wait_connected(int fd, int timeout_seconds) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_seconds * 1000);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return kSocketFailure;
    if (r == 0) return kTimeOut;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also becomes writable when the connection attempt fails; SO_ERROR tells the two
    // apart.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return kSocketFailure;
    return 0;
}

// Accepts "host" or "host:port" over IPv4. On failure s.fd may be left open, and
// scan_session_connect closes it.
std::uint32_t connect_tcp(ScanDaemonSession& s, const std::string& address, int timeout) {
    std::string host = address;
    int port = kDefaultPort;
    std::size_t colon = address.find(':');
    if (colon != std::string::npos) {
        host = address.substr(0, colon);
        std::string digits = address.substr(colon + 1);
        // Five digits keep the value well inside an int; 99999 passes here and fails the range
        // check below.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return kBadArgument;
        port = std::atoi(digits.c_str());
        if (port < 1 || port > 65535) return kBadArgument;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // A numeric address needs no lookup. For a name, the first IPv4 address found is the one
    // tried.
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
            return kBadArgument;
        sa.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return kSocketFailure;
    // Makes scan_session_scan announce an upload instead of sending a path.
    s.flags |= kFlagNetwork;
    // The socket is non-blocking just while connecting, so that the timeout can apply. The steps
    // need no such mode, since they pass MSG_DONTWAIT themselves.
    int fl = fcntl(s.fd, F_GETFL);
    fcntl(s.fd, F_SETFL, fl | O_NONBLOCK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return kSocketFailure;
        std::uint32_t st = wait_connected(s.fd, timeout);
        if (st != 0) return st;
    }
    fcntl(s.fd, F_SETFL, fl & ~O_NONBLOCK);
    return 0;
}

std::uint32_t connect_unix(ScanDaemonSession& s, const std::string& path) {
    sockaddr_un sa{};
    // On Linux sun_path holds 108 bytes, one of them for the terminator copied below.
    if (path.size() > 107) return kBadArgument;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    s.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return kSocketFailure;
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return kSocketFailure;
    return 0;
}

}  // namespace

void ScanRecord::clear() {
    verdict = 0;
    for (int i = 0; i < 4; ++i) {
        counts[i] = 0;
        names[i].clear();
    }
}

// Sends no QUIT. A returned file that was not installed is removed from the scanned file's folder.
ScanDaemonSession::~ScanDaemonSession() {
    if (fd >= 0) close(fd);
    if (upload_fd >= 0) close(upload_fd);
    drop_returned(*this);
}

ScanDaemonSession* scan_session_new(std::size_t buffer_size, int timeout_first, int timeout_second,
                                    unsigned flags) {
    // The terminator takes one byte of the receive buffer, so a size of 1 would leave no room to
    // read.
    if (buffer_size < 2) return nullptr;
    auto* s = new (std::nothrow) ScanDaemonSession;
    if (s == nullptr) return nullptr;
    try {
        s->recv.assign(buffer_size, 0);
        s->send.assign(buffer_size, 0);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->timeout_first = timeout_first;
    s->timeout_second = timeout_second;
    // The network flag describes the current connection and is set by connect_tcp, so a caller's
    // value is ignored.
    s->flags = flags & kFlagAsync;
    s->collect_names = true;
    return s;
}

std::uint32_t scan_session_free(ScanDaemonSession* session) {
    if (session == nullptr) return kBadArgument;
    delete session;
    return 0;
}

// Closes an earlier connection first, so one session can try several addresses in turn. The
// greeting is awaited here even on an asynchronous session.
std::uint32_t scan_session_connect(const char* address, int connect_timeout, ScanDaemonSession* s) {
    if (s == nullptr || address == nullptr || *address == '\0') return kBadArgument;
    s->flags &= ~kFlagNetwork;
    close_fd(s->fd);
    std::string addr = address;
    std::uint32_t st =
        addr[0] == '/' ? connect_unix(*s, addr) : connect_tcp(*s, addr, connect_timeout);
    if (st != 0) {
        close_fd(s->fd);
        s->status = st;
        return st;
    }
    s->recv_held = 0;
    s->recv[0] = '\0';
    s->handler = greeting_parser;
    s->direction = 1;
    s->step = step_read_lines;
    return scan_session_run(s);
}

// Rows with a clear letter write one in either case; the others write a letter just when their bit
// is set. Options 0 gives "mqprstuw", and 0x6 gives "Mqprstuwl". The table order is the order of
// the letters.
std::string scan_option_letters(std::uint32_t options) {
    struct Row {
        std::uint32_t bit;
        char set;
        char clear;
    };
    static constexpr Row kRows[] = {
        {0x2, 'M', 'm'},    {0x40, 'Q', 'q'},  {0x80, 'P', 'p'},  {0x100, 'R', 'r'},
        {0x200, 'S', 's'},  {0x400, 'T', 't'}, {0x800, 'U', 'u'}, {0x1000, 'W', 'w'},
        {0x2000, 'a', 0},   {0x4000, 'b', 0},  {0x8000, 'c', 0},  {0x10000, 'd', 0},
        {0x20000, 'e', 0},  {0x40000, 'f', 0}, {0x80000, 'g', 0}, {0x100000, 'h', 0},
        {0x200000, 'i', 0}, {0x4, 'l', 0},
    };
    std::string letters;
    for (const Row& row : kRows) {
        char c = (options & row.bit) != 0 ? row.set : row.clear;
        if (c != 0) letters.push_back(c);
    }
    return letters;
}

// Sends the command byte for byte, so the caller supplies the CR LF. It must fit the send buffer
// whole, and a session with a pending step is refused before its buffer is touched.
std::uint32_t scan_session_send(ScanDaemonSession* s, const std::string& command,
                                ScanLineHandler handler) {
    if (s == nullptr) return kBadArgument;
    if (s->step != nullptr) return kInProgress;
    if (command.size() > s->send.size()) return kCommandTooLong;
    s->handler = handler;
    s->step = step_write_command;
    s->direction = 0;
    std::memcpy(s->send.data(), command.data(), command.size());
    s->send_pending = command.size();
    s->status = kInProgress;
    if ((s->flags & kFlagAsync) != 0) return kInProgress;
    return scan_session_run(s);
}

// The timeout covers each wait, not the whole exchange. The early returns leave step set, so the
// session still counts as busy and scan_session_send refuses it until a new connect.
std::uint32_t scan_session_run(ScanDaemonSession* s) {
    if (s == nullptr) return kBadArgument;
    int wait_ms = std::max(s->timeout_first, s->timeout_second) * 1000;
    while (s->step != nullptr) {
        pollfd p{s->fd, static_cast<short>(POLLIN | (s->direction == 0 ? POLLOUT : 0)), 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return s->status = kReadFailure;
        }
        if (r == 0) return s->status = kTimeOut;
        bool readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        // No reply is due while a command or upload is still going out, so input or a hang-up at
        // this point means the sending has failed.
        if (s->direction == 0 && readable) return s->status = kWriteFailure;
        s->step(*s);
        if (s->reprocess) {
            s->reprocess = false;
            process_lines(*s);
        }
    }
    return s->status;
}

// Has no timeout of its own. A call on a socket that is not ready does no harm: the step finds
// nothing to do and stays pending.
std::uint32_t scan_session_step(ScanDaemonSession* s) {
    if (s == nullptr) return kBadArgument;
    if (s->step == nullptr) return 0;
    s->step(*s);
    if (s->reprocess) {
        s->reprocess = false;
        process_lines(*s);
    }
    return s->step != nullptr ? kInProgress : s->status;
}

bool scan_session_wants_write(const ScanDaemonSession* s) {
    return s != nullptr && s->direction == 0;
}

// The session keeps the record pointer, so the record must live until the exchange ends or the
// session is closed.
std::uint32_t scan_session_scan(ScanDaemonSession* s, const char* path, ScanRecord* record,
                                std::uint32_t options, ScanProgress progress) {
    if (s == nullptr) return kBadArgument;
    if (s->step != nullptr) return kInProgress;
    if (path == nullptr || record == nullptr || std::strlen(path) > 1024 ||
        has_control_character(path))
        return kBadArgument;
    record->clear();
    s->record = record;
    s->collect_names = (options & kOptionCountOnly) == 0;
    // An empty function leaves the one from an earlier scan in place.
    if (progress) s->progress = std::move(progress);
    s->options = options;
    s->returned_status = 0;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is no target and a returned file for it is
    // refused.
    s->have_target = lstat(path, &st) == 0 && S_ISREG(st.st_mode);
    s->target_dev = st.st_dev;
    s->target_ino = st.st_ino;
    s->target_size = s->have_target ? static_cast<std::uint64_t>(st.st_size) : 0;

    std::string command;
    std::string letters = scan_option_letters(options);
    // Over a UNIX socket the daemon receives just the path. Over TCP it receives the size, and the
    // contents follow when it answers 310.
    if ((s->flags & kFlagNetwork) == 0) {
        command = "SCAN x" + letters + " " + path + "\r\n";
    } else {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return kBadArgument;
        struct stat fst {};
        if (fstat(fd, &fst) != 0) {
            close(fd);
            return kBadArgument;
        }
        if (fst.st_size < 1) {
            close(fd);
            record->verdict = 0;
            return s->status = 0;
        }
        command = "NETSCAN x" + letters + " " + std::to_string(fst.st_size) + "\r\n";
        close_fd(s->upload_fd);
        s->upload_fd = fd;
        s->upload_left = static_cast<std::uint64_t>(fst.st_size);
    }
    s->path = path;
    std::uint32_t st2 = scan_session_send(s, command, scan_reply_parser);
    if (st2 == kCommandTooLong) close_fd(s->upload_fd);
    return st2;
}

// Non-final lines feed the record and the progress callback, and the final one sets the verdict
// and ends the exchange. The exception is 310, which has the form of a final line but starts the
// upload.
void scan_reply_parser(ScanDaemonSession& s, int code, const char* text, bool final) {
    if (!final) {
        if (code == 312) {
            unsigned long long size = 0;
            char token[33];
            // begin_returned moves the buffer that text points into, so text must not be used
            // after this call.
            if (std::sscanf(text, "%llu %32s", &size, token) == 2) begin_returned(s, size);
        } else if (code >= 321 && code <= 330) {
            if (s.progress) s.progress(code - 321, text);
            int slot = code == 322 ? 0 : code == 323 ? 1 : code == 327 ? 2 : code == 328 ? 3 : -1;
            if (slot >= 0 && s.record != nullptr) append_name(s, slot, text);
        }
        return;
    }
    if (code == 310) {
        // Without an open upload file the request makes no sense. step_write_upload closes the
        // file after its last byte, so a second 310 also ends here.
        if (s.upload_fd < 0 || lseek(s.upload_fd, 0, SEEK_SET) != 0) {
            end_exchange(s, kUnexpectedReply);
            return;
        }
        struct stat st {};
        fstat(s.upload_fd, &st);
        s.upload_left = static_cast<std::uint64_t>(st.st_size);
        s.send_pending = 0;
        s.direction = 0;
        s.step = step_write_upload;
        s.status = kInProgress;
        return;
    }
    // A returned file that could not be installed makes the whole scan report kCannotReplace,
    // although the verdict is still stored.
    std::uint32_t status = s.returned_status;
    std::uint32_t verdict = 0;
    switch (code) {
        case 220:
            verdict = 0;
            break;
        case 221:
            verdict = 2;
            break;
        case 230:
            verdict = 1;
            break;
        case 231:
            verdict = 3;
            break;
        case 232:
            verdict = 5;
            break;
        case 233:
            verdict = 4;
            break;
        case 234:
            verdict = 7;
            break;
        case 240:
            verdict = 6;
            break;
        case 241:
            verdict = 9;
            break;
        case 525:
            status = kScanRefused525;
            break;
        case 532:
            status = kScanRefused532;
            break;
        default:
            status = kUnexpectedReply;
            break;
    }
    if (s.record != nullptr) s.record->verdict = verdict;
    if (s.status == kNoMemory) status = kNoMemory;
    s.path.clear();
    end_exchange(s, status);
}

// Earlier lines of a longer reply are ignored; the final code alone decides.
void simple_reply_parser(ScanDaemonSession& s, int code, const char*, bool final) {
    if (final) end_exchange(s, code == 200 ? 0 : kUnexpectedReply);
}

void env_reply_parser(ScanDaemonSession& s, int code, const char*, bool final) {
    if (!final) return;
    std::uint32_t st = code == 200   ? 0
                       : code == 202 ? kEnvAnswered202
                       : code == 501 ? kEnvRefused
                                     : kUnexpectedReply;
    end_exchange(s, st);
}

std::uint32_t scan_session_quit(ScanDaemonSession* s) {
    if (s == nullptr) return kBadArgument;
    std::uint32_t st = scan_session_send(s, "QUIT\r\n", simple_reply_parser);
    // An asynchronous session whose QUIT is under way keeps its socket, which the remaining steps
    // need.
    if (s->step == nullptr || (s->flags & kFlagAsync) == 0) close_fd(s->fd);
    return st;
}

void scan_session_hang_up(ScanDaemonSession* s) {
    if (s == nullptr || s->fd < 0) return;
    // In the middle of an exchange, QUIT could land inside an unfinished command or upload, so the
    // socket is just closed.
    if (s->step == nullptr) {
        static const char kQuit[] = "QUIT\r\n";
        (void)!::send(s->fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_fd(s->fd);
}

std::uint32_t scan_session_noop(ScanDaemonSession* s) {
    return scan_session_send(s, "NOOP\r\n", simple_reply_parser);
}

// Adds neither a space after which nor a line end, so text must bring both if they are needed.
std::uint32_t scan_session_env(ScanDaemonSession* s, char which, const char* text) {
    if (text == nullptr) return kBadArgument;
    return scan_session_send(s, std::string("ENV ") + which + text, env_reply_parser);
}

}  // namespace ScanDaemon
