// Around the primary index of one operation: its record, the reading of the
// downloaded copy, the indexes the application substitutes for it, the
// bases date check and the expected size of the downloads.
#include <sys/stat.h>

#include <cstdint>

#include "engine/file_list_builder.h"
#include "engine/updater.h"
#include "engine/xml_index_reader.h"
#include "support/local_file.h"
#include "support/update_date.h"
#include "support/url.h"
#include "transport/path_variables.h"

namespace VRUPD {

namespace {

// The result codes after which substitutePrimaryIndex may go on without the file, if
// allowMissingFile agrees. A code outside this list ends the substitution at once, so adding one
// here turns a hard stop into a possible skip.
bool isDataFailureResult(UpdateResult code) {
    return code == 2 || code == 3 || code == 6 || code == 17 || code == 22;
}

// Traces through the given log when the read fails. The file is read whole into memory, so
// sameContent limits the size before it calls this.
bool readWhole(const STRING& path, std::vector<uint8_t>& out, Log* log) {
    return isSuccess(LocalFile(path, log).read(out));
}

// The two files hold the same bytes. The downloaded copy comes from a source:
// it is read only when it is as long as the installed one.
bool sameContent(const STRING& installed, const STRING& downloaded, Log* log) {
    struct stat a, b;
    // A file that cannot be examined counts as different, so a missing installed copy leaves the
    // record's status as it was. The size test comes before any read: with an installed file of
    // 4000 bytes and a download of 4001 neither is opened, and two equally long files above
    // kMaxIndexFileSize are not loaded either.
    if (::stat(installed.c_str(), &a) != 0 || ::stat(downloaded.c_str(), &b) != 0 ||
        a.st_size != b.st_size || uint64_t(a.st_size) > kMaxIndexFileSize)
        return false;
    std::vector<uint8_t> first, second;
    return readWhole(installed, first, log) && readWhole(downloaded, second, log) &&
           first == second;
}

}  // namespace

// Hands out a reference to one of two cached records, one for each mode. The first call asks the
// application and fills the record; later calls reuse it, and `reload` does not ask again but only
// compares the two copies on disk. A caller that passes true must therefore have the index in its
// temporary folder already.
FileRecord& Updater::primaryIndexRecord(bool reload, bool retranslation) {
    FileRecord& record = retranslation ? retranslationPrimaryIndex_ : updatePrimaryIndex_;
    // The empty file name marks a record that is not filled yet.
    if (record.fileName.empty()) {
        record = callbacks_.primaryIndexFile();
        expandAndNormalizePath(0, record.localPath, callbacks_, EnvironmentUse::kConsult);
        expandAndNormalizePath(0, record.relativeUrl, callbacks_, EnvironmentUse::kConsult);
        // For retranslation the expanded local path is thrown away and built from the relative
        // URL, so the product folder mirrors the layout of the source. This must follow the
        // expansion of relativeUrl, which it uses.
        if (retranslation) {
            record.localPath = callbacks_.productFolder(true) + record.relativeUrl;
        } else if (withoutRootSlash(record.localPath).empty()) {
            record.localPath = callbacks_.productFolder(false);
        }
        const STRING folder = callbacks_.localFolderOf(record, retranslation);
        // The current location is the folder of the installed file and the new location the folder
        // of the downloaded one. The file transaction and the parsing steps rely on this pair.
        record.transaction.currentLocation = folder;
        record.transaction.newLocation = callbacks_.temporaryFileLocation(record);
        record.transaction.changeStatus =
            fileExists(LocalFile(folder + record.fileName, nullptr)) ? kModified : kAdded;
        if (log_)
            log_->print(retranslation ? "Retranslation primary index information: %s"
                                      : "Update primary index information: %s",
                        record.toString(true).c_str());
    }
    // An index with the same bytes as the installed one is marked unchanged. The comparison is by
    // content, not by date, and a failed read leaves the status kModified or kAdded.
    if (reload && sameContent(callbacks_.localFolderOf(record, retranslation) + record.fileName,
                              callbacks_.temporaryFileLocation(record) + record.fileName, log_))
        record.transaction.changeStatus = kUnchanged;
    return record;
}

// Runs after the index was downloaded, because both the comparison in primaryIndexRecord and the
// parsing read the temporary copy. A parse error returns before the record joins the builder's
// list.
UpdateResult Updater::parsePrimaryIndex(FileListBuilder& builder) {
    // A copy is taken, so the cached record does not change with what happens to the one in the
    // list.
    const FileRecord record = primaryIndexRecord(true, builder.retranslation);
    const UpdateResult read =
        builder.readXmlIndex(callbacks_.temporaryFileLocation(record), record, 1, false);
    if (!isSuccess(read)) {
        if (log_) log_->print("Primary index parse error '%s'", updateResultText(read).c_str());
        return read;
    }
    bool replaced = false;
    // The record has to be in the list before checkBasesDate is called, since that method finds
    // the primary index by walking builder.files.
    builder.files.addOrReplace(record, replaced, builder.retranslation);
    if (log_)
        log_->print("Primary index file added to transaction %s", record.toString(true).c_str());
    return checkBasesDate(builder);
}

// Takes the version from the downloaded copies: the first primary index with a readable date wins.
// With dates "", "D1" and "D2" the result is "D1". If none has a date the version ends up empty,
// and without a primary index in the list it keeps its earlier value.
void Updater::readCurrentVersion(FileListBuilder& builder) {
    for (const FileRecord& record : builder.files) {
        if (!record.primaryIndex) continue;
        currentVersion_ = readIndexDate(callbacks_.temporaryFileLocation(record) + record.fileName,
                                        callbacks_, log_);
        if (!currentVersion_.empty()) return;
    }
}

// Decides from the dates of the installed and the downloaded index whether the update goes on.
// UPD_SUCCESS means go on, and it is also the answer whenever the comparison is skipped or no pair
// of dates can be read, so a missing date does not block an update.
UpdateResult Updater::checkBasesDate(FileListBuilder& builder) {
    // Comes before the early returns, so the version is known even when the dates are not
    // compared.
    readCurrentVersion(builder);
    // Damaged local files must be replaced even by bases of the same or an older date, so the
    // dates must not stop the update here.
    if (!localConsistent(builder.retranslation)) {
        if (log_) log_->print("Bases date check is not performed, because local files are damaged");
        return UPD_SUCCESS;
    }
    if (sources_.currentIsNotVendor()) {
        if (log_) log_->print("Bases date check is not performed for user-specified sources");
        return UPD_SUCCESS;
    }
    // The first primary index with both dates readable settles the result, and later ones are not
    // looked at. One with a missing date is passed over.
    for (const FileRecord& record : builder.files) {
        if (!record.primaryIndex) continue;
        const STRING localDate =
            readIndexDate(callbacks_.localFolderOf(record, builder.retranslation) + record.fileName,
                          callbacks_, log_);
        const STRING sourceDate = readIndexDate(
            callbacks_.temporaryFileLocation(record) + record.fileName, callbacks_, log_);
        if (localDate.empty() || sourceDate.empty()) {
            if (log_)
                log_->print(
                    "Failed to get date for file '%s', local date '%s', date of downloaded file "
                    "'%s'",
                    record.fileName.c_str(), localDate.c_str(), sourceDate.c_str());
            continue;
        }
        const uint64_t local = static_cast<uint64_t>(parseUpdateDate(localDate));
        const uint64_t source = static_cast<uint64_t>(parseUpdateDate(sourceDate));
        // With parsed dates of 200 local and 100 on the source the result is
        // UPD_LOCAL_BASES_NEWER; 200 and 200 give UPD_ALL_UP_TO_DATE; 200 and 300 let the update
        // run.
        if (source < local) {
            if (log_)
                log_->print(
                    "Nothing to update, date of local update '%s' is newer then update on source "
                    "'%s'",
                    localDate.c_str(), sourceDate.c_str());
            return UPD_LOCAL_BASES_NEWER;
        }
        if (source == local) {
            if (log_)
                log_->print("Nothing to update, date on source is the same as local date '%s'",
                            localDate.c_str());
            return UPD_ALL_UP_TO_DATE;
        }
        if (log_)
            log_->print("Update needed: local update date '%s' is older then update on source '%s'",
                        localDate.c_str(), sourceDate.c_str());
        return UPD_SUCCESS;
    }
    if (log_) log_->print("Error while checking bases date: can not get date for no primary index");
    return UPD_SUCCESS;
}

// Downloads and parses the indexes the application names in place of the usual one. False covers
// an application that names none as well as a failed download, a parse error or a date check that
// is not a success, so the caller cannot tell these apart. Records added before a failure stay in
// builder.files.
bool Updater::substitutePrimaryIndex(FileListBuilder& builder) {
    const bool retranslation = builder.retranslation;
    FileRecordList substituted = callbacks_.substitutedIndexFiles(retranslation);
    if (substituted.empty()) {
        if (log_) log_->print("Application does not substitute primary index");
        return false;
    }
    for (FileRecord& record : substituted) {
        // Keeps the path as the application wrote it, before its variables are expanded in the
        // next step.
        record.originalLocalPath = record.localPath;
        expandAndNormalizePath(0, record.localPath, callbacks_, EnvironmentUse::kConsult);
        expandAndNormalizePath(0, record.relativeUrl, callbacks_, EnvironmentUse::kConsult);
        if (log_)
            log_->print("Application substituted index file: %s", record.toString(false).c_str());
        const UpdateResult downloaded = downloadFile(record, builder);
        // A data failure is forgiven only where allowMissingFile says so; the index is then left
        // out of the list and not parsed.
        if (isDataFailureResult(downloaded)) {
            if (allowMissingFile(builder, record)) continue;
            return false;
        }
        if (downloaded != UPD_SUCCESS) return false;
        const STRING folder = callbacks_.localFolderOf(record, retranslation);
        record.transaction.changeStatus =
            fileExists(LocalFile(folder + record.fileName, nullptr)) ? kModified : kAdded;
        record.transaction.currentLocation = folder;
        record.transaction.newLocation = callbacks_.temporaryFileLocation(record);
        bool replaced = false;
        builder.files.addOrReplace(record, replaced, retranslation);
        if (log_)
            log_->print("Substituted index has been added to file transaction: %s",
                        record.fileName.c_str());
        const UpdateResult read =
            builder.readXmlIndex(callbacks_.temporaryFileLocation(record), record, 1, false);
        if (!isSuccess(read)) {
            if (log_)
                log_->print("Substituted index parse error '%s'", updateResultText(read).c_str());
            return false;
        }
    }
    if (log_)
        log_->print(
            "Force plain structure update source, because substitute index can locate only on "
            "plain structure");
    // Set after the loop, so the indexes above were downloaded under the structure in force
    // before, and the downloads that follow use the new one.
    sources_.setCurrentStructure(2);
    return isSuccess(checkBasesDate(builder));
}

// Adds the sizes of the files still to come to the bytes already received, so that progress has a
// total. With 1000 bytes received, an update file of 500, the same file again for retranslation
// and another retranslation file of 200, the total is 1700.
void Updater::computeExpectedSize(FileListBuilder& update, FileListBuilder& retranslation) {
    uint64_t expected = callbacks_.receivedBytes();
    // Indexes are left out of the sum. A size of -1 has to be excluded too, because the cast to
    // uint32_t would add 4294967295 bytes for it.
    auto counted = [](const FileRecord& r) {
        return !r.isInlined() && !r.isIndex() && r.isModifiedOrAdded() && r.size != -1;
    };
    for (const FileRecord& record : update.files)
        if (counted(record)) expected += uint32_t(record.size);
    for (const FileRecord& record : retranslation.files) {
        if (!counted(record)) continue;
        // `found` only needs some initial value; findCopy overwrites it when the update list has
        // the file. A copy that is changed there is not counted a second time, while an unchanged
        // one was not counted in the first loop and so counts here.
        FileRecord found = record;
        if (update.files.findCopy(record, found, false) &&
            found.transaction.changeStatus != kUnchanged)
            continue;
        expected += uint32_t(record.size);
    }
    callbacks_.setExpectedBytes(uint32_t(expected));
    if (log_) log_->print("Expected update size is %d bytes", int(uint32_t(expected)));
}

}  // namespace VRUPD
