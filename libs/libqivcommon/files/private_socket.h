// Socket paths of a daemon's private services (the monitor's actions
// process, the engine services): each start gets a new folder of mode 0700,
// so no other user can reach, replace or pre-create the socket in it.
#ifndef QIV_FILES_PRIVATE_SOCKET_H
#define QIV_FILES_PRIVATE_SOCKET_H

#include <string>

namespace qivio {

// Makes the folder "<parent>/<prefix>XXXXXX" (the X's made unique) and
// answers "<folder>/<name>"; empty with errno set when the folder cannot be
// made.
std::string make_private_socket_path(const std::string& parent, const std::string& prefix,
                                     const std::string& name);

// Removes the socket at `path` and its folder; missing ones are fine.
void remove_private_socket(const std::string& path);

}  // namespace qivio

#endif
