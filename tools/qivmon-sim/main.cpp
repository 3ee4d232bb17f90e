// qivmon-sim: a stand-in for the monitor's kernel module, for tests and
// demonstrations. It mounts a FUSE folder holding three files:
//
//   device      behaves like the module's device: a read returns as many
//               whole records as are waiting and fit, or, when the next one
//               does not fit (or is begun), as much of it as fits; a write
//               holds one or several whole records; poll; the ioctls
//               0x40044B21 (cache size), 0x4B10 (trusted process) and 0x4B11
//               (exemption), the last two from root only
//   modules     the module list ("qivmon" listed once the module is loaded)
//   qivmonitor  the module's proc file: version, then major, minor and the
//               number of registered daemons, then three more numbers
//
// A daemon counts as registered while it holds the device open for writing,
// until it sends the unregister record or closes the device.
//
// Its default back end is scripted: a test connects to the control socket and sends
// one command per line; every answer is one line starting with "ok" or
// "error". Commands:
//   feed HEX          queue bytes as one chunk of device output (a record, or
//                     anything malformed); a read joins whole records only,
//                     never a chunk that is not one
//   end | fail        after the queued chunks reads return 0 | every read and
//                     write fails with EIO
//   pending           number of chunks not yet read
//   writes [FROM]     ok MS:PID:HEX ... every record written to the device, or
//                     those from index FROM on (a write that does not
//                     begin with a whole record fails with EINVAL; bytes
//                     after its last whole record are not taken)
//                     (milliseconds since the stand-in started, writer's pid)
//   trusted | exempt | refused   ok PID ... callers of 0x4B10 | of 0x4B11 |
//                     refused callers of either
//   cachesize         ok VALUE PID COUNT (VALUE -1: never set)
//   opens             ok COUNT of device opens
//   io                ok reads=N records-read=N writes=N records-written=N:
//                     device reads and writes and the records they carried
//   registered        ok N (as the proc file shows it)
//   module 0|1 | version N | others N   unlist or list the module, change the
//                     version, add N daemons registered elsewhere
//
// The module is also listed while the file named by --module-flag exists,
// so a loading script only needs to create it.
//
// With --fanotify DIR (repeatable; root only) the back end is the kernel's
// fanotify instead (fanotify_backend.h): real opens in the folders become
// requests on the device and the daemon's verdicts answer them; an open
// waits at most --timeout-ms milliseconds (default 30000) for its verdict.
// --queue-ids N (default 65536) uses only the queue ids 0 to N-1, so that
// tests can take them all. --fanotify-threads N (default 4) threads answer
// the held opens; --fanotify-groups N (default 4) content groups share the
// marked folders out between them (1: one group holds every open).
// The writes are then not kept, and the control command
//   fan               ok marks=N notify=0|1 waiting=N holders=N and KEY=COUNT
//                     for what became of the events (requests, allowed,
//                     denied, timeouts, released, exempt, outside, ...)
// tells what the back end did.
//
// Usage: qivmon-sim --mount DIR --control SOCKET [--ready-fd FD]
//        [--device-mode OCTAL] [--version N] [--major N] [--minor N]
//        [--no-module] [--module-flag FILE] [--fanotify DIR]... [--timeout-ms N]
//        [--queue-ids N] [--fanotify-threads N] [--fanotify-groups N]
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device.h"
#include "fanotify_backend.h"
#include "files/monitor_device.h"

