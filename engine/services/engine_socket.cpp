#include "services/engine_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/daemon_settings.h"

namespace qivservices {

std::string engine_temp_folder() {
    return QivConfig::daemon_settings().temp_folder;
}

bool create_engine_socket_file(std::string* path, std::string* error) {
    path->clear();
    const std::string folder = engine_temp_folder();
    std::string pattern = folder + "/qivengine-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "Cannot create a file in " + folder + " " + strerror(errno);
        return false;
    }
    char name[32];
    snprintf(name, sizeof name, "/qe%x%04x", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(rand()));
    *path = pattern + name;
    error->clear();
    return true;
}

void remove_engine_socket_file(const std::string& path) {
    if (path.empty()) return;
    unlink(path.c_str());
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(path.substr(0, slash).c_str());
}

}  // namespace qivservices
