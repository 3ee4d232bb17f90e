#include "services/engine_socket.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qivservices {

namespace {

bool usable_folder(const char* folder) {
    return folder != nullptr && *folder != '\0' && access(folder, R_OK | W_OK) == 0;
}

}  // namespace

std::string engine_temp_folder() {
    for (const char* name : {"TMP", "TEMP"}) {
        const char* value = getenv(name);
        if (usable_folder(value)) return value;
    }
    return "/tmp";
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