namespace {

constexpr unsigned kCacheSizeRequest = qivio::kCacheSizeRequest;
constexpr unsigned kTrustedRequest = qivio::kTrustedProcessRequest;
constexpr unsigned kExemptRequest = qivio::kExemptProcessRequest;
constexpr uint8_t kUnregisterType = 6;

struct Chunk {
    std::vector<uint8_t> bytes;
    std::size_t pos = 0;
    bool urgent = false;
};

struct Written {
    long long ms;
    pid_t pid;
    std::vector<uint8_t> bytes;
};

struct Options {
    std::string mount, control, module_flag;
    int ready_fd = -1;
    mode_t device_mode = 0600;
    int version = 14, major = 250, minor = 3;
    bool module = true;
    qivsim::FanotifyOptions fanotify;
};

struct State {
    std::mutex mu;
    Options opt;
    std::deque<Chunk> chunks;
    bool ended = false, failed = false;
    std::vector<Written> writes;
    std::vector<pid_t> trusted, exempt, refused;
    long long cache_size = -1;
    pid_t cache_pid = 0;
    int cache_count = 0, opens = 0, others = 0;
    // Device reads and writes, and the records they carried.
    long long reads = 0, records_read = 0, write_calls = 0, records_written = 0;
    std::map<uint64_t, bool> registered;  // device handle -> registered
    uint64_t next_handle = 1;
    fuse_pollhandle* poll_handle = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Never destroyed: a control client's thread may still be answering a
// command while the process exits.
State& g = *new State;
// Null for the scripted back end. Its hooks are called without g.mu held.
// The FUSE loop's thread sets it before the loop and ends it after;
// g_backend_mu keeps the control clients' threads from it meanwhile.
std::unique_ptr<qivsim::Backend> g_backend;
std::mutex g_backend_mu;

enum class Node { kNone, kRoot, kDevice, kModules, kProc };

Node node_of(const char* path) {
    const std::string p = path;
    if (p == "/") return Node::kRoot;
    if (p == "/device") return Node::kDevice;
    if (p == "/modules") return Node::kModules;
    if (p == "/qivmonitor") return Node::kProc;
    return Node::kNone;
}

// Callers hold g.mu.
int registered_count() {
    int n = g.others;
    for (const auto& [handle, reg] : g.registered) n += reg ? 1 : 0;
    return n;
}

bool module_listed() {
    struct stat st;
    return g.opt.module ||
           (!g.opt.module_flag.empty() && ::stat(g.opt.module_flag.c_str(), &st) == 0);
}

std::string proc_text(Node n) {
    if (n == Node::kModules) {
        std::string text = "ext4 1036288 1 - Live 0x0000000000000000\n";
        if (module_listed()) text += "qivmon 32768 0 - Live 0x0000000000000000\n";
        return text;
    }
    return std::to_string(g.opt.version) + "\n" + std::to_string(g.opt.major) + " " +
           std::to_string(g.opt.minor) + " " + std::to_string(registered_count()) + "\n0 0 0\n";
}

// Wakes the poller waiting on a handle taken out of g.poll_handle (none
// when null).
void wake(fuse_pollhandle* ph) {
    if (ph == nullptr) return;
    fuse_notify_poll(ph);
    fuse_pollhandle_destroy(ph);
}

// Callers hold g.mu.
void wake_pollers() {
    wake(std::exchange(g.poll_handle, nullptr));
}

// The size of the whole record at the start of bytes (header and the
// payload it announces), or 0 when they do not hold one.
size_t record_size(const uint8_t* bytes, size_t size) {
    if (size < 4) return 0;
    const size_t whole = 4 + (static_cast<size_t>(bytes[2]) | static_cast<size_t>(bytes[3]) << 8);
    return whole <= size ? whole : 0;
}

bool whole_record(const std::vector<uint8_t>& bytes) {
    return record_size(bytes.data(), bytes.size()) == bytes.size();
}

// --- FUSE operations ---

void* sim_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    return nullptr;
}

int sim_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    switch (node_of(path)) {
        case Node::kRoot:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Node::kDevice:
            st->st_mode = S_IFREG | g.opt.device_mode;
            return 0;
        case Node::kModules:
        case Node::kProc:
            st->st_mode = S_IFREG | 0444;
            return 0;
        default:
            return -ENOENT;
    }
}

