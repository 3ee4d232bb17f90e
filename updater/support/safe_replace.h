// Crash-safe replacement of files for the updater: new content is written to
// a fresh file beside the target (target + ".XXXXXX", created exclusively),
// synced and renamed over the target, so that whatever happens the target is
// either its old whole content or its new whole content. A file that
// replaces an existing one keeps that file's mode (and, for root, its
// owner); a new file gets 0644. Used by the file transaction and the ini
// files. One thread; the functions trace failures through the log given (may
// be null).
#ifndef QIV_UPDATER_SUPPORT_SAFE_REPLACE_H
#define QIV_UPDATER_SUPPORT_SAFE_REPLACE_H

#include <string>

#include "engine/log.h"
#include "engine/update_result.h"
#include "support/STRING.h"

namespace VRUPD {

// Puts a copy of the regular file `source` at `target`. 0, or the result of
// the failing system call (errnoToResult); the target is then unchanged and
// no temporary file is left.
UpdateResult copyFileReplacing(const STRING& source, const STRING& target, Log* log);
// Puts `content` at `target`, as above.
UpdateResult writeFileReplacing(const STRING& target, const std::string& content, Log* log);
// Makes a copy of `source` at `target` that survives a crash: a hard link
// when both lie on one file system, else copyFileReplacing. 0 or the failure.
UpdateResult keepCopy(const STRING& source, const STRING& target, Log* log);
// Syncs a folder, so that the names renamed or linked into it survive a
// crash of the system. False when it cannot be opened or synced.
bool syncFolder(const STRING& folder);

}  // namespace VRUPD

#endif
