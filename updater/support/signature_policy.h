// Which proofs an update file must pass, decided per file record: content
// carried inline in an index (covered by the index's own signature), the
// signature 5 text the index promises, the MD5 the index gives, or
// signature 6. The downloads check fetched files, the comparison with local
// files checks what lies on disk, and the transports ask whether a partly
// received answer is already the whole file. The policy functions replace
// the caller's note with their own. One thread.
#ifndef QIV_UPDATER_SUPPORT_SIGNATURE_POLICY_H
#define QIV_UPDATER_SUPPORT_SIGNATURE_POLICY_H

#include <cstdint>
#include <vector>

#include "engine/file_record.h"
#include "engine/log.h"
#include "support/STRING.h"
#include "support/signature6.h"

namespace VRUPD {

class CallbackInterface;

// A downloaded file: inline content, then signature 5 against the record's
// value, then the record's MD5; signature 6 only for records giving
// neither. A file signed inside passes only as an index file with a
// `keyReloadMode` other than 0. When signature 6 fails, mode 2 reads keys
// from the file itself and checks again; modes other than 0 then accept an
// index file with a valid inside signature 5.
bool checkDownloadedFileSignature(const STRING& path, const FileRecord& record,
                                  Signature6Checker& checker, STRING& note, int keyReloadMode,
                                  CallbackInterface& callbacks, Log* log);
// A local file: inline content, its inside signature 5, the record's MD5,
// else signature 6 of the file whatever its signature type.
bool checkLocalFileSignature(const STRING& path, const FileRecord& record,
                             Signature6Checker& checker, STRING& note);
// The received bytes are the whole file: as many as the record's size, a
// valid inside signature 5, signature 6 under the record's file name, or
// the record's MD5. Without a checker signature 6 is not tried. Writes no
// trace.
bool isBufferComplete(const std::vector<uint8_t>& received, Signature6Checker* checker,
                      const FileRecord& record);

}  // namespace VRUPD

#endif
