/*
 * Turns a path into a UNIX socket address and pushes a whole string through a stream socket, so
 * callers need no length check or retry loop of their own.
 */
#include "middleware/unix_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "middleware/texts.h"

namespace mw {

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The >= keeps a byte for the closing NUL: 107 bytes fit an array of 108, 108 do not.
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        throw std::runtime_error(std::string(text::kOpenSocket) + path);
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return sa;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace mw