int sim_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
    if (node_of(path) != Node::kRoot) return -ENOTDIR;
    for (const char* name : {".", "..", "device", "modules", "qivmonitor"})
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int sim_open(const char* path, fuse_file_info* fi) {
    const Node n = node_of(path);
    if (n == Node::kNone || n == Node::kRoot) return -ENOENT;
    fi->direct_io = 1;
    fi->nonseekable = n == Node::kDevice;
    if (n != Node::kDevice) return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
    const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY;
    {
        std::lock_guard lock(g.mu);
        fi->fh = g.next_handle++;
        g.registered[fi->fh] = writer;
        ++g.opens;
    }
    if (g_backend) g_backend->device_opened(fi->fh, fuse_get_context()->pid, writer);
    return 0;
}

int sim_release(const char* path, fuse_file_info* fi) {
    if (node_of(path) != Node::kDevice) return 0;
    bool was_registered;
    {
        std::lock_guard lock(g.mu);
        was_registered = g.registered[fi->fh];
        g.registered.erase(fi->fh);
    }
    if (g_backend && was_registered) g_backend->device_unregistered(fi->fh);
    return 0;
}

int sim_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    const Node n = node_of(path);
    std::lock_guard lock(g.mu);
    if (n != Node::kDevice) {
        const std::string text = proc_text(n);
        if (offset >= static_cast<off_t>(text.size())) return 0;
        const size_t count = std::min(size, text.size() - static_cast<size_t>(offset));
        std::memcpy(buf, text.data() + offset, count);
        return static_cast<int>(count);
    }
    if (g.failed) return -EIO;
    if (g.chunks.empty()) return g.ended ? 0 : -EAGAIN;
    Chunk& c = g.chunks.front();
    if (c.pos > 0 || !whole_record(c.bytes) || c.bytes.size() > size) {
        // The rest of a record begun, the first bytes of one longer than
        // the read, or a chunk that is no record: never more than that.
        const size_t count = std::min(size, c.bytes.size() - c.pos);
        std::memcpy(buf, c.bytes.data() + c.pos, count);
        c.pos += count;
        if (c.pos == c.bytes.size()) {
            g.chunks.pop_front();
            ++g.records_read;
        }
        ++g.reads;
        return static_cast<int>(count);
    }
    // As many whole records as are waiting and fit.
    size_t count = 0;
    while (!g.chunks.empty() && whole_record(g.chunks.front().bytes) &&
           g.chunks.front().bytes.size() <= size - count) {
        const std::vector<uint8_t>& bytes = g.chunks.front().bytes;
        std::memcpy(buf + count, bytes.data(), bytes.size());
        count += bytes.size();
        g.chunks.pop_front();
        ++g.records_read;
    }
    ++g.reads;
    return static_cast<int>(count);
}

int sim_write(const char* path, const char* data, size_t size, off_t, fuse_file_info* fi) {
    if (node_of(path) != Node::kDevice) return -EACCES;
    const auto* buf = reinterpret_cast<const uint8_t*>(data);
    // Like the module, take only whole records (header and announced
    // payload), one or several; a write that does not begin with one fails.
    // Bytes after the last whole record are not taken: the write is short.
    size_t taken = 0, records = 0;
    for (size_t n; (n = record_size(buf + taken, size - taken)) != 0; ++records) taken += n;
    if (taken == 0) return -EINVAL;
    if (g_backend) g_backend->write_begun(records);
    for (size_t at = 0; at < taken;) {
        const size_t n = record_size(buf + at, taken - at);
        bool unregistered = false;
        {
            std::lock_guard lock(g.mu);
            if (g.failed) return at > 0 ? static_cast<int>(at) : -EIO;
            ++g.records_written;
            if (!g_backend) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - g.start)
                                    .count();
                g.writes.push_back(
                    {ms, fuse_get_context()->pid, std::vector<uint8_t>(buf + at, buf + at + n)});
            }
            if (buf[at] == kUnregisterType) {
                unregistered = g.registered[fi->fh];
                g.registered[fi->fh] = false;
            }
        }
        if (g_backend) {
            g_backend->record_written(buf + at, n);
            if (unregistered) g_backend->device_unregistered(fi->fh);
        }
        at += n;
    }
    {
        std::lock_guard lock(g.mu);
        ++g.write_calls;
    }
    return static_cast<int>(taken);
}

