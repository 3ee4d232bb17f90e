// The end of an operation on a source: the downloaded files checked by the
// application and committed as one file transaction, the indexes' settings
// variables handed to the product, and the operation's lists saved.
#include "engine/file_list_builder.h"
#include "engine/file_transaction.h"
#include "engine/updater.h"

namespace VRUPD {

// Runs in a fixed order: the application's check, the file transaction, the settings variables,
// the saved lists. The first two can end the operation with an error, and nothing after them is
// done then. Failures in the last two are only traced, because the files are already in place.
UpdateResult Updater::replaceFiles(FileListBuilder& builder) {
    const bool retranslation = builder.retranslation;
    if (!callbacks_.checkDownloadedFiles(builder, retranslation)) {
        if (log_) log_->print("** Check downloaded files by application failed **");
        return UPD_ABORTED_AFTER_CHECK;
    }
    // The transaction is given the rollback folder of this mode, the same one that saveLists
    // passes on afterwards.
    FileTransaction transaction(callbacks_.rollbackFolder(retranslation), callbacks_, journal_,
                                retranslation);
    const UpdateResult result = transaction.runInSystemContext(builder.files);
    if (!isSuccess(result)) return result;
    // Variables are written only after the commit, so a failed transaction leaves the settings
    // untouched.
    for (const UpdateSettingsVariable& variable : builder.settingsEntries) {
        const bool written = callbacks_.writeUpdateSettingsVariable(variable, retranslation);
        if (log_)
            log_->print(written ? "Variable is written to settings storage: %s"
                                : "Failed to write variable to settings storage: %s",
                        describeUpdateSettingsVariable(variable).c_str());
    }
    // Must follow the transaction, which empties the rollback folder and fills it with the copies
    // whose MD5 goes into the record.
    saveLists(builder);
    return UPD_SUCCESS;
}

void Updater::saveLists(FileListBuilder& builder) {
    const bool retranslation = builder.retranslation;
    const char* mode = retranslation ? "retranslation" : "update";
    const bool consistent = localConsistent(retranslation);
    if (log_)
        log_->print(
            "Saving updater configuration (files number %d) in %s mode, local bases were %s "
            "before update",
            int(builder.files.size()), mode, consistent ? "consistent" : "damaged");
    // A failed save does not change the result of the update; what is lost is the possibility to
    // roll it back from this record.
    const bool saved = callbacks_.saveRollbackInformation(
        builder, consistent, callbacks_.rollbackFolder(retranslation), retranslation);
    if (log_)
        log_->print(saved ? "Result list has been saved in %s mode"
                          : "Failed to save update lists in %s mode",
                    mode);
}

}  // namespace VRUPD
