// Arbitrary reply bytes to an asynchronous session in the middle of a scan
// that asks for a cure, so returned files are taken as well.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "clients/scan_daemon.h"

using namespace ScanDaemon;

namespace {

// Plays the daemon's side of a socket pair against one session: it writes the input in pieces
// whenever the session does not want to write, shuts down its writing side at the end, and throws
// away what the session sends. The loop runs until the session leaves kInProgress or the round
// limit is reached.
std::string g_folder;

void remove_folder() {
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder);
}

const std::string& target_path() {
    static const std::string path = [] {
        char folder[] = "/tmp/qiv-fuzz-scand-XXXXXX";
        if (mkdtemp(folder) == nullptr) abort();
        g_folder = folder;
        atexit(remove_folder);
        return g_folder + "/target";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // Rewritten for each input, because a cure may have replaced the content in the run before.
    int fd = open(target_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, "ORIGINAL-CONTENT", 16);
        close(fd);
    }
    ScanDaemonSession* s = scan_session_new(256, 1, 1, kFlagAsync);
    s->fd = fds[0];
    ScanRecord rec;
    if (scan_session_scan(s, target_path().c_str(), &rec, kOptionCure) == kInProgress) {
        std::size_t sent = 0;
        for (int rounds = 0; rounds < 100000; ++rounds) {
            if (!scan_session_wants_write(s) && sent < size) {
                // At most 4096 bytes a round: 10,000 bytes go out as 4096, 4096 and 1808 if no
                // write is short.
                ssize_t n = write(fds[1], data + sent, size - sent > 4096 ? 4096 : size - sent);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (sent == size) shutdown(fds[1], SHUT_WR);
            } else if (!scan_session_wants_write(s) && size == 0) {
                // An empty input never enters the branch above, so its end of stream is signalled
                // here.
                shutdown(fds[1], SHUT_WR);
            }
            if (scan_session_step(s) != kInProgress) break;
            char drain[4096];
            // Emptied without blocking, so that the session's writes do not stall on a full
            // socket.
            while (recv(fds[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
        }
    }
    scan_session_free(s);
    close(fds[1]);
    return 0;
}
