/*
 * Chooses the temporary folder, keeps one private folder per process inside it and creates
 * uniquely named files. The private folder is made on first use and checked again at each request;
 * its path and the process id of its maker are shared with the exit hook that removes it. After a
 * fork the ids differ, so the child makes its own folder and leaves the parent's alone.
 */
#include "files/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qivio {
namespace {

bool usable_folder(const char* value) {
    return value != nullptr && *value != '\0' && access(value, R_OK | W_OK) == 0;
}

struct PrivateDir {
    std::string path;
    pid_t pid = 0;
};

// The first call comes before the exit hook is registered, so the hook runs before this object is
// destroyed and can still read the path.
PrivateDir& private_dir_state() {
    static PrivateDir state;
    return state;
}

// Removes the plain files left in the private folder and the folder itself,
// but only in the process that made it (a forked child shares the name).
void remove_private_dir() {
    PrivateDir& state = private_dir_state();
    if (state.path.empty() || state.pid != getpid()) return;
    int dfd = open(state.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
        if (DIR* dir = fdopendir(dfd)) {
            while (dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                // Without AT_REMOVEDIR a subfolder is not removed; the rmdir below then fails and
                // the folder stays.
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
            closedir(dir);
        } else {
            // Needed only when fdopendir failed; otherwise closedir has closed the descriptor.
            close(dfd);
        }
    }
    rmdir(state.path.c_str());
    state.path.clear();
}

uint32_t random_word() {
    static std::random_device device;
    static std::mt19937 engine(device());
    return static_cast<uint32_t>(engine());
}

}  // namespace

std::string temp_dir() {
    const char* tmp = std::getenv("TMP");
    if (usable_folder(tmp)) return tmp;
    const char* temp = std::getenv("TEMP");
    if (usable_folder(temp)) return temp;
    return "/tmp";
}

std::size_t get_temp_dir(std::size_t, char* buffer) {
    std::string dir = temp_dir();
    // The terminating NUL is copied too, so the buffer needs one byte more than the returned
    // length.
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return dir.size();
}

const std::string& private_temp_dir() {
    PrivateDir& state = private_dir_state();
    if (!state.path.empty() && state.pid == getpid()) {
        // A long-running process may see its folder cleaned away (or, in
        // theory, replaced): use it only while it is still ours and private.
        struct stat st;
        if (lstat(state.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 0777) == 0700)
            return state.path;
    }
    // Registered once: a forked child inherits both this flag and the hook, which then serves the
    // child's own folder.
    static bool exit_hook = false;
    if (!exit_hook) {
        std::atexit(remove_private_dir);
        exit_hook = true;
    }
    std::string templ = temp_dir() + "/qiv.XXXXXX";
    // Clearing first makes a failed mkdtemp return an empty path instead of a stale one.
    state.path.clear();
    if (mkdtemp(templ.data()) != nullptr) {  // mkdtemp makes it mode 0700
        state.path = templ;
        state.pid = getpid();
    }
    return state.path;
}

bool folder_is_shared(const char* folder) {
    struct stat st;
    if (folder == nullptr || stat(folder, &st) != 0) return true;
    if (st.st_mode & S_IWOTH) return true;
    if ((st.st_mode & S_IWGRP) && st.st_uid != geteuid()) return true;
    return st.st_uid != geteuid() && st.st_uid != 0;
}

int create_unique_file(const std::string& folder, const std::string& prefix,
                       const std::string& suffix, int mode, std::string* path) {
    const std::string& dir = folder.empty() ? private_temp_dir() : folder;
    if (dir.empty()) return -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char word[24];
        // The process id keeps a forked child, which inherits the random engine's state, from
        // repeating its parent's names. Id 0x1234 and word 0x2a give "1234002a".
        std::snprintf(word, sizeof word, "%x%04x", static_cast<unsigned>(getpid()), random_word());
        std::string name = dir + "/" + prefix + word + suffix;
        int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (path) *path = name;
            return fd;
        }
        // Only errors that another name or another try may cure are repeated; a missing folder,
        // for instance, fails at once.
        if (errno != EEXIST && errno != EAGAIN && errno != ETXTBSY) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace qivio
