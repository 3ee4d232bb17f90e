/*
 * Takes a list of file records through a status check, a sort into application order and one step
 * per changed record, replaceFile() or addFile(), both of which answer with a result code. When
 * the plain way of replacing fails, replaceFile() falls back on replaceLockedFile(), which moves
 * the old file aside or leaves the swap to a reboot. The first failing record stops the run, and
 * revertReplaced() walks back over the records before it. The steps share two sets: created_ tells
 * the revert which added files it may remove, and touchedFolders_ tells syncFolders() what to sync
 * at the end.
 */
#include "engine/file_transaction.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/local_file.h"
#include "support/safe_replace.h"

namespace VRUPD {

// Appended to the whole product path, so a file moved aside stays in its own folder under a longer
// name.
const char* const kRemoveOnNextRebootSuffix =
    ".5F058EB7.2553.4126.8CCD.CC0A7C4823B8.removeOnNextReboot";

namespace {

// access() follows symbolic links, so a dangling link counts as absent, as does a path whose
// folders cannot be searched.
bool present(const STRING& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Bases and other files first, then the indexes, the primary index last.
int applicationRank(const FileRecord& r) {
    // The primary index is tested first, so it gets rank 2 whatever isIndex() says about it.
    if (r.primaryIndex) return 2;
    return r.isIndex() ? 1 : 0;
}

}  // namespace

// The log pointer is fetched once here and may be null, which is why each use of log_ is guarded.
FileTransaction::FileTransaction(const STRING& rollbackFolder, CallbackInterface& callbacks,
                                 JournalInterface& journal, bool retranslation)
    : rollbackFolder_(rollbackFolder),
      journal_(journal),
      callbacks_(callbacks),
      retranslation_(retranslation),
      log_(callbacks.log()) {}

UpdateResult FileTransaction::runInSystemContext(const FileRecordList& list) {
    // Retranslation runs in the context it was called in. In update mode run() reports failure by
    // its result, so the switch back follows a failed run too.
    if (retranslation_) return run(list);
    callbacks_.switchToSystemContext();
    UpdateResult result = run(list);
    callbacks_.switchToUserContext();
    return result;
}

UpdateResult FileTransaction::run(const FileRecordList& list) {
    if (log_)
        log_->print("** Running file transaction, size %d, %s mode **", int(list.size()),
                    retranslation_ ? "retranslation" : "update");
    // A status the transaction cannot apply stops it before any file moves,
    // so it never leaves half an update behind.
    for (const FileRecord& r : list) {
        // This pass must stay ahead of the folder cleaning below: a refused list then leaves the
        // rollback copies of an earlier run alone as well.
        ChangeStatus status = r.transaction.changeStatus;
        if (status != kUnchanged && status != kModified && status != kAdded) {
            if (log_)
                log_->print("** Error: unknown atomic file operation change status '%s' **",
                            r.toString(true).c_str());
            return UPD_LOGIC_ERROR;
        }
    }
    // Emptied before the first record, so that the copies found there later come from this run. A
    // failure is only logged and the run goes on.
    if (cleanFolder(rollbackFolder_, nullptr)) {
        if (log_)
            log_->print("Updater rollback folder removed with all its content '%s'",
                        rollbackFolder_.c_str());
    } else if (log_) {
        log_->print("Failed to remove updater rollback folder with all its content '%s'",
                    rollbackFolder_.c_str());
    }
    // One pass per rank keeps the list's own order within a rank: primary index, base A, index X,
    // base B becomes A, B, X, primary index.
    FileRecordList ordered;
    for (int rank = 0; rank <= 2; ++rank)
        for (const FileRecord& r : list)
            if (applicationRank(r) == rank) ordered.push_back(r);
    created_.clear();
    touchedFolders_.clear();
    for (size_t i = 0; i < ordered.size(); ++i) {
        const FileRecord& r = ordered[i];
        UpdateResult result = UPD_SUCCESS;
        // The check at the top let three statuses through, so the default branch means Added. An
        // unchanged record goes straight to the next one, with no progress step.
        switch (r.transaction.changeStatus) {
            case kUnchanged:
                if (log_) log_->print("\tIgnoring unchanged file '%s'", productFile(r).c_str());
                continue;
            case kModified:
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                callbacks_.progressStep();
                result = replaceFile(r);
                break;
            default:
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                callbacks_.progressStep();
                result = addFile(r);
                break;
        }
        if (isSuccess(result)) continue;
        if (log_)
            log_->print(
                "** Transaction error, trying to rollback copied files to revert to initial "
                "state **");
        // Here i is the failing record, which is not part of the revert: a failure at i = 3 undoes
        // records 2, 1 and 0.
        bool reverted = revertReplaced(ordered, i);
        if (log_)
            log_->print(reverted
                            ? "** Transaction reverted, all files are reverted to initial "
                              "state **"
                            : "** Transaction revert failed, current update set is damaged **");
        // Reverting renames and removes files too, so the folders are synced on this path as well.
        // The caller gets the error that stopped the run, whether or not the revert worked.
        syncFolders();
        return result;
    }
    syncFolders();
    if (log_) log_->print("** File transaction finished with no error **");
    return UPD_SUCCESS;
}

void FileTransaction::syncFolders() {
    // Being a set, it names a folder once however many files went into it, which saves repeated
    // syncs.
    for (const std::string& folder : touchedFolders_) syncFolder(folder);
}

UpdateResult FileTransaction::replaceFile(const FileRecord& record) {
    if (log_) log_->print("\tReplacing %s", record.toString(true).c_str());
    STRING subfolder = rollbackSubfolder(record);
    if (!createFolderRecursively(subfolder, log_)) {
        publish(UPD_FOLDER_CREATION_FAILED, subfolder);
        if (log_)
            log_->print("Failed to create rollback folder '%s' for file '%s'", subfolder.c_str(),
                        record.fileName.c_str());
        return UPD_FOLDER_CREATION_FAILED;
    }
    STRING product = productFile(record);
    // Both folders are noted before anything is written, so they are synced even if this record
    // fails later.
    touchedFolders_.insert(subfolder.str());
    touchedFolders_.insert(record.transaction.currentLocation.str());
    // The old version is kept before the new one is renamed over it: the
    // product file is never missing, not even for a moment.
    UpdateResult result = keepCopy(product, rollbackCopy(record), log_);
    // The new version is copied only once the old one is kept; otherwise a later failure would
    // have nothing to restore from. The result then holds the error of whichever step failed.
    if (isSuccess(result)) result = copyFileReplacing(newFile(record), product, log_);
    if (isSuccess(result)) {
        // The number tells the journal how the file was replaced: 0 directly, 1 by moving the
        // locked file aside, 2 by a replacement left to the reboot.
        journal_.fileReplaced(record, 0, retranslation_);
        publish(UPD_EVENT_FILE_UPDATED, product);
        return UPD_SUCCESS;
    }
    if (log_)
        log_->print(
            "\tFailed to copy a new version of file '%s'. Trying 'replace-locked-file' "
            "mechanism",
            product.c_str());
    // The error of the first attempt is not published yet, because the fallback may still succeed.
    // If it fails too, that first error is what gets published and returned.
    if (replaceLockedFile(record)) return UPD_SUCCESS;
    if (log_) log_->print("\tFailed to replace file '%s'. File may be locked", product.c_str());
    publish(result, product);
    return result;
}

bool FileTransaction::replaceLockedFile(const FileRecord& record) {
    STRING product = productFile(record);
    // The first attempt may have failed while keeping the old version, so the rollback copy is
    // written again here. Without it the file is not touched, since revertFile() could not bring
    // it back.
    UpdateResult result = copyFileReplacing(product, rollbackCopy(record), log_);
    if (!isSuccess(result)) {
        if (log_)
            log_->print("Failed to copy locked file '%s' to rollback folder '%s', result '%s'",
                        product.c_str(), rollbackSubfolder(record).c_str(),
                        updateResultText(result).c_str());
        return false;
    }
    STRING marked = product + kRemoveOnNextRebootSuffix;
    // This local object hides the member function productFile() for the rest of the method, so the
    // path must come from `product`.
    LocalFile productFile(product, log_);
    // The move counts only if the old name is really free afterwards; the new file is then written
    // to an unoccupied path.
    bool movedAway = isSuccess(productFile.moveTo(marked)) && !present(product);
    callbacks_.removeFileOnReboot(marked);
    if (movedAway) {
        result = copyFileReplacing(newFile(record), product, log_);
        if (isSuccess(result)) {
            // Nothing on this system removes files at reboot: the marked
            // file goes now that the new one is in place.
            LocalFile(marked, log_).remove();
            if (log_)
                log_->print("\tFile replaced with 'replace-locked-file' mechanism '%s'",
                            product.c_str());
            journal_.fileReplaced(record, 1, retranslation_);
            publish(UPD_EVENT_FILE_UPDATED, product);
            return true;
        }
        if (log_)
            log_->print(
                "Failed to copy new file to the location where locked file was '%s', "
                "result '%s'",
                product.c_str(), updateResultText(result).c_str());
        // The old file goes back to its place.
        LocalFile(marked, log_).moveTo(product);
        return false;
    }
    // Reached only when the old file could not be moved away. On success the old version is still
    // in place, yet run() counts the record as applied.
    if (callbacks_.replaceFileOnReboot(newFile(record), product)) {
        if (log_) log_->print("\tFile will be replaced on reboot by product '%s'", product.c_str());
        journal_.fileReplaced(record, 2, retranslation_);
        publish(UPD_EVENT_FILE_UPDATED, product);
        return true;
    }
    if (log_)
        log_->print("Product failed to shcedule replace locked file on reboot '%s'",
                    product.c_str());
    return false;
}

UpdateResult FileTransaction::addFile(const FileRecord& record) {
    if (log_) log_->print("Adding %s", record.toString(true).c_str());
    const STRING& folder = record.transaction.currentLocation;
    STRING product = productFile(record);
    if (!createFolderRecursively(folder, log_)) {
        if (log_)
            log_->print("Failed to create folder for add transaction file operation '%s'",
                        folder.c_str());
        publish(UPD_FOLDER_CREATION_FAILED, folder);
        return UPD_FOLDER_CREATION_FAILED;
    }
    touchedFolders_.insert(folder.str());
    // Has to be asked before the copy, after which the file exists in either case. Only a path
    // that was empty enters created_, so a revert never deletes a file that was there before the
    // run.
    bool existed = present(product);
    UpdateResult result = copyFileReplacing(newFile(record), product, log_);
    if (isSuccess(result)) {
        if (!existed) created_.insert(product.str());
        journal_.fileAdded(record, retranslation_);
        publish(UPD_EVENT_FILE_INSTALLED, product);
        return UPD_SUCCESS;
    }
    if (log_)
        log_->print("Failed to copy a new version of transaction file '%s', result '%s'",
                    product.c_str(), updateResultText(result).c_str());
    publish(result, product);
    return result;
}

bool FileTransaction::revertFile(const FileRecord& record) {
    STRING product = productFile(record);
    // Relies on replaceFile() and replaceLockedFile() keeping the old version under the same
    // rollbackCopy() path, so it need not know which of them did the work.
    UpdateResult result = copyFileReplacing(rollbackCopy(record), product, log_);
    if (isSuccess(result)) {
        if (log_)
            log_->print("\tReplaced file is reverted to initial state: %s",
                        record.toString(true).c_str());
        publish(UPD_EVENT_FILE_UPDATED, product);
        return true;
    }
    if (log_)
        log_->print("\tFailed to revert replaced file to initial state '%s'", product.c_str());
    publish(result, product);
    return false;
}

bool FileTransaction::revertReplaced(const FileRecordList& applied, size_t count) {
    bool all = true;
    // The test comes before the decrement, so the unsigned index ends cleanly at 0 and a count of
    // 0 returns true. Going backwards takes the indexes back before the bases they name.
    for (size_t i = count; i-- > 0;) {
        const FileRecord& r = applied[i];
        if (r.transaction.changeStatus == kModified) {
            // revertFile() stands on the left so that it runs even after an earlier failure; with
            // the operands swapped, one failure would leave the remaining files unreverted.
            all = revertFile(r) && all;
        } else if (r.transaction.changeStatus == kAdded &&
                   created_.count(productFile(r).str()) > 0) {
            // A file this run added goes again, so the product does not hold
            // new files beside its old ones.
            STRING product = productFile(r);
            UpdateResult result = LocalFile(product, log_).remove();
            if (isSuccess(result)) {
                if (log_) log_->print("\tAdded file is removed: %s", r.toString(true).c_str());
            } else {
                if (log_) log_->print("\tFailed to remove added file '%s'", product.c_str());
                publish(result, product);
                all = false;
            }
        }
    }
    return all;
}

}  // namespace VRUPD
