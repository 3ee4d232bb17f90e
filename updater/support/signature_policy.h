// Whether a partly received answer is already the whole file, asked by the
// transports. The checks of whole downloaded and local files, which may read
// keys through the index reader, are the engine's (engine/file_signatures.h).
// One thread.
#ifndef QIV_UPDATER_SUPPORT_SIGNATURE_POLICY_H
#define QIV_UPDATER_SUPPORT_SIGNATURE_POLICY_H

#include <cstdint>
#include <vector>

#include "engine/file_record.h"
#include "support/STRING.h"
#include "support/signature6.h"

namespace VRUPD {

// The received bytes are the whole file: as many as the record's size, a
// valid inside signature 5, signature 6 under the record's file name, or
// the record's MD5. Without a checker signature 6 is not tried. Writes no
// trace.
bool isBufferComplete(const std::vector<uint8_t>& received, Signature6Checker* checker,
                      const FileRecord& record);

}  // namespace VRUPD

#endif
