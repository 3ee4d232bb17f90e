// The rollback run of VRUPD::Updater: puts back, from the rollback folder,
// what the last update replaced, after every saved copy was checked against
// the MD5 recorded for it.
#include <algorithm>

#include "engine/checksums.h"
#include "engine/encoders.h"
#include "engine/file_transaction.h"
#include "engine/updater.h"
#include "support/local_file.h"

namespace VRUPD {

namespace {

// The path with every run of slashes made one: a record at the root of the
// source has the relative URL "/", which doubles the slash after the folder.
std::string singleSlashes(const std::string& path) {
    // "/r//a.dat" becomes "/r/a.dat". The test for an empty `out` must come before back(), which
    // is undefined on an empty string.
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

std::string base64Text(const std::vector<uint8_t>& bytes) {
    // Used for traces, where the actual MD5 can be empty because the file could not be read.
    if (bytes.empty()) return std::string();
    std::vector<uint8_t> text = base64Encode(bytes.data(), uint32_t(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()));
}

// Both texts must contain exactly one %s, for the folder. A failure is traced and nothing more,
// since the product is already restored when this is called.
void removeFolder(const STRING& folder, const char* done, const char* failed, Log* log) {
    bool removed = cleanFolder(folder, nullptr);
    if (log) log->print(removed ? done : failed, folder.c_str());
}

}  // namespace

// Wraps rollback() so that each of its exits, including cancellation and errors, still brings the
// progress to 100, sends the finished event and publishes the result in the journal.
UpdateResult Updater::doRollback() {
    if (log_) log_->print("Rollback started");
    message(UPD_EVENT_ROLLBACK_STARTED);
    UpdateResult result = rollback();
    callbacks_.updateProgress(100);
    message(UPD_EVENT_ROLLBACK_FINISHED);
    journal_.publishRollbackResult(result);
    if (log_) log_->print("Rollback finished, result %s", updateResultText(result).c_str());
    return result;
}

// Prepares, reads the record, checks the copies, runs the transaction and then cleans up.
// Cancellation is honoured between the steps up to the transaction; the transaction is the point
// of no return.
UpdateResult Updater::rollback() {
    callbacks_.updateProgress(20);
    if (callbacks_.updateAborted()) return UPD_CANCELED;
    UpdateResult prepared = prepare();
    if (!isSuccess(prepared)) {
        if (log_)
            log_->print("Failed to obtain updater configuration, result %s",
                        updateResultText(prepared).c_str());
        return prepared;
    }
    callbacks_.updateProgress(30);
    if (callbacks_.updateAborted()) return UPD_CANCELED;
    FileRecordList reserved;
    callbacks_.readRollbackFiles(reserved);
    if (reserved.empty()) {
        if (log_) log_->print("No reserved files found, nothing to rollback");
        message(UPD_ROLLBACK_FILES_ABSENT);
        return UPD_ROLLBACK_FILES_ABSENT;
    }
    callbacks_.updateProgress(40);
    if (callbacks_.updateAborted()) return UPD_CANCELED;
    FileRecordList transaction;
    // Every copy is checked before the first product file is touched, so one damaged copy stops
    // the rollback with the product unchanged.
    UpdateResult checked = checkRollbackFolder(reserved, transaction);
    if (!isSuccess(checked)) return checked;
    callbacks_.updateProgress(50);
    if (callbacks_.updateAborted()) return UPD_CANCELED;
    // The transaction gets the temporary rollback folder as its own. It empties the folder it is
    // given, so passing the rollback folder would destroy the very copies it is about to install.
    FileTransaction files(callbacks_.rollbackTemporaryFolder(false), callbacks_, journal_, false);
    UpdateResult result = files.runInSystemContext(transaction);
    if (!isSuccess(result)) {
        // The transaction put the product back as it was: the saved copies
        // and their record stay for another try.
        if (log_)
            log_->print("Rollback transaction failed, rollback information is kept, result %s",
                        updateResultText(result).c_str());
        return result;
    }
    callbacks_.updateProgress(60);
    callbacks_.filesReplaced(transaction, false);
    callbacks_.updateProgress(70);
    // The record goes before the copies. If the process stops in between, unused copies remain; in
    // the opposite order a record would remain whose copies are gone, and the next rollback would
    // fail on it.
    callbacks_.removeRollbackInformation();
    callbacks_.updateProgress(80);
    // The files are already restored, so an abort from here on only skips the cleaning and still
    // reports success.
    if (callbacks_.updateAborted()) return UPD_SUCCESS;
    removeFolder(callbacks_.rollbackFolder(false),
                 "Updater rollback folder removed with all its content '%s'",
                 "Failed to remove updater rollback folder with all its content '%s'", log_);
    callbacks_.updateProgress(90);
    if (callbacks_.updateAborted()) return UPD_SUCCESS;
    removeFolder(callbacks_.rollbackTemporaryFolder(false),
                 "Updater temporary rollback folder removed with all its content '%s'",
                 "Failed to remove updater temporary rollback folder with all its content '%s'",
                 log_);
    if (log_) log_->print("Rollback performed succesfully");
    return UPD_SUCCESS;
}

// Turns the recorded entries into a list the file transaction can run. The first bad entry ends
// the check, and `transaction` may then hold the entries before it, so it is to be used only after
// UPD_SUCCESS. If the record has added files only, the list comes out empty and the result is
// still a success.
UpdateResult Updater::checkRollbackFolder(const FileRecordList& reserved,
                                          FileRecordList& transaction) {
    STRING folder = callbacks_.rollbackFolder(false);
    std::vector<STRING> listed;
    if (!enumerateFolder(folder, listed, log_, true)) {
        if (log_) log_->print("Failed to enumerate files in rollback folder");
        message(UPD_FILE_OPERATION_FAILURE, folder);
        return UPD_FILE_OPERATION_FAILURE;
    }
    std::vector<std::string> present;
    // Both the listed paths and the expected ones are brought to single slashes; a record with the
    // URL "/" would otherwise look for "/r//a.dat" and miss "/r/a.dat".
    for (const STRING& path : listed) present.push_back(singleSlashes(path.str()));
    transaction.clear();
    if (reserved.empty()) {
        if (log_) log_->print("There is no files in rollback folder");
        message(UPD_ROLLBACK_FILES_ABSENT);
        return UPD_ROLLBACK_FILES_ABSENT;
    }
    for (const FileRecord& r : reserved) {
        // No copy was saved for an added file, so there is nothing to check or put back, and the
        // file gets no entry in the transaction.
        if (r.transaction.changeStatus == kAdded) continue;
        STRING copy = folder + r.relativeUrl + r.fileName;
        if (std::find(present.begin(), present.end(), singleSlashes(copy.str())) == present.end()) {
            if (log_) log_->print("File in rollback folder is absent '%s'", copy.c_str());
            message(UPD_ROLLBACK_FILES_ABSENT, copy);
            return UPD_ROLLBACK_FILES_ABSENT;
        }
        // A copy that cannot be verified is not installed; the whole rollback stops instead of
        // skipping the file.
        if (r.md5.empty()) {
            if (log_)
                log_->print(
                    "Internal error: for rollback expects files consistent by MD5, but md5 is "
                    "absent for file '%s'",
                    copy.c_str());
            return UPD_LOGIC_ERROR;
        }
        std::vector<uint8_t> actual;
        // A copy that cannot be read is treated like one with the wrong sum.
        if (!calcFileMD5(copy, actual) || actual != r.md5) {
            if (log_)
                log_->print(
                    "File is damaged in rollback folder '%s', expected md5 is '%s', actual md5 is "
                    "'%s'",
                    copy.c_str(), base64Text(r.md5).c_str(), base64Text(actual).c_str());
            message(UPD_INVALID_SIGNATURE, copy);
            return UPD_INVALID_SIGNATURE;
        }
        FileRecord entry(r);
        // Whatever status was recorded, the copy now replaces a product file. The locations are
        // set as for an update: the current one is the product folder from the record, the new one
        // the place in the rollback folder, so the same transaction code installs it.
        entry.transaction.changeStatus = kModified;
        entry.transaction.currentLocation = r.localPath;
        entry.transaction.newLocation = folder + r.relativeUrl;
        bool replaced = false;
        transaction.addOrReplace(entry, replaced, false);
    }
    return UPD_SUCCESS;
}

}  // namespace VRUPD
