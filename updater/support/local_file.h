// Local file operations of the update engine: reading and writing a whole
// file, moving, copying and removing files, creating folder paths, and
// listing or removing folder trees. Every operation answers an UpdateResult
// (0 on success; for a failed system call errnoToResult of its errno) or a
// bool, and traces its failures and some successes through the log it is
// given; without a log it is silent and answers the same.
//
// Files this layer creates get the mode 0644 and folders 0755 whatever the
// process's umask. Symbolic links met inside a folder tree are listed and
// removed as links, never followed. One thread; the operations assume that no
// other process changes the same paths during a call.
#ifndef QIV_UPDATER_SUPPORT_LOCAL_FILE_H
#define QIV_UPDATER_SUPPORT_LOCAL_FILE_H

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "engine/update_result.h"
#include "support/STRING.h"

namespace VRUPD {

class LocalFile {
public:
    // `log` is borrowed and may be null.
    LocalFile(const STRING& path, Log* log) : path_(path), log_(log) {}

    const STRING& path() const { return path_; }
    Log* log() const { return log_; }

    // The whole file into `out` (an empty file gives an empty vector).
    UpdateResult read(std::vector<uint8_t>& out) const;
    // Creates (0644) or truncates the file and writes all of `bytes`.
    UpdateResult write(const std::vector<uint8_t>& bytes) const;
    // Renames the file to `target`, replacing a file there; a folder at
    // `target` is removed first (a non-empty one fails the move and the
    // source stays). Across file systems the content is copied to a
    // temporary file beside the target, synced and renamed over it before
    // the source is unlinked, so a failure never loses the target.
    UpdateResult moveTo(const STRING& target) const;
    // The file's size modulo 2^32; 0 when it cannot be opened.
    uint32_t size() const;
    // Removes a file, a link (never its target) or an empty folder; a file
    // the process may not write is made 0600 first. Nothing to remove is 0.
    UpdateResult remove() const;

private:
    STRING path_;
    Log* log_;
};

// True when the file or folder exists and the process may read it.
bool fileExists(const LocalFile& file);
// True for an empty path, a path ending with "/" or "\", and a folder (or a
// link to one).
bool isFolder(const STRING& path);
// True when the file exists and the process may not write it.
bool isReadOnly(const LocalFile& file);
// The last component (empty when the path ends with "/").
STRING fileNameOf(const STRING& path);
// The path up to and including its last "/" (empty without one).
STRING folderOf(const STRING& path);

// Reads the whole source and writes the whole target (created 0644).
UpdateResult copyFileContent(const STRING& source, const STRING& target, Log* log);
// Copies the source to a file path, or into a folder under its own name;
// traces through the source's log. 3 for a missing source, 18 for a source
// path that names no file.
UpdateResult copyFile(const LocalFile& source, const STRING& target);

// Creates one folder with the mode 0755.
bool makeFolder(const STRING& path);
// Creates the folder and every missing parent.
bool createFolderRecursively(const STRING& path, Log* log);
// Appends the paths of everything below `folder` (which ends with "/") to
// `list`, each folder (when `includeFolders`) before its content. Links are
// listed, not entered; an entry that cannot be examined is traced and left
// out. False when a folder cannot be listed.
bool enumerateFolder(const STRING& folder, std::vector<STRING>& list, Log* log,
                     bool includeFolders);
// Removes `folder` (ending with "/") with all its content; links inside are
// removed as links. True also for a missing folder; stops at the first entry
// it cannot remove.
bool cleanFolder(const STRING& folder, Log* log);

// Writes all of data to fd, going on after short writes and EINTR; false
// (errno set) on any other failure.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace VRUPD

#endif
