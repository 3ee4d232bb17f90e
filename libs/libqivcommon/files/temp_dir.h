// The temporary folder and a private folder inside it.
//
// The temporary folder is "TMP" when set and readable and writable, else
// "TEMP" under the same test, else "/tmp". Files that a root process creates
// for itself (spilled memory files, command scripts, list files) go into a
// private folder made inside it with mkdtemp (mode 0700), one per process,
// and are created with O_EXCL|O_NOFOLLOW, so no other user can plant or
// replace them. Single-threaded use.
#ifndef QIV_FILES_TEMP_DIR_H
#define QIV_FILES_TEMP_DIR_H

#include <cstddef>
#include <string>

namespace qivio {

// Copies the temporary folder into `buffer` (which must hold it) and returns
// its length. The first argument is not read.
std::size_t get_temp_dir(std::size_t unused, char* buffer);

// The temporary folder as a string.
std::string temp_dir();

// The private folder of this process (created on first use; a forked child
// gets its own). Removed with its remaining plain files when the process
// that made it exits normally. Empty when it cannot be created.
const std::string& private_temp_dir();

// True when other users may plant names in `folder`: it is world-writable,
// group-writable and not ours, owned by a user other than us and root, or
// cannot be examined.
bool folder_is_shared(const char* folder);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, read-write,
// in `folder` (the private folder when empty) under the name
// <prefix><random hex><suffix>; retries on a name clash. Stores the path in
// *path and returns the descriptor, or -1 (errno set).
int create_unique_file(const std::string& folder, const std::string& prefix,
                       const std::string& suffix, int mode, std::string* path);

}  // namespace qivio

#endif
