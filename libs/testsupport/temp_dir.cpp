#include "qivtest/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qivtest {

namespace {

std::string temp_root() {
    const char* env = std::getenv("TMPDIR");
    return (env && *env) ? env : "/tmp";
}

// Empties the subfolder `name` of the open folder `top`: its files and links
// are removed, its folders moved up into `top` under fresh names (left for a
// later pass there), then it is removed itself. Two descriptors at most, so
// a tree of any depth goes within any descriptor limit. Whether it changed
// anything.
bool flatten_folder(int top, const std::string& name, unsigned long& serial) {
    if (unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0) return true;
    fchmodat(top, name.c_str(), 0700, 0);
    const int fd = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0) close(fd);
        return false;
    }
    bool changed = false;
    while (const dirent* e = readdir(d)) {
        const std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        struct stat st {};
        if (fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            changed |= unlinkat(fd, child.c_str(), 0) == 0;
            continue;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string up = ".qivtest-removing-" + std::to_string(++serial);
            if (renameat2(fd, child.c_str(), top, up.c_str(), RENAME_NOREPLACE) == 0) {
                changed = true;
                break;
            }
            if (errno != EEXIST) break;
        }
    }
    closedir(d);
    return unlinkat(top, name.c_str(), AT_REMOVEDIR) == 0 || changed;
}

// Removes the entries of the open folder `dir` (owned by the caller), in
// passes until it is empty or a pass changes nothing.
bool empty_folder(int dir) {
    unsigned long serial = 0;
    for (;;) {
        const int fd = dup(dir);
        DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) close(fd);
            return false;
        }
        rewinddir(d);  // a duplicate shares the offset the last pass left at the end
        bool any = false, changed = false;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            any = true;
            struct stat st {};
            if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                changed |= flatten_folder(dir, name, serial);
            } else {
                changed |= unlinkat(dir, name.c_str(), 0) == 0;
            }
        }
        closedir(d);
        if (!any) return true;
        if (!changed) return false;
    }
}

}  // namespace

TempDir::TempDir(const std::string& tag, const std::string& parent) {
    // Every name starts with "qiv", so that what a run leaves behind is easy to tell.
    const std::string name = tag.rfind("qiv", 0) == 0 ? tag : "qivtest-" + tag;
    std::string templ = (parent.empty() ? temp_root() : parent) + "/" + name + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string path = file(name);
    write_text(path, text);
    return path;
}

bool remove_tree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = empty_folder(fd);
    close(fd);
    return rmdir(path.c_str()) == 0 && ok;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string& path) {
    // Copied by blocks: tests read growing logs many times over, and a copy
    // character by character takes seconds under the sanitizers.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

bool exists_nofollow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace qivtest
