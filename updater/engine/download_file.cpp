// The download of one file of an operation's list: once per file and source
// attempt, from inlined content, a valid local copy or the source, with
// regetting of a partial file, the fall back from the directoried to the
// plain layout of a source, and the signature check of what arrived.
#include <cctype>
#include <string>

#include "engine/file_list_builder.h"
#include "engine/file_signatures.h"
#include "engine/updater.h"
#include "support/local_file.h"
#include "support/signature5.h"
#include "support/url.h"
#include "transport/path_variables.h"

namespace VRUPD {

namespace {

// One hook for the whole process, shared by every Updater object instead of belonging to one.
// While it is empty, the ordinary download runs.
Updater::DownloadHook g_downloadHook;

bool beginsWith(const STRING& text, const char* prefix) {
    const std::string& t = text.str();
    const size_t n = std::char_traits<char>::length(prefix);
    if (t.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(t[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

// Passing an empty hook switches back to the ordinary download, because downloadFile tests it at
// each call.
void Updater::setDownloadHook(DownloadHook hook) {
    g_downloadHook = std::move(hook);
}

// Keeps the result of fetchFile under the file's relative URL and name, so a second request for
// the same key gets the first result, failures included, without a new transfer. A hook comes
// before all this: its results are neither looked up nor stored here.
UpdateResult Updater::downloadFile(const FileRecord& record, FileListBuilder& builder) {
    if (g_downloadHook) return g_downloadHook(*this, record, builder);
    const STRING key = record.relativeUrl + record.fileName;
    auto found = downloadAttempts_.find(key);
    if (found != downloadAttempts_.end()) {
        if (log_)
            log_->print(
                "File has already been tried to be downloaded in this session '%s', "
                "result '%s'",
                key.c_str(), updateResultText(found->second).c_str());
        return found->second;
    }
    const UpdateResult result = fetchFile(record, builder);
    downloadAttempts_[key] = result;
    return result;
}

// True means that a valid copy now lies in the temporary folder. That folder is checked first,
// then a local folder, whose file is copied over once it passes the same check. A primary index is
// never reused, and a failed check or copy gives false.
bool Updater::reuseLocalFile(const FileRecord& record, Signature6Checker& checker,
                             bool retranslation) {
    if (record.primaryIndex) return false;
    const STRING folder = callbacks_.temporaryFileLocation(record);
    // Neither check writes a trace: a handle on the same checker without
    // its log.
    Signature6Checker silent = checker.silent();
    STRING note;
    if (checkDownloadedFileSignature(folder + record.fileName, record, silent, note, 0, callbacks_,
                                     nullptr)) {
        if (log_)
            log_->print(
                "\t  Download is not requested, because local file found '%s' in temporary "
                "folder '%s'",
                (folder + record.fileName).c_str(), folder.c_str());
        return true;
    }
    // The mode flag is inverted here, while FileListBuilder passes its own flag unchanged for a
    // record's current location, so this asks for the folder of the opposite mode.
    const STRING other = callbacks_.localFolderOf(record, !retranslation);
    if (!checkDownloadedFileSignature(other + record.fileName, record, silent, note, 0, callbacks_,
                                      nullptr))
        return false;
    if (!isSuccess(copyFile(LocalFile(other + record.fileName, log_), folder + record.fileName)))
        return false;
    if (log_)
        log_->print(
            "\t  Download is not requested, because local file found '%s' which is copied to "
            "'%s'",
            (other + record.fileName).c_str(), folder.c_str());
    return true;
}

// Tells whether what lies at the path may stay as the start of a download. With a record size of
// 1000, a missing or empty file stays, 400 bytes stay unless they pass a signature check of their
// own, 1200 bytes must go, and exactly 1000 bytes stay only when they match the record's
// signature, which also sets `complete`.
bool Updater::checkPartialFile(const STRING& path, const FileRecord& record, bool& complete) {
    complete = false;
    // The test for -1 must come before the casts below: as uint32_t it is 4294967295, and almost
    // any file would then look like an unfinished one.
    if (record.signature5.empty() || record.size == -1) return false;
    const LocalFile file(path, nullptr);
    const uint32_t size = fileExists(file) ? file.size() : 0;
    if (size == 0) return true;
    if (size > uint32_t(record.size)) return false;
    // A short file that already verifies by itself is a finished file of other content, not the
    // beginning of this one, so it can't be continued.
    if (size < uint32_t(record.size)) return !checkSignature5File(path);
    complete = checkSignature5Etalon(path, record.signature5, log_);
    if (complete && log_)
        log_->print(
            "Regetting check detected that file '%s' is not needs to be downloaded, because "
            "valid and consistent",
            path.c_str());
    return complete;
}

// Makes at most two rounds. The first may continue a partial file; if the result is damaged, the
// file is removed and the second round starts from nothing, where a failed check is final.
UpdateResult Updater::downloadCheckedFile(const FileRecord& record, const STRING& targetFolder,
                                          Signature6Checker& checker) {
    const STRING path = targetFolder + record.fileName;
    for (;;) {
        const LocalFile file(path, log_);
        bool complete = false;
        const bool keep = checkPartialFile(path, record, complete);
        if (!keep) {
            const UpdateResult removed = file.remove();
            if (!isSuccess(removed)) {
                if (log_)
                    log_->print(
                        "Download with regetting failed, can not unlink file '%s', "
                        "result '%s'",
                        path.c_str(), updateResultText(removed).c_str());
                return removed;
            }
        } else if (complete) {
            return UPD_SUCCESS;
        }
        const LocalFile quiet(path, nullptr);
        // Taken after the removal above and before the transfer, which itself creates the file. It
        // records whether the old bytes could be the cause of a failed check.
        const bool fresh = !fileExists(quiet) || quiet.size() == 0;
        const UpdateResult result = transferFile(record, targetFolder, &checker);
        if (!isSuccess(result)) return result;
        STRING reason;
        if (checkDownloadedFileSignature(path, record, checker, reason, 2, callbacks_, log_)) {
            if (log_)
                log_->print("File '%s' downloaded with Regetting facility and checked successfully",
                            path.c_str());
            return UPD_SUCCESS;
        }
        // Nothing old was mixed in, so the damage came with the transfer and another round would
        // have no better starting point.
        if (fresh) {
            if (log_)
                log_->print("File '%s' downloaded with Regetting, but is damaged (%s)",
                            path.c_str(), reason.c_str());
            return UPD_INVALID_SIGNATURE;
        }
        // The next round relies on this removal: with the damaged bytes still there it could
        // continue from them again and the loop might not end.
        const UpdateResult removed = file.remove();
        if (!isSuccess(removed)) {
            if (log_)
                log_->print(
                    "Failed to remove invalid file '%s' downloaded with regetting, result "
                    "'%s'",
                    path.c_str(), updateResultText(removed).c_str());
            return removed;
        }
        if (log_)
            log_->print(
                "File '%s' downloaded with Regetting, but is damaged (%s), and was removed. "
                "Trying download from scratch",
                path.c_str(), reason.c_str());
    }
}

// Tries the possible paths of one file on the current source and does not move on to another
// source itself. Only a missing file leads to another path; any other result, success included, is
// returned at once.
UpdateResult Updater::transferFile(const FileRecord& record, const STRING& targetFolder,
                                   Signature6Checker* checker) {
    if (!createFolderRecursively(targetFolder, log_)) {
        reportFolderCreationFailure(targetFolder, "temporary folder to download file");
        return UPD_FOLDER_CREATION_FAILED;
    }
    // The layout is stored in `sources_`, not just used here, so what is settled for the primary
    // index also applies to the files requested after it.
    if (record.primaryIndex && sources_.currentStructure() != 2) {
        if (log_) log_->print("Try directoried update structure to download primary index file");
        sources_.setCurrentStructure(0);
    }
    int structure = sources_.currentStructure();
    STRING path = structure == 1 || structure == 2 ? STRING("/") : record.relativeUrl;
    message(UPD_EVENT_DOWNLOAD_STARTED, record.relativeUrl + record.fileName, STRING());
    const STRING local = targetFolder + record.fileName;
    for (;;) {
        UpdateSource source(STRING(), NoSource, false, "diffs/", 0);
        if (!sources_.current(source)) return UPD_NO_VALID_SOURCE;
        // The colon is part of each prefix, so "https:" does not match "http:". Whatever is not
        // matched here goes through the session, which takes no signature checker.
        const bool facility = beginsWith(source.url, "http:") ||
                              (source.useProxy && beginsWith(source.url, "ftp:")) ||
                              source.type == ControlCenterSource ||
                              source.type == ControlCenterMasterSource;
        UpdateResult result = 0;
        // Runs at most twice: if a transfer that began with 400 bytes on disk fails, the file is
        // deleted and the next pass begins at size 0, which ends the loop whatever its result.
        for (;;) {
            // Must be read before the transfer changes the file, since it is both the logged start
            // position and the test for a second pass.
            const uint32_t size = LocalFile(local, log_).size();
            result = facility ? transferThroughFacility(record, path, targetFolder, source, checker)
                              : copyThroughSession(record, path, targetFolder, source);
            if (result == 0 && size != 0 && log_)
                log_->print("File downloaded with regetting from position '%d', '%s'", int(size),
                            local.c_str());
            if (result == 0 || size == 0) break;
            if (!isSuccess(LocalFile(local, log_).remove())) break;
            if (log_)
                log_->print(
                    "Failed to download with regetting. File was deleted and download with no "
                    "regetting will be tried for '%s'",
                    local.c_str());
        }
        if (isSuccess(result)) message(UPD_EVENT_FILE_DOWNLOADED, path + record.fileName, STRING());
        if (!isMissingFile(result)) return result;
        if (source.isVendorSource()) return result;
        structure = sources_.currentStructure();
        if (structure == 0 && record.primaryIndex) {
            if (log_)
                log_->print(
                    "Plain update structure is used, because failed to get file '%s' "
                    "from directoried structure",
                    record.fileName.c_str());
            sources_.setCurrentStructure(1);
            path = "/";
            continue;
        }
        if (structure != 1 && structure != 2) return result;
        // The last path to try comes from the record's own local path. Once it has been tried, the
        // candidate equals `path` and the loop ends; root slashes are left out of the comparison
        // so that they don't count as a difference.
        STRING candidate = record.originalLocalPath;
        removeEnclosed(candidate, '%');
        expandAndNormalizePath(0, candidate, callbacks_, EnvironmentUse::kIgnore);
        if (withoutRootSlash(candidate) == withoutRootSlash(path)) return result;
        path = candidate;
    }
}

UpdateResult Updater::copyThroughSession(const FileRecord& record, const STRING& path,
                                         const STRING& targetFolder, const UpdateSource& source) {
    // The session keeps its settings between files, so folder, credentials, source, identity and
    // file are all set again before getFile.
    session_.setTargetFolder(targetFolder);
    // The source's password never reaches a trace.
    if (log_)
        log_->print("Copying remote file '%s%s%s' -> '%s'", shownUrl(source.url).c_str(),
                    withoutRootSlash(path).c_str(), record.fileName.c_str(), targetFolder.c_str());
    const Url url(source.url.str());
    session_.setCredentials(STRING(url.userName), STRING(url.password));
    bool active = !settings().passiveFtp;
    if (active && source.useProxy && source.url.str().find("ftp://") != std::string::npos) {
        if (log_)
            log_->print("Due to proxy enabled, FTP mode changed to PASSIVE for '%s'",
                        shownUrl(source.url).c_str());
        active = false;
    }
    if (!session_.setSource(url, active)) {
        if (log_)
            log_->print("Unable to resolve server name URL: '%s'", shownUrl(source.url).c_str());
        return UPD_SOURCE_DNS_FAILED;
    }
    session_.setIdentity(settings().identityString());
    // The path being tried goes into a copy, because the caller still needs the record's own
    // relative URL.
    FileRecord copy = record;
    copy.relativeUrl = path;
    session_.setFile(copy);
    const UpdateResult result = session_.getFile();
    // A missing file is not logged as a failure here, as transferFile may still find it under
    // another path.
    if (result != 0 && !isMissingFile(result) && log_)
        log_->print("Failed to get file '%s', result '%s'", record.fileName.c_str(),
                    updateResultText(result).c_str());
    return result;
}

}  // namespace VRUPD
