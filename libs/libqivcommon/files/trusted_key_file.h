// The trusted keys of the bases' signature checks, read from key files named
// by a program's configuration ("TrustedKeyFile" of section "path", and the
// updater's "Signature6KeyFile"). A key file decides which bases are
// trusted, so it is read only when it is a regular file (not a symbolic
// link) owned by root or the effective user, writable by nobody else, and
// small. Thread-safe.
#ifndef QIV_FILES_TRUSTED_KEY_FILE_H
#define QIV_FILES_TRUSTED_KEY_FILE_H

#include <sys/types.h>

#include <string>

// A key in text form is a few hundred characters, a binary key list a few
// hundred bytes; far more is not a key.
inline constexpr off_t kMaxTrustedKeyFile = 4096;

// Reads a trusted key in its text form ("0001..." or "0002...") into `key`
// (trailing blanks and line ends removed). On failure answers false with
// the reason in `why`.
bool read_trusted_key_file(const std::string& path, std::string& key, std::string& why);

// Reads a key file under the same checks but keeps every byte as it is (for
// binary keys, whose last bytes may be any value). An empty file fails.
bool read_trusted_key_bytes(const std::string& path, std::string& bytes, std::string& why);

#endif  // QIV_FILES_TRUSTED_KEY_FILE_H
