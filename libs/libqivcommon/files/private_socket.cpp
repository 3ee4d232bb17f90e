/*
 * Makes and removes a uniquely named folder that holds a single socket; the returned path is all
 * that removal needs.
 */
#include "files/private_socket.h"

#include <stdlib.h>
#include <unistd.h>

namespace qivio {

std::string make_private_socket_path(const std::string& parent, const std::string& prefix,
                                     const std::string& name) {
    std::string folder = parent + "/" + prefix + "XXXXXX";
    // mkdtemp fills in the X's in place, so folder then holds the real name.
    if (::mkdtemp(folder.data()) == nullptr) return {};
    return folder + "/" + name;
}

void remove_private_socket(const std::string& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(path.substr(0, slash).c_str());
}

}  // namespace qivio
