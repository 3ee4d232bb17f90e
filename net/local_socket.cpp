/*
 * Builds UNIX socket addresses from paths and hands them to the stream functions of SocketBase,
 * which do the connecting, listening and accepting. connect and listen both go through
 * make_address first and report a path that does not fit before any system call is made with it.
 */
#include "net/local_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace Net {

bool LocalSocket::make_address(const std::string& path, sockaddr_un& out) {
    // Zeroing first means a path shorter than sun_path is followed by zero bytes, since the copy
    // below adds no terminator.
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    if (path.size() > sizeof out.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out.sun_path, path.data(), path.size());
    return true;
}

IoStatus LocalSocket::connect(const std::string& path) {
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        // A refused path still closes this socket, so a failed call leaves no earlier connection
        // open.
        clear_error();
        close();
        return fail_with("connect(): ", ENAMETOOLONG);
    }
    return stream_connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

IoStatus LocalSocket::listen(const std::string& path, int backlog) {
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        clear_error();
        close();
        return fail_with("Cannot bind to address " + path + " : ", ENAMETOOLONG);
    }
    return stream_listen(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, path,
                         backlog);
}

IoStatus LocalSocket::accept(const std::shared_ptr<LocalSocket>& peer) {
    return stream_accept(*peer);
}

IoStatus LocalSocket::local_address(sockaddr_un& out) {
    std::memset(&out, 0, sizeof out);
    socklen_t len = sizeof out;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&out), &len) != 0) {
        fail("getsockname(): ");
        return IO_ERROR;
    }
    return IO_OK;
}

}  // namespace Net
