#include "qivtest/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace qivtest {

namespace {

std::string temp_root() {
    const char* env = std::getenv("TMPDIR");
    return (env && *env) ? env : "/tmp";
}

// Removes the entries of the open folder `dir` (owned by the caller) without
// recursion on the machine stack: deep trees are walked with an explicit stack
// of open folders.
bool empty_folder(int dir) {
    struct Frame {
        int fd;
        DIR* stream;
    };
    bool ok = true;
    std::vector<Frame> stack;
    std::vector<std::string> names;  // name of each pushed folder in its parent
    int first = dup(dir);
    if (first < 0) return false;
    DIR* d = fdopendir(first);
    if (!d) {
        close(first);
        return false;
    }
    stack.push_back({first, d});
    while (!stack.empty()) {
        Frame& top = stack.back();
        errno = 0;
        dirent* e = readdir(top.stream);
        if (!e) {
            closedir(top.stream);
            stack.pop_back();
            if (!stack.empty()) {
                if (unlinkat(dirfd(stack.back().stream), names.back().c_str(), AT_REMOVEDIR) != 0)
                    ok = false;
                names.pop_back();
            }
            continue;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        int parent = dirfd(top.stream);
        struct stat st {};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(parent, name.c_str(), 0) != 0) ok = false;
            continue;
        }
        fchmodat(parent, name.c_str(), 0700, 0);
        int child = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* cd = child >= 0 ? fdopendir(child) : nullptr;
        if (!cd) {
            if (child >= 0) close(child);
            ok = false;
            continue;
        }
        rewinddir(cd);
        stack.push_back({child, cd});
        names.push_back(name);
    }
    return ok;
}

}  // namespace

TempDir::TempDir(const std::string& tag, const std::string& parent) {
    std::string templ = (parent.empty() ? temp_root() : parent) + "/" + tag + "-XXXXXX";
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
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists_nofollow(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace qivtest
