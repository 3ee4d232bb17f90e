// What the broker's clients share: the probe and the stop client of the
// program entry, and the command-line client mwctl.
#pragma once

#include <sys/un.h>

#include <string>

namespace mw {

// The UNIX socket address of `path` (at most 107 bytes: a path that does not
// fit is refused, since a cut path names another file). Throws
// std::runtime_error "Failed to open UNIX-socket to <path>" otherwise.
sockaddr_un socket_address(const std::string& path);

// Writes all of `bytes` to a stream socket, again after partial writes and
// interruptions, without SIGPIPE; false when a write fails.
bool send_all(int fd, const std::string& bytes);

}  // namespace mw
