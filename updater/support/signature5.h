// The updater's signature 5 checks: a file or a buffer verified with the
// sign library's built-in key (a process-wide setting of the common
// libraries, which the updater program sets from its trusted key file), the
// signature text at the end of a signed file, and the comparison of that
// text with the value an index file promises for the file (its etalon).
// Every check answers false on any failure and throws nothing; failures are
// traced through the log when one is given. One thread.
#ifndef QIV_UPDATER_SUPPORT_SIGNATURE5_H
#define QIV_UPDATER_SUPPORT_SIGNATURE5_H

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

// Bytes of the signature text: they start 60 bytes before the end of a
// signed file (the last block's text, without its final two bytes).
constexpr int kSignature5TextSize = 58;

// The file's signature blocks verify with the built-in key.
bool checkSignature5File(const STRING& path);
// The same for a buffer held in memory; an empty buffer fails.
bool checkSignature5Buffer(const std::vector<uint8_t>& data);
// Reads the signature text of the file into `text` (kSignature5TextSize
// bytes); false for a file that cannot be opened or is shorter than 60 bytes.
bool readSignature5Text(const STRING& path, char* text, Log* log);
// True only when the file's signature text equals `etalon` and the file
// verifies; an empty etalon fails at once.
bool checkSignature5Etalon(const STRING& path, const STRING& etalon, Log* log);

}  // namespace VRUPD

#endif
