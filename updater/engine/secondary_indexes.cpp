// Secondary index files named by an operation's file list, read into it, and
// the rule for a file the source does not have.
#include <algorithm>

#include "engine/file_list_builder.h"
#include "engine/updater.h"

namespace VRUPD {

bool Updater::allowMissingFile(FileListBuilder& builder, FileRecord record) {
    const bool retranslation = builder.retranslation;
    const STRING name = record.relativeUrl + record.fileName;
    if (!callbacks_.isOptionalFile(record, retranslation)) {
        if (log_) log_->print("Error: missing mandatory file '%s'", name.c_str());
        return false;
    }
    if (log_) log_->print("Warning: missing optional file '%s'", name.c_str());
    if (record.components.empty()) {
        auto found = std::find_if(builder.files.begin(), builder.files.end(),
                                  FileRecordMatch(retranslation, record));
        if (found != builder.files.end()) {
            if (log_)
                log_->print("\tOptional file has been removed from download list: %s",
                            found->toString(false).c_str());
            builder.files.erase(found);
        }
    } else {
        builder.excludeComponents(std::vector<std::string>(record.components));
    }
    return true;
}

UpdateResult Updater::downloadSecondaryIndexes(FileListBuilder& builder, bool localMode) {
    const bool retranslation = builder.retranslation;
    size_t i = 0;
    while (i < builder.files.size()) {
        callbacks_.progressStep();
        const FileRecord record = builder.files[i];
        const size_t count = builder.files.size();
        if (record.isIndex() && !builder.isIndexRead(record)) {
            const STRING local = callbacks_.localFolderOf(record, retranslation);
            if (!localMode) {
                // Reading secondary indexes from a source comes with the
                // attempt on a source.
                if (log_) log_->print("Secondary index download is not built yet");
                return UPD_LOGIC_ERROR;
            }
            const UpdateResult read = builder.readXmlIndex(local, record, 0, true);
            if (!isSuccess(read)) {
                if (log_)
                    log_->print(
                        "\tFailed enumerate local files, because unable to attach secondary "
                        "update index '%s', error '%s'",
                        (callbacks_.temporaryFileLocation(record) + record.fileName).c_str(),
                        updateResultText(read).c_str());
                return read;
            }
            if (builder.files.size() != count) {
                i = 0;
                continue;
            }
        }
        ++i;
    }
    for (const FileRecord& record : builder.files)
        if (record.transaction.changeStatus != kUnchanged) return UPD_SUCCESS;
    if (localMode) return UPD_ALL_UP_TO_DATE;
    if (log_)
        log_->print("Secondary index downloaded for %s operation, but there is no files to update",
                    retranslation ? "retranslation" : "update");
    return UPD_ALL_UP_TO_DATE;
}

}  // namespace VRUPD