int sim_poll(const char* path, fuse_file_info*, fuse_pollhandle* ph, unsigned* revents) {
    if (node_of(path) != Node::kDevice) {
        *revents = POLLIN;
        if (ph != nullptr) fuse_pollhandle_destroy(ph);
        return 0;
    }
    std::lock_guard lock(g.mu);
    // Both spellings of readiness, as character devices report them: a
    // poller may ask for either.
    *revents = POLLOUT | POLLWRNORM;
    if (!g.chunks.empty() || g.ended || g.failed) *revents |= POLLIN | POLLRDNORM;
    if (ph != nullptr) {
        if (g.poll_handle != nullptr) fuse_pollhandle_destroy(g.poll_handle);
        g.poll_handle = ph;
    }
    return 0;
}

int sim_ioctl(const char* path, unsigned int cmd, void*, fuse_file_info*, unsigned int,
              void* data) {
    if (node_of(path) != Node::kDevice) return -ENOTTY;
    const fuse_context* ctx = fuse_get_context();
    switch (cmd) {
        case kCacheSizeRequest: {
            if (data == nullptr) return -EFAULT;
            int value;
            std::memcpy(&value, data, sizeof value);
            {
                std::lock_guard lock(g.mu);
                g.cache_size = value;
                g.cache_pid = ctx->pid;
                ++g.cache_count;
            }
            if (g_backend) g_backend->cache_size(value);
            return 0;
        }
        case kTrustedRequest:
        case kExemptRequest: {
            {
                std::lock_guard lock(g.mu);
                if (ctx->uid != 0) {
                    g.refused.push_back(ctx->pid);
                    return -EPERM;
                }
                (cmd == kTrustedRequest ? g.trusted : g.exempt).push_back(ctx->pid);
            }
            if (g_backend) g_backend->process_marked(ctx->pid, cmd == kTrustedRequest);
            return 0;
        }
        default:
            return -ENOTTY;
    }
}

}  // namespace

// The poller is woken after g.mu is let go: the wake is a write to the FUSE
// device, and the FUSE loop needs g.mu for the daemon's next poll, read or
// write. A poll after the record went in finds it, so a poll handle taken out
// with the record is the only one that can be waiting for it.
void qivsim::device_output(std::vector<uint8_t> bytes, bool urgent) {
    fuse_pollhandle* ph = nullptr;
    {
        std::lock_guard lock(g.mu);
        auto at = g.chunks.end();
        if (urgent)
            at = std::find_if(g.chunks.begin(), g.chunks.end(),
                              [](const Chunk& c) { return c.pos == 0 && !c.urgent; });
        g.chunks.insert(at, {std::move(bytes), 0, urgent});
        ph = std::exchange(g.poll_handle, nullptr);
    }
    wake(ph);
}

void qivsim::device_clear_output() {
    std::lock_guard lock(g.mu);
    g.chunks.clear();
}

void qivsim::device_drop_output(const std::function<bool(const std::vector<uint8_t>&)>& drop) {
    std::lock_guard lock(g.mu);
    std::erase_if(g.chunks, [&](const Chunk& c) { return c.pos == 0 && drop(c.bytes); });
}

