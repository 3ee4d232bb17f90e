// VRUPD::FileTransaction: commits the changed files of an update, a
// retranslation or a rollback as one unit. Each Modified file is put in place
// from the folder where its new version waits, after the version it
// overwrites was kept in the rollback folder; each Added file is put in
// place; a failure half-way puts every file applied before it back as it
// was (replaced ones from their kept copies, added ones removed).
//
// Every file is written beside its place under a temporary name, synced and
// renamed over it, and the old version is linked (or, across file systems,
// copied and synced) into the rollback folder before the rename, so that a
// crash at any moment leaves each product file whole: its old version or
// its new one. Bases go in first, then the indexes, the primary index last,
// so an index never names a base that is not there yet. The statuses are
// all checked before any file is touched.
//
// One object per run, used once, on the engine's thread. The callbacks and
// the journal are borrowed.
#pragma once

#include <set>
#include <vector>

#include "engine/callback_interface.h"
#include "engine/file_record.h"
#include "engine/journal_interface.h"
#include "engine/log.h"
#include "engine/update_result.h"
#include "support/STRING.h"

namespace VRUPD {

// Suffix of a locked product file moved aside for the next reboot.
extern const char* const kRemoveOnNextRebootSuffix;

class FileTransaction {
public:
    // `rollbackFolder` ends with "/"; the log is the callbacks' log.
    FileTransaction(const STRING& rollbackFolder, CallbackInterface& callbacks,
                    JournalInterface& journal, bool retranslation);
    FileTransaction(const FileTransaction&) = delete;
    FileTransaction& operator=(const FileTransaction&) = delete;

    // run() between the switches to the system context and back (update
    // mode only); run()'s result.
    UpdateResult runInSystemContext(const FileRecordList& list);
    // 0 when every record was applied; 27 (nothing touched) when a record
    // has a status other than Unchanged, Modified or Added; else the failing
    // record's result, after the records applied before it were reverted.
    UpdateResult run(const FileRecordList& list);

    // ---- steps of run(), one record each ----
    UpdateResult replaceFile(const FileRecord& record);
    bool replaceLockedFile(const FileRecord& record);
    UpdateResult addFile(const FileRecord& record);
    // Puts a replaced file back from its kept copy.
    bool revertFile(const FileRecord& record);
    // Undoes the first `count` records of `applied`, last first: replaced
    // files back from their copies, files this run added removed. True when
    // every one was undone.
    bool revertReplaced(const FileRecordList& applied, size_t count);

private:
    STRING productFile(const FileRecord& r) const {
        return r.transaction.currentLocation + r.fileName;
    }
    STRING newFile(const FileRecord& r) const { return r.transaction.newLocation + r.fileName; }
    STRING rollbackSubfolder(const FileRecord& r) const { return rollbackFolder_ + r.relativeUrl; }
    STRING rollbackCopy(const FileRecord& r) const { return rollbackSubfolder(r) + r.fileName; }
    void publish(int code, const STRING& text) { journal_.publishMessage(code, text, STRING()); }
    // Syncs every folder that received a name, so the run survives a crash
    // of the system.
    void syncFolders();

    STRING rollbackFolder_;
    JournalInterface& journal_;
    CallbackInterface& callbacks_;
    bool retranslation_;
    Log* log_;
    // Product files this run created (Added over nothing).
    std::set<std::string> created_;
    std::set<std::string> touchedFolders_;
};

}  // namespace VRUPD
