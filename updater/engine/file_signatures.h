// The proofs a whole update file must pass, decided per file record: content
// carried inline in an index (covered by the index's own signature), the
// signature 5 text the index promises, the MD5 the index gives, or
// signature 6. The downloads check fetched files, the comparison with local
// files checks what lies on disk. They replace the caller's note with their
// own. Here, not with the transports' completeness test
// (support/signature_policy.h), because a download may read signature 6 keys
// through the index reader. One thread.
#ifndef QIV_UPDATER_ENGINE_FILE_SIGNATURES_H
#define QIV_UPDATER_ENGINE_FILE_SIGNATURES_H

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

}  // namespace VRUPD

#endif
