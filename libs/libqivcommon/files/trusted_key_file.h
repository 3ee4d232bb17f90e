// The trusted key of the bases' signature check, read from a key file named
// by a program's configuration ("TrustedKeyFile" of section "path"). The
// file decides which bases are trusted, so it is read only when it is a
// regular file (not a symbolic link) owned by root or the effective user,
// writable by nobody else, and small. Thread-safe.
#ifndef QIV_FILES_TRUSTED_KEY_FILE_H
#define QIV_FILES_TRUSTED_KEY_FILE_H

#include <sys/types.h>

#include <string>

// A key in text form is a few hundred characters; far more is not a key.
inline constexpr off_t kMaxTrustedKeyFile = 4096;

// Reads a trusted key in its text form ("0001..." or "0002...") into `key`
// (trailing blanks and line ends removed). On failure answers false with
// the reason in `why`.
bool read_trusted_key_file(const std::string& path, std::string& key, std::string& why);

#endif  // QIV_FILES_TRUSTED_KEY_FILE_H
