// The download chain of one file record: inlined content, a valid local
// copy, the index difference set, a chain of difference files, the packed
// file and last the whole file. Each form that cannot be used gives way to
// the next; a stop result (the product aborted, the source or the proxy
// cannot be reached) ends the chain at once, after the source failure has
// been published. Journal texts show source URLs without their passwords.
#include <set>
#include <string>

#include "engine/binary_difference.h"
#include "engine/file_list_builder.h"
#include "engine/file_signatures.h"
#include "engine/index_difference.h"
#include "engine/packed_files.h"
#include "engine/updater.h"
#include "support/local_file.h"
#include "support/url.h"

namespace VRUPD {

namespace {

// Subfolder of the record's temporary folder that keeps difference files apart from the finished
// file.
constexpr char kDifferenceFolder[] = "ForDiff/";
constexpr char kIndexDifferenceExtension[] = ".dif";
// Download forms of the auxiliary records.
constexpr int32_t kPackedForm = 1;
constexpr int32_t kDifferenceForm = 2;
// The most difference files applied one after the other for one file.
constexpr size_t kMaxDifferenceLinks = 64;

// Results after which the chain tries no further form: the product aborted,
// or the source, the administration server or the proxy cannot be reached.
bool endsChain(UpdateResult code) {
    switch (code) {
        case UPD_CANCELED:
        case UPD_NETWORK_TIMEOUT:
        case UPD_SOURCE_DNS_FAILED:
        case UPD_ADMIN_SERVER_CONNECT_FAILED:
        case UPD_CONNECTION_NOT_ESTABLISHED:
            return true;
        default:
            // This is a numeric range, both ends included: a result code added between the two
            // also ends the chain.
            return code >= UPD_PROXY_CONNECT_FAILED && code <= UPD_ADMIN_FILE_RECEIVE_ERROR;
    }
}

// The returned pointer belongs to holder and is valid only until holder is assigned again, so one
// trace call can use a holder for one result only.
const char* text(UpdateResult code, STRING& holder) {
    holder = updateResultText(code);
    return holder.c_str();
}

}  // namespace

// Tries the forms in turn and returns at the first success or stop result. Other errors of the
// cheaper forms are only traced, so what the caller then sees is the result of the whole-file
// download.
UpdateResult Updater::fetchFile(const FileRecord& record, FileListBuilder& builder) {
    const STRING tmp = callbacks_.temporaryFileLocation(record);
    UpdateSource source(STRING(), NoSource, false, "diffs/", 0);
    // The journal never shows a source's password.
    const STRING sourceUrl = sources_.current(source) ? shownUrl(source.url) : STRING();
    if (!createFolderRecursively(tmp, log_)) {
        reportFolderCreationFailure(tmp, "temporary folder for file");
        return UPD_FOLDER_CREATION_FAILED;
    }
    const STRING path = tmp + record.fileName;
    STRING holder;
    // Inlined content arrived with the record and needs no source. A failed write is final, as the
    // other forms are not tried for such a record.
    if (record.isInlined()) {
        const UpdateResult written = LocalFile(path, log_).write(record.inlinedContent);
        if (isSuccess(written)) {
            if (log_) log_->print("\tInlined file has been stored to disk '%s'", path.c_str());
            return UPD_SUCCESS;
        }
        if (log_)
            log_->print("\tFailed to store inlined file content to disk '%s', result '%s'",
                        path.c_str(), text(written, holder));
        message(written, path, STRING());
        return written;
    }
    Signature6Checker& checker = builder.signature6Checker;
    if (reuseLocalFile(record, checker, builder.retranslation)) return UPD_SUCCESS;
    // The installed file, which both difference forms use as the base to build the new version
    // from.
    const STRING local = callbacks_.localFolderOf(record, builder.retranslation) + record.fileName;

    // One cheaper form: true when it decided the chain's result.
    UpdateResult result = UPD_SUCCESS;
    // Sets result only when it returns true. A missing local file, for example, gives
    // UPD_LOGIC_ERROR, which is dropped here so that the next form runs, while UPD_CANCELED is
    // published and returned.
    auto decided = [&](UpdateResult form) {
        if (isSuccess(form)) {
            result = UPD_SUCCESS;
            return true;
        }
        if (endsChain(form)) {
            publishDownloadResult(form, sourceUrl);
            result = form;
            return true;
        }
        return false;
    };
    if (record.isIndex() && decided(downloadIndexDifference(local, record, tmp, checker)))
        return result;
    // Difference chains are open to files that are not indexes. An index qualifies only when its
    // record carries a signature 5 or an MD5 by which the finished version can be recognized.
    const bool describedIndex =
        !record.isIndex() || !record.signature5.empty() || !record.md5.empty();
    if (describedIndex && decided(downloadDifferences(local, record, tmp, checker))) return result;
    // Only indexes are tried in packed form; other files go from the difference chain straight to
    // the whole file.
    if (record.isIndex()) {
        const UpdateResult packed = downloadPacked(record, tmp, checker);
        if (isSuccess(packed) && log_)
            log_->print("File '%s' has been got and checked with vrz-file", path.c_str());
        if (decided(packed)) return result;
    }

    // The last form, so its result is returned whatever it is. It bypasses decided(), and a
    // failure is reported with the URL of the file instead.
    result = downloadCheckedFile(record, tmp, checker);
    if (isSuccess(result)) return result;
    // Affects only the URL shown in the message: with structure 1 or 2 the server folder is left
    // out, except for the primary index.
    const int structure = sources_.currentStructure();
    const STRING folder =
        (structure == 1 || structure == 2) && !record.primaryIndex ? STRING() : record.relativeUrl;
    message(result, sourceUrl + folder + record.fileName, STRING());
    return result;
}

// Makes a single attempt with one difference file. The new index is built and checked inside the
// difference folder and moved to its final name only after the check has passed.
UpdateResult Updater::downloadIndexDifference(const STRING& local, const FileRecord& record,
                                              const STRING& tmp, Signature6Checker& checker) {
    const STRING folder = tmp + kDifferenceFolder;
    if (!createFolderRecursively(folder, log_)) {
        reportFolderCreationFailure(folder, "index difference folder");
        return UPD_FOLDER_CREATION_FAILED;
    }
    // Without a local index there is nothing to apply a difference to; the result lets the chain
    // go on to the next form.
    if (!fileExists(LocalFile(local, nullptr))) return UPD_LOGIC_ERROR;
    STRING holder;
    const STRING differenceName = record.fileName + kIndexDifferenceExtension;
    const STRING difference = folder + differenceName;
    // The name is the same for every version of the index, so a leftover file may belong to an
    // older one and has to go before the transfer. This relies on remove() succeeding when there
    // is no such file.
    UpdateResult result = LocalFile(difference, log_).remove();
    if (!isSuccess(result)) {
        if (log_)
            log_->print(
                "File '%s' can not be downloaded with difference for index compression mechanism, "
                "failed to unlink '%s', result '%s'",
                local.c_str(), difference.c_str(), text(result, holder));
        return result;
    }
    const FileRecord differenceRecord(differenceName, record.relativeUrl, record.type,
                                      record.primaryIndex, kDifferenceForm);
    result = transferFile(differenceRecord, folder, &checker);
    if (!isSuccess(result)) {
        if (log_)
            log_->print(
                "File '%s' can not be downloaded with difference for index compression mechanism, "
                "result '%s'",
                local.c_str(), text(result, holder));
        return result;
    }
    const STRING out = folder + record.fileName;
    // Clears the result of an earlier run, so that the check below cannot be met by a stale file.
    result = LocalFile(out, log_).remove();
    if (!isSuccess(result)) {
        if (log_)
            log_->print("Failed to unlink difference apply result file on index '%s', result '%s'",
                        out.c_str(), text(result, holder));
        return result;
    }
    if (!applyIndexDifferenceFile(local, difference, out, log_)) {
        if (log_)
            log_->print(
                "Failed to apply difference on index '%s', difference file '%s', "
                "destination '%s'",
                local.c_str(), difference.c_str(), out.c_str());
        return UPD_LOGIC_ERROR;
    }
    if (log_)
        log_->print("Difference applies on index '%s', difference '%s', destination '%s'",
                    local.c_str(), difference.c_str(), out.c_str());
    const STRING path = tmp + record.fileName;
    STRING note;
    // The check reads the file while it is still in the difference folder, so a result that fails
    // never takes the final name.
    if (!checkDownloadedFileSignature(out, record, checker, note, 2, callbacks_, log_)) {
        if (log_)
            log_->print("Difference file has been applied on file '%s', bug signature check failed",
                        path.c_str());
        return UPD_LOGIC_ERROR;
    }
    result = LocalFile(out, nullptr).moveTo(path);
    if (!isSuccess(result)) {
        if (log_)
            log_->print(
                "Failed to apply difference file: unable to move file '%s' to '%s', "
                "result '%s'",
                out.c_str(), tmp.c_str(), text(result, holder));
        return result;
    }
    if (log_)
        log_->print(
            "File '%s' has been downloaded with difference for index file. Validity check passed",
            path.c_str());
    return UPD_SUCCESS;
}

// Walks from the local version to the wanted one. Each pass names a difference file after the
// current base, applies it and checks the result; a result that does not match becomes the next
// base. From version 1 to 3, pass one may yield version 2, which fails the check, and pass two
// version 3, which ends the loop.
UpdateResult Updater::downloadDifferences(const STRING& local, const FileRecord& record,
                                          const STRING& tmp, Signature6Checker& checker) {
    if (!fileExists(LocalFile(local, nullptr))) return UPD_LOGIC_ERROR;
    const STRING folder = tmp + kDifferenceFolder;
    if (!createFolderRecursively(folder, log_)) {
        reportFolderCreationFailure(folder, "folder to download difference files");
        return UPD_FOLDER_CREATION_FAILED;
    }
    STRING holder;
    STRING base = local;
    // Results are written under the final name at once, so an intermediate version lies there
    // between passes and can remain there after a failure.
    const STRING out = tmp + record.fileName;
    // Every name of the chain: differences leading back to a version seen
    // before would otherwise go round for ever, from the local cache.
    std::set<std::string> names;
    for (;;) {
        // Asked again in each pass, so the difference folder is that of the source current at that
        // moment.
        UpdateSource source(STRING(), NoSource, false, "diffs/", 0);
        if (!sources_.current(source)) {
            if (log_)
                log_->print(
                    "Unable to generate difference file extension, because can not get current "
                    "source");
            return UPD_NO_VALID_SOURCE;
        }
        // With the difference folder "diffs/" and the server folder "/index/" the file is
        // requested from "diffs/index/".
        const STRING remoteFolder = source.diffFolder + withoutRootSlash(record.relativeUrl);
        STRING extension;
        // The extension is derived from the base file, which ties each difference to the version
        // it starts from. The loop test below depends on this: the same name again means the same
        // base again.
        if (!differenceFileExtension(base, extension)) {
            if (log_) log_->print("Failed to create difference file name for '%s'", base.c_str());
            return UPD_LOGIC_ERROR;
        }
        const STRING differenceName = record.fileName + "." + extension;
        if (names.count(differenceName.str()) != 0) {
            if (log_)
                log_->print(
                    "Error: cycling in difference file apply algorithm '%s', the name of "
                    "difference file does not differs from previous one '%s'",
                    differenceName.c_str(), base.c_str());
            return UPD_LOGIC_ERROR;
        }
        // Tested before the insertion: with 64 names in the set the 65th difference is refused, so
        // at most 64 are applied.
        if (names.size() >= kMaxDifferenceLinks) {
            if (log_)
                log_->print(
                    "Error: difference file chain of '%s' is longer than %d difference files, "
                    "next one '%s'",
                    local.c_str(), static_cast<int>(kMaxDifferenceLinks), differenceName.c_str());
            return UPD_LOGIC_ERROR;
        }
        names.insert(differenceName.str());
        const STRING difference = folder + differenceName;
        // Because the name is tied to the base, a difference file left by an earlier run can be
        // used without a transfer, whereas the fixed name of an index difference cannot be reused
        // this way.
        if (fileExists(LocalFile(difference, nullptr))) {
            if (log_)
                log_->print(
                    "Local difference file found, using difference file from local cache '%s'",
                    difference.c_str());
        } else {
            const FileRecord differenceRecord(differenceName, remoteFolder, record.type,
                                              record.primaryIndex, kDifferenceForm);
            const UpdateResult result = transferFile(differenceRecord, folder, &checker);
            if (!isSuccess(result)) {
                if (log_)
                    log_->print(
                        "File '%s' can not be downloaded with difference file compression "
                        "mechanism, result '%s'",
                        local.c_str(), text(result, holder));
                return result;
            }
        }
        // From the second pass on, base and out are the same path, so applying a difference has to
        // work with one file as both input and output.
        if (!applyDifferenceFile(base, difference, out, log_)) {
            if (log_)
                log_->print(
                    "Failed to apply difference on file '%s', difference file '%s', destination "
                    "'%s'",
                    base.c_str(), difference.c_str(), out.c_str());
            return UPD_LOGIC_ERROR;
        }
        if (log_)
            log_->print("Difference applies on file '%s', difference '%s', destination '%s'",
                        base.c_str(), difference.c_str(), out.c_str());
        STRING note;
        if (checkDownloadedFileSignature(out, record, checker, note, 1, callbacks_, log_)) {
            if (log_)
                log_->print(
                    "File '%s' has been downloaded with difference file. Validity check passed",
                    tmp.c_str());
            return UPD_SUCCESS;
        }
        if (log_)
            log_->print(
                "Difference file has been applied on file '%s', trying to download next recursive "
                "difference file",
                local.c_str());
        // A failed check is no error here, as an intermediate version and a spoiled one look
        // alike. A wrong path ends when the next difference cannot be had or applied, a name
        // repeats or the limit is reached.
        base = out;
    }
}

// Runs one pass, or two when a packed file already lay in the folder at the start. Only a failed
// signature check leads to the second pass; every other failure returns at once.
UpdateResult Updater::downloadPacked(const FileRecord& record, const STRING& tmp,
                                     Signature6Checker& checker) {
    STRING packedFolder;
    STRING packedName;
    packedFileNames(record.relativeUrl, record.fileName, packedFolder, packedName);
    const STRING packed = tmp + packedName;
    const STRING path = tmp + record.fileName;
    // Must be asked before the loop, whose first step removes the file.
    bool hadPacked = fileExists(LocalFile(packed, nullptr));
    STRING holder;
    for (;;) {
        const FileRecord packedRecord(packedName, packedFolder, record.type, record.primaryIndex,
                                      kPackedForm);
        // The packed file is always transferred from its first byte.
        UpdateResult result = LocalFile(packed, log_).remove();
        if (!isSuccess(result)) {
            if (log_)
                log_->print("Failed to unlink vrz-file '%s', result '%s'", packed.c_str(),
                            text(result, holder));
            return result;
        }
        result = transferFile(packedRecord, tmp, &checker);
        // Passed on unchanged, so that fetchFile() can recognize a stop result and end the chain.
        if (!isSuccess(result)) return result;
        // The difference chain may have left an intermediate version under this very name, so it
        // is removed before unpacking.
        result = LocalFile(path, log_).remove();
        if (!isSuccess(result)) {
            if (log_)
                log_->print("Failed to unlink vrz-target file '%s', result '%s'", path.c_str(),
                            text(result, holder));
            return result;
        }
        if (!unpackVrzFile(packed, path, log_)) return UPD_LOGIC_ERROR;
        STRING note;
        if (checkDownloadedFileSignature(path, record, checker, note, 2, callbacks_, log_))
            return UPD_SUCCESS;
        // No packed file was there at the start, or the second pass has failed too, so the chain
        // moves on to the whole file.
        if (!hadPacked) return UPD_INVALID_SIGNATURE;
        result = LocalFile(packed, log_).remove();
        if (!isSuccess(result)) {
            if (log_)
                log_->print(
                    "Failed to unlink damaged Vrz-file which was downloaded with regetting '%s', "
                    "result '%s'",
                    packed.c_str(), text(result, holder));
            return result;
        }
        if (log_)
            log_->print(
                "Damaged Vrz-file has downloaded with Regetting on file '%s', trying to download "
                "vrz-file from scratch",
                packed.c_str());
        // Makes the next failed check final, which bounds the loop.
        hadPacked = false;
    }
}

}  // namespace VRUPD
