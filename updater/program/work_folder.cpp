/*
 * Creates and deletes the run's temporary folder. createWorkFolder draws candidates from
 * makeUniqueName until one is free, makes the folder and records its path in workFolder;
 * removeWorkFolder, which the destructor also calls, empties it through clearFolder and then
 * removes it. clearFolderAt does the emptying recursively and reaches entries relative to an open
 * descriptor, not by full path. The name counter is process-wide state without a lock.
 */
#include "program/work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "program/format_string.h"
#include "program/texts.h"
#include "program/updater_config.h"
#include "transport/path.h"

namespace renewix {

namespace {

std::time_t lastNameTime = 0;
int nameCounter = 0;

// `path` without its trailing "/" (so that a link at it is not followed).
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Empties the folder open at `fd` (taken over and closed); `path` names it
// in messages.
void clearFolderAt(int fd, const std::string& path) {
    // On success the stream owns fd and closedir releases it; on failure fd still has to be closed
    // here.
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    const int at = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string entryPath = path + "/" + name;
        struct stat st {};
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            std::printf(text::kCannotStat, entryPath.c_str(), errno);
            std::printf("\n");
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // Should the entry have become a link since fstatat, O_NOFOLLOW makes this fail, so
            // nothing outside the tree is emptied. The recursion closes sub.
            const int sub = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) clearFolderAt(sub, entryPath);
            unlinkat(at, name, AT_REMOVEDIR);
        } else {
            unlinkat(at, name, 0);
        }
    }
    closedir(dir);
}

}  // namespace

std::string makeUniqueName(std::time_t now, long pid) {
    struct tm fields {};
    localtime_r(&now, &fields);
    // 2024-03-05 14:07:09 with pid 12345 gives the indexes 4, 2, 5, 14, 7, 9, 45 (124 % 60 = 4;
    // months count from 0); the first call in that second then appends "00012345".
    const int indexes[] = {fields.tm_year % 60,
                           fields.tm_mon,
                           fields.tm_mday,
                           fields.tm_hour,
                           fields.tm_min,
                           fields.tm_sec,
                           static_cast<int>(pid % 60)};
    std::string name;
    for (int index : indexes) {
        // The alphabet has no character for 60: the characters end there.
        if (index < 0 || index >= 60) break;
        name += text::kNameAlphabet[index];
    }
    if (now == lastNameTime)
        ++nameCounter;
    else
        nameCounter = 0;
    lastNameTime = now;
    return name + formatString("%.3d%.5ld", nameCounter, pid);
}

std::string makeUniqueName() {
    return makeUniqueName(std::time(nullptr), static_cast<long>(getpid()));
}

void clearFolder(const std::string& folder) {
    const std::string path = withoutTrailingSlash(folder);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    clearFolderAt(fd, path);
}

UpdaterConfig::~UpdaterConfig() {
    removeWorkFolder();
}

bool UpdaterConfig::createWorkFolder(const std::string& base) {
    if (access(base.c_str(), R_OK | W_OK) != 0) {
        errorText = text::kAccessFailedTempDir + base;
        return false;
    }
    // Runs after the access check, so an unusable base leaves the previous folder in place.
    removeWorkFolder();
    std::string candidate;
    for (;;) {
        candidate = base + "/" + makeUniqueName();
        struct stat st {};
        if (lstat(candidate.c_str(), &st) != 0) break;  // absent, or mkdir says why
    }
    // mkdir fails on an existing name, so a folder that appeared after lstat is not adopted.
    if (mkdir(candidate.c_str(), 0700) != 0) {
        errorText = text::kCannotCreateTempPath + candidate;
        return false;
    }
    // 0700 whatever the umask: nobody else may swap the downloaded files.
    const int fd = open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A umask of 0200 would leave 0500; fchmod restores 0700. On failure the new folder is removed
    // again and workFolder keeps its old value.
    if (fd < 0 || fchmod(fd, 0700) != 0) {
        if (fd >= 0) close(fd);
        rmdir(candidate.c_str());
        errorText = text::kCannotCreateTempPath + candidate;
        return false;
    }
    close(fd);
    workFolder = candidate;
    VRUPD::normalizePathString(workFolder);
    return true;
}

void UpdaterConfig::removeWorkFolder() {
    if (workFolder.empty()) return;
    const std::string path = withoutTrailingSlash(workFolder);
    struct stat st {};
    // workFolder keeps its value after removal, so a repeated call ends here.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    clearFolder(path);
    rmdir(path.c_str());
}

}  // namespace renewix
