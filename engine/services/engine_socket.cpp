/*
 * Gives each start of an engine service a socket path of its own and takes it away again, leaving
 * the folder work to the private-socket helpers.
 */
#include "services/engine_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/daemon_settings.h"
#include "files/private_socket.h"

namespace qivservices {

std::string engine_temp_folder() {
    return QivConfig::daemon_settings().temp_folder;
}

bool create_engine_socket_file(std::string* path, std::string* error) {
    const std::string folder = engine_temp_folder();
    char name[32];
    // Process id 4660 and random value 171 give "qe123400ab". With 32-bit numbers the name has at
    // most 18 characters, so it fits.
    snprintf(name, sizeof name, "qe%x%04x", static_cast<unsigned>(getpid()),
             static_cast<unsigned>(rand()));
    *path = qivio::make_private_socket_path(folder, "qivengine-", name);
    if (path->empty()) {
        *error = "Cannot create a file in " + folder + " " + strerror(errno);
        return false;
    }
    error->clear();
    return true;
}

void remove_engine_socket_file(const std::string& path) {
    qivio::remove_private_socket(path);
}

}  // namespace qivservices