namespace {

// --- Control socket ---

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool bytes_of(const std::string& hex, std::vector<uint8_t>& out) {
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string pids(const std::vector<pid_t>& list) {
    std::string s = "ok";
    for (pid_t p : list) s += " " + std::to_string(p);
    return s;
}

std::string device_command(const std::string& word, const std::string& arg) {
    std::lock_guard lock(g.mu);
    if (word == "feed") {
        Chunk c;
        if (!bytes_of(arg, c.bytes) || c.bytes.empty()) return "error bad hex";
        g.chunks.push_back(std::move(c));
        wake_pollers();
        return "ok";
    }
    if (word == "end" || word == "fail") {
        (word == "end" ? g.ended : g.failed) = true;
        wake_pollers();
        return "ok";
    }
    if (word == "pending") return "ok " + std::to_string(g.chunks.size());
    if (word == "writes") {
        // An optional first index leaves out the records a caller has seen.
        const std::size_t from = arg.empty() ? 0 : std::strtoul(arg.c_str(), nullptr, 10);
        std::string s = "ok";
        for (std::size_t i = from; i < g.writes.size(); ++i) {
            const Written& w = g.writes[i];
            s += " " + std::to_string(w.ms) + ":" + std::to_string(w.pid) + ":" + hex_of(w.bytes);
        }
        return s;
    }
    if (word == "trusted") return pids(g.trusted);
    if (word == "exempt") return pids(g.exempt);
    if (word == "refused") return pids(g.refused);
    if (word == "cachesize")
        return "ok " + std::to_string(g.cache_size) + " " + std::to_string(g.cache_pid) + " " +
               std::to_string(g.cache_count);
    if (word == "opens") return "ok " + std::to_string(g.opens);
    if (word == "io")
        return "ok reads=" + std::to_string(g.reads) +
               " records-read=" + std::to_string(g.records_read) +
               " writes=" + std::to_string(g.write_calls) +
               " records-written=" + std::to_string(g.records_written);
    if (word == "registered") return "ok " + std::to_string(registered_count());
    if (word == "module" || word == "version" || word == "others") {
        char* end = nullptr;
        const long v = std::strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0') return "error bad number";
        if (word == "module") g.opt.module = v != 0;
        if (word == "version") g.opt.version = static_cast<int>(v);
        if (word == "others") g.others = static_cast<int>(v);
        return "ok";
    }
    return {};
}

std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word >> arg;
    std::string answer = device_command(word, arg);
    if (answer.empty()) {
        std::lock_guard lock(g_backend_mu);
        if (g_backend) answer = g_backend->control(word, arg);
    }
    return answer.empty() ? "error unknown command" : answer;
}

void serve_client(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = buffer.find('\n')) != std::string::npos) {
            const std::string reply = command(buffer.substr(0, eol)) + "\n";
            buffer.erase(0, eol + 1);
            if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                break;
        }
    }
    ::close(fd);
}

int listen_control(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The FUSE loop. A daemon's requests come in bursts: the poll that finds a
// record waiting, its read, the write of the answer and the poll that finds
// nothing left follow each other within microseconds. Sleeping between them
// would cost each one a wake-up of this thread, so after each request the
// loop keeps reading for kSpinMicros before it waits. Returns 0 when the
// loop was stopped (a stop signal, the unmount) and -1 when reading the
// FUSE device failed.
constexpr auto kSpinMicros = std::chrono::microseconds(50);

int serve_fuse(fuse_session* se) {
    const int fd = fuse_session_fd(se);
    const int flags = ::fcntl(fd, F_GETFL);
    const bool spin = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    fuse_buf buf{};
    int rc = 0;
    auto spin_until = std::chrono::steady_clock::now();
    while (!fuse_session_exited(se)) {
        const int n = fuse_session_receive_buf(se, &buf);
        if (n > 0) {
            fuse_session_process_buf(se, &buf);
            if (spin) spin_until = std::chrono::steady_clock::now() + kSpinMicros;
            continue;
        }
        if (n == -EINTR) continue;
        if (n != -EAGAIN) {
            // 0: unmounted (the session has ended itself).
            rc = n == 0 || fuse_session_exited(se) ? 0 : -1;
            break;
        }
        if (std::chrono::steady_clock::now() < spin_until) continue;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            rc = -1;
            break;
        }
    }
    std::free(buf.mem);
    fuse_session_reset(se);
    return rc;
}

