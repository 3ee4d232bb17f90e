// The files the local folder of an operation holds according to its own
// index files, and whether every one of them is intact.
#include "engine/file_list_builder.h"
#include "engine/file_signatures.h"
#include "engine/updater.h"
#include "support/local_file.h"
#include "transport/path_variables.h"

namespace VRUPD {

// Collects the files named by the local primary index, or by the application's substitutes for it,
// and by the secondary indexes, then checks each one on disk. The first failure ends the run. Use
// `files` only after true: it is empty after an early failure, but holds the whole unverified list
// when a check fails or the run is cancelled.
bool Updater::enumerateLocalFiles(FileRecordList& files, bool retranslation) {
    const char* mode = retranslation ? "retranslation" : "update";
    if (log_) log_->print("*** Enumerating local files in %s mode ***", mode);
    files.clear();
    Signature6Checker checker = Signature6Checker::create(log_);
    // Releases the checker on every return path. The builder is declared later and so destroyed
    // earlier, which means it is gone before the checker it uses is released.
    struct Release {
        Signature6Checker& checker;
        ~Release() { checker.release(); }
    } release{checker};
    FileListBuilder builder(*this, checker, retranslation);

    const FileRecord primary = primaryIndexRecord(false, retranslation);
    // Folder and file name are joined without a separator here and below, so the folder has to end
    // with one.
    const STRING folder = callbacks_.localFolderOf(primary, retranslation);
    // Substitutes are considered only when this file is absent. A primary index that exists but
    // cannot be parsed is a failure, not a reason to fall back.
    if (fileExists(LocalFile(folder + primary.fileName, nullptr))) {
        const UpdateResult read = builder.readXmlIndex(folder, primary, 0, true);
        if (!isSuccess(read)) {
            if (log_)
                log_->print(
                    "*** Failed to enumerate local files, because can not parse local primary "
                    "index, error '%s' ***",
                    updateResultText(read).c_str());
            return false;
        }
    } else {
        FileRecordList substituted = callbacks_.substitutedIndexFiles(retranslation);
        if (substituted.empty()) {
            if (log_)
                log_->print(
                    "*** Failed to enumerate local files, local primary index file does not "
                    "exist, application does not substitute index ***");
            return false;
        }
        if (log_)
            log_->print(
                "\tLocal primary index does not exist, trying to enumerate local files from "
                "substitute index");
        for (FileRecord& record : substituted) {
            // Keeps the path as the application gave it, since the next call expands `localPath`
            // in place. The folder lookup must come after the expansion.
            record.originalLocalPath = record.localPath;
            expandAndNormalizePath(0, record.localPath, callbacks_, EnvironmentUse::kConsult);
            expandAndNormalizePath(0, record.relativeUrl, callbacks_, EnvironmentUse::kConsult);
            const STRING local = callbacks_.localFolderOf(record, retranslation);
            // All substitutes are required: one missing file fails the enumeration even if earlier
            // ones were read.
            if (!fileExists(LocalFile(local + record.fileName, nullptr))) return false;
            const UpdateResult read = builder.readXmlIndex(local, record, 0, true);
            if (!isSuccess(read)) {
                if (log_)
                    log_->print(
                        "*** Failed to enumerate local files, because can not parse substituted "
                        "local primary index, error '%s' ***",
                        updateResultText(read).c_str());
                return false;
            }
        }
    }
    // Works on the same builder, after the primary or substituted indexes have been read into it.
    const UpdateResult secondary = downloadSecondaryIndexes(builder, true);
    if (!isSuccess(secondary)) {
        if (log_)
            log_->print(
                "*** Failed to enumerate local files, because can not parse local secondary "
                "index, error '%s' ***",
                updateResultText(secondary).c_str());
        return false;
    }
    // Hands over the list without copying; the builder gets the emptied one.
    files.swap(builder.files);

    for (size_t i = 0; i < files.size(); ++i) {
        callbacks_.progressStep();
        // Cancelling takes effect between files, and the caller gets the same false as for a
        // damaged file.
        if (callbacks_.updateAborted()) {
            if (log_) log_->print("*** Enumerate local files cancelled ***");
            return false;
        }
        const FileRecord& record = files[i];
        const STRING path = callbacks_.localFolderOf(record, retranslation) + record.fileName;
        STRING error;
        if (!checkLocalFileSignature(path, record, checker, error)) {
            if (log_)
                log_->print(
                    "*** Failed to enumerate local files, because file is damaged, '%s' (%s) ***",
                    path.c_str(), error.c_str());
            return false;
        }
    }
    if (log_) log_->print("*** Enumerating local files in %s mode succeed ***", mode);
    return true;
}

}  // namespace VRUPD
