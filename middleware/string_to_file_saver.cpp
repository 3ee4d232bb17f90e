/*
 * Replaces a file as a whole by writing the new text to a hidden temporary file beside it and
 * renaming that over the target. The constructor creates the temporary file, onWritable() sends
 * the text piece by piece as the loop allows, and finish() puts it in place once all of it is
 * written. A non-empty temp means that this object still has a file to rename or remove, and
 * failed stops further writing.
 */
#include "middleware/string_to_file_saver.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace mw {

namespace {

constexpr int kCreateAttempts = 100;
constexpr std::size_t kSuffixLength = 12;

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string random_suffix() {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kSuffixLength];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for a temporary name");
        }
        got += static_cast<std::size_t>(n);
    }
    // The alphabet has 36 characters, its closing null byte being left out by the subtraction; a
    // byte of 40 gives index 4, the letter "e".
    std::string out;
    for (unsigned char b : bytes) out += digits[b % (sizeof digits - 1)];
    return out;
}

// Must agree with the length and alphabet of random_suffix(), or leftovers would no longer be
// recognised.
bool is_suffix(const std::string& text) {
    if (text.size() != kSuffixLength) return false;
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

// For a target "statistics.qiv" this removes names such as ".statistics.qiv.abc123def456". It
// cannot tell a leftover from the file of a write still under way, so no saver for the same target
// may be active.
void StringToFileSaver::removeLeftovers(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = "." + base + ".";
    const int dir_fd =
        ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    // On success the directory stream takes over dir_fd and closedir() closes it; only a failure
    // here leaves the closing to this function.
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || !is_suffix(name.substr(prefix.size())))
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::closedir(dir);
}

// Failure is not thrown: the object is left with a negative fd and an empty temp, which callers
// can test. The temporary file shares the target's folder because rename() cannot cross file
// systems.
StringToFileSaver::StringToFileSaver(const std::string& target_path, const std::string& text)
    : target(target_path), content(text) {
    const std::size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix =
        (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + base +
        ".";
    for (int i = 0; i < kCreateAttempts && fd < 0; ++i) {
        std::string candidate;
        try {
            candidate = prefix + random_suffix();
        } catch (const std::exception&) {
            return;
        }
        // O_EXCL guarantees a newly made file, and a name already taken leads to another try with
        // a new suffix. Mode 0600 keeps other users out until finish() copies the old file's mode.
        fd = ::open(candidate.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            temp = candidate;
        } else if (errno != EEXIST) {
            return;
        }
    }
}

StringToFileSaver::~StringToFileSaver() {
    // Removed without its finishing work (or after a failed one).
    if (!temp.empty()) ::unlink(temp.c_str());
}

int StringToFileSaver::pollEvents() {
    // Empty content counts as written at once, so finish() then puts an empty file in place.
    if (failed || written >= content.size()) return -1;
    return POLLOUT;
}

void StringToFileSaver::onWritable() {
    if (written >= content.size()) return;
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        failed = true;
        return;
    }
    written += static_cast<std::size_t>(n);
}

bool StringToFileSaver::complete_on_exit() {
    while (!failed && written < content.size()) {
        const std::size_t before = written;
        onWritable();
        // No progress without a failure means the descriptor was not ready or a signal came, so
        // wait up to a second and try again. A timeout alone does not end the loop.
        if (!failed && written == before) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) failed = true;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) failed = true;
        }
    }
    return true;
}

void StringToFileSaver::discard() {
    if (!temp.empty()) ::unlink(temp.c_str());
    // Clearing the name keeps the destructor from unlinking it a second time.
    temp.clear();
}

void StringToFileSaver::finish() {
    if (temp.empty()) return;
    if (failed || written < content.size()) {
        discard();
        return;
    }
    struct stat old;
    // Without an old regular file the new one keeps mode 0600. A symbolic link is not followed:
    // the rename replaces the link itself.
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // The owner is set first because changing it can clear the set-user-ID and set-group-ID
        // bits, which fchmod() then restores.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 || ::fchmod(fd, old.st_mode & 07777) != 0) {
            discard();
            throw std::runtime_error("cannot give " + target + " its owner and mode again");
        }
    }
    // The data is flushed before the rename so that a crash cannot leave the target's name on a
    // file whose text never reached the disk.
    if (::fsync(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        discard();
        throw std::runtime_error("cannot put the new " + target + " in place");
    }
    temp.clear();
    // Flushing the folder makes the rename itself durable. A failure here is ignored, as the new
    // file is already in place.
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace mw
