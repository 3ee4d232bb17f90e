// The download lists of one operation: the secondary index files named by
// its file list, downloaded (or the local copies, by their dates) and read
// into it, the changed bases downloaded, and the rule for a file the source
// does not have.
#include <algorithm>

#include <sys/stat.h>

#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "engine/xml_index_reader.h"
#include "support/update_date.h"
#include "transport/sites.h"

namespace VRUPD {

namespace {

// The size of the file at `path`; 0 when there is none.
off_t fileSize(const STRING& path) {
    // Any failure of stat, not just absence, counts as size 0, so such a file passes the size
    // limit in useDownloadedIndex and goes on to have its date read.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// Decides whether the operation can go on without a file that failed to download. On false the
// callers give back their download failure. On true builder.files may have changed, so a position
// held in the list is stale.
bool Updater::allowMissingFile(FileListBuilder& builder, FileRecord record) {
    const bool retranslation = builder.retranslation;
    const STRING name = record.relativeUrl + record.fileName;
    if (!callbacks_.isOptionalFile(record, retranslation)) {
        if (log_) log_->print("Error: missing mandatory file '%s'", name.c_str());
        return false;
    }
    if (log_) log_->print("Warning: missing optional file '%s'", name.c_str());
    if (record.components.empty()) {
        // A record that is not in the list is no error: nothing is erased and the result is still
        // true.
        auto found = std::find_if(builder.files.begin(), builder.files.end(),
                                  FileRecordMatch(retranslation, record));
        if (found != builder.files.end()) {
            // The line is written before the erase, because found points into the list and is
            // invalid afterwards.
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

// Walks a list that grows while it is walked, since reading an index can add records, among them
// further indexes. Local mode downloads nothing and reads the local copies. The result is
// UPD_SUCCESS when at least one record is not kUnchanged at the end, otherwise UPD_ALL_UP_TO_DATE.
UpdateResult Updater::downloadSecondaryIndexes(FileListBuilder& builder, bool localMode) {
    const bool retranslation = builder.retranslation;
    size_t i = 0;
    while (i < builder.files.size()) {
        callbacks_.progressStep();
        // A copy, not a reference: reading an index or dropping a file changes builder.files and
        // could leave a reference dangling.
        const FileRecord record = builder.files[i];
        const size_t count = builder.files.size();
        if (record.isIndex() && !builder.isIndexRead(record)) {
            const STRING local = callbacks_.localFolderOf(record, retranslation);
            const STRING tmp = callbacks_.temporaryFileLocation(record);
            // Keeps 0 when an optional index is skipped, as nothing is read then.
            UpdateResult read = 0;
            if (localMode) {
                read = builder.readXmlIndex(local, record, 0, true);
                if (!isSuccess(read)) {
                    if (log_)
                        log_->print(
                            "\tFailed enumerate local files, because unable to attach "
                            "secondary update index '%s', error '%s'",
                            (tmp + record.fileName).c_str(), updateResultText(read).c_str());
                    return read;
                }
            } else if (record.transaction.changeStatus != kUnchanged) {
                const UpdateResult downloaded = downloadFile(record, builder);
                if (isSuccess(downloaded)) {
                    if (useDownloadedIndex(record, tmp, local, builder.signature6Checker,
                                           retranslation)) {
                        read = builder.readXmlIndex(tmp, record, 1, false);
                    } else {
                        // The local copy won, so the record goes back into the list as kUnchanged.
                        // Otherwise the closing loop would report work to do on account of this
                        // index alone.
                        FileRecord unchanged = record;
                        unchanged.transaction.changeStatus = kUnchanged;
                        bool replaced = false;
                        builder.files.addOrReplace(unchanged, replaced, retranslation);
                        read = builder.readXmlIndex(local, record, 1, false);
                    }
                } else if (isDataFailure(downloaded)) {
                    // A data failure is the one kind that can be forgiven for an optional file;
                    // other download failures end the operation at once.
                    if (!allowMissingFile(builder, record)) return downloaded;
                    if (log_)
                        log_->print("\tSkipped optional entry while downloading local files '%s'",
                                    (tmp + record.fileName).c_str());
                } else {
                    return downloaded;
                }
            } else {
                read = builder.readXmlIndex(local, record, 1, false);
            }
            // An index that was obtained but cannot be read ends the operation, even if it is
            // optional. Local mode has already returned its own failure above.
            if (!localMode && !isSuccess(read)) {
                if (log_)
                    log_->print("Failed to attach secondary update index '%s', error '%s'",
                                (tmp + record.fileName).c_str(), updateResultText(read).c_str());
                return read;
            }
            // A changed size means records were added or dropped, possibly before position i, so
            // the walk starts again. With 3 records before and 7 after, i goes back to 0; indexes
            // already read are passed over by isIndexRead.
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

// True means the downloaded copy is read, false the local one. Missing or unreadable dates decide
// for the download, so the local copy needs two known dates to win.
bool Updater::useDownloadedIndex(const FileRecord& record, const STRING& downloadedFolder,
                                 const STRING& localFolder, Signature6Checker& checker,
                                 bool retranslation) {
    (void)checker;
    if (!record.signature5.empty() || !record.md5.empty()) return true;
    // The downloaded copy has not been read yet: a copy too large for an
    // index is left to readXmlIndex, which refuses it.
    const STRING downloaded = downloadedFolder + record.fileName;
    if (uint64_t(fileSize(downloaded)) > kMaxIndexFileSize) return true;
    const STRING newText = readIndexDate(downloaded, callbacks_, log_);
    const STRING localText = readIndexDate(localFolder + record.fileName, callbacks_, log_);
    if (newText.empty() || localText.empty()) return true;
    const time_t newTime = parseUpdateDate(newText);
    const time_t localTime = parseUpdateDate(localText);
    const STRING name = record.relativeUrl + record.fileName;
    // Equal dates keep the local copy before consistency or source is considered.
    if (newTime == localTime) {
        if (log_)
            log_->print(
                "\tDownloaded file date '%s' is the same then local one '%s'. Local file will be "
                "used '%s'",
                newText.c_str(), localText.c_str(), name.c_str());
        return false;
    }
    // An older download is still taken when the local files are not consistent or the source is
    // not the vendor's. With a local date of 10 March and a download of 9 March, the local copy
    // stays only if both conditions hold.
    if (!localConsistent(retranslation) || sources_.currentIsNotVendor() || newTime > localTime)
        return true;
    if (log_)
        log_->print(
            "\tDownloaded file date '%s' is NOT newer then local one '%s'. Local file will be "
            "used '%s'",
            newText.c_str(), localText.c_str(), name.c_str());
    return false;
}

// Handles the records that downloadSecondaryIndexes leaves in the list, passing over indexes and
// records neither modified nor added.
UpdateResult Updater::downloadBases(FileListBuilder& builder) {
    size_t i = 0;
    while (i < builder.files.size()) {
        const FileRecord record = builder.files[i];
        if (record.isIndex() || !record.isModifiedOrAdded()) {
            ++i;
            continue;
        }
        const UpdateResult result = downloadFile(record, builder);
        // Tested before the general check for a nonzero result, which would otherwise end the pass
        // for optional files too.
        if (isDataFailure(result)) {
            if (!allowMissingFile(builder, record)) return result;
            // Dropping a file can remove records on either side of i, so the walk starts again
            // from the front.
            i = 0;
            continue;
        }
        if (result != 0) return result;
        if (!builder.retranslation && record.isUpdaterComponent() &&
            record.fileName.str() == callbacks_.updaterConfigurationFile().fileName.str()) {
            SiteList sites;
            // These values reach the callbacks only if the file is read successfully. A failed
            // read is ignored and the download still counts.
            UpdatePeriod periods(120, 20);
            if (readSitesXml(sites, periods,
                             callbacks_.temporaryFileLocation(record) + record.fileName, false,
                             log_))
                callbacks_.setUpdatePeriods(periods);
        }
        ++i;
    }
    return UPD_SUCCESS;
}

}  // namespace VRUPD