int usage() {
    std::fprintf(stderr,
                 "usage: qivmon-sim --mount DIR --control SOCKET [--ready-fd FD] "
                 "[--device-mode OCTAL] [--version N] [--major N] [--minor N] [--no-module] "
                 "[--module-flag FILE] [--fanotify DIR]... [--timeout-ms N] [--queue-ids N]\n"
                 "       [--fanotify-threads N] [--fanotify-groups N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options& o = g.opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--no-module") {
            o.module = false;
        } else if (!has_value) {
            return usage();
        } else if (a == "--mount") {
            o.mount = argv[++i];
        } else if (a == "--control") {
            o.control = argv[++i];
        } else if (a == "--module-flag") {
            o.module_flag = argv[++i];
        } else if (a == "--ready-fd") {
            o.ready_fd = std::atoi(argv[++i]);
        } else if (a == "--device-mode") {
            o.device_mode = static_cast<mode_t>(std::strtol(argv[++i], nullptr, 8)) & 07777;
        } else if (a == "--version") {
            o.version = std::atoi(argv[++i]);
        } else if (a == "--major") {
            o.major = std::atoi(argv[++i]);
        } else if (a == "--minor") {
            o.minor = std::atoi(argv[++i]);
        } else if (a == "--fanotify") {
            o.fanotify.folders.push_back(argv[++i]);
        } else if (a == "--timeout-ms") {
            o.fanotify.timeout_ms = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--fanotify-threads") {
            o.fanotify.threads = std::clamp(std::atoi(argv[++i]), 1, 64);
        } else if (a == "--fanotify-groups") {
            o.fanotify.groups = std::clamp(std::atoi(argv[++i]), 1, 64);
        } else if (a == "--queue-ids") {
            o.fanotify.queue_ids =
                static_cast<std::size_t>(std::clamp(std::atoi(argv[++i]), 1, 65536));
        } else {
            return usage();
        }
    }
    if (o.mount.empty() || o.control.empty()) return usage();

    if (!o.fanotify.folders.empty()) {
        // Known before the mount: a path through it would wait for the loop.
        char* real = ::realpath(o.mount.c_str(), nullptr);
        o.fanotify.skip.push_back(real != nullptr ? real : o.mount);
        std::free(real);
    }

    fuse_operations ops{};
    ops.init = sim_init;
    ops.getattr = sim_getattr;
    ops.readdir = sim_readdir;
    ops.open = sim_open;
    ops.release = sim_release;
    ops.read = sim_read;
    ops.write = sim_write;
    ops.poll = sim_poll;
    ops.ioctl = sim_ioctl;

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, argv[0]);
    // Other users reach the files only through their modes (tests of the
    // root-only requests); that needs allow_other, which root may set.
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, ::geteuid() == 0 ? "fsname=qivmon-sim,default_permissions,allow_other"
                                             : "fsname=qivmon-sim,default_permissions");
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (f == nullptr) return 1;
    if (fuse_mount(f, o.mount.c_str()) != 0) {
        fuse_destroy(f);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));

    const int control = listen_control(o.control);
    if (control < 0) {
        std::perror("qivmon-sim: control socket");
        fuse_unmount(f);
        fuse_destroy(f);
        return 1;
    }
    // Signals belong to the FUSE loop's thread: a stop signal taken by a
    // helper thread would not interrupt the loop's wait.
    sigset_t stop_signals, old_mask;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
    std::thread([control] {
        for (;;) {
            const int fd = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::thread(serve_client, fd).detach();
        }
    }).detach();
    if (!o.fanotify.folders.empty()) {
        std::string why;
        auto backend = qivsim::start_fanotify_backend(o.fanotify, &why);
        if (!why.empty()) std::fprintf(stderr, "qivmon-sim: fanotify: %s\n", why.c_str());
        if (!backend) {
            fuse_remove_signal_handlers(fuse_get_session(f));
            fuse_unmount(f);
            fuse_destroy(f);
            ::unlink(o.control.c_str());
            return 1;
        }
        std::lock_guard lock(g_backend_mu);
        g_backend = std::move(backend);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    if (o.ready_fd >= 0) {
        (void)::write(o.ready_fd, "ready\n", 6);
        ::close(o.ready_fd);
    }
    const int rc = serve_fuse(fuse_get_session(f));
    // Every open still waiting is allowed before the device goes; a control
    // command still being answered finishes first.
    {
        std::unique_lock lock(g_backend_mu);
        auto backend = std::move(g_backend);
        lock.unlock();
        backend.reset();
    }
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    ::unlink(o.control.c_str());
    return rc == 0 ? 0 : 1;
}
