/*
 * Gives the answers an update run gets where the product overrides nothing, and works out the
 * engine's folders and built-in file descriptions. Folder methods build on one another: the root
 * comes from the settings' temporary folder, and the download and rollback folders are appended to
 * it. Expanded folders are kept in members after the first call, so settings changed later no
 * longer move them. The primary index description comes from the signed updater configuration file
 * in the product folder, with fixed values as the fallback.
 */
#include "engine/callback_interface.h"

#include <cstdint>
#include <vector>

#include "engine/update_result.h"
#include "engine/updater_configuration.h"
#include "support/lax.h"
#include "support/local_file.h"
#include "support/signature5.h"
#include "support/url.h"
#include "transport/path.h"
#include "transport/path_variables.h"

namespace VRUPD {

CallbackInterface::~CallbackInterface() = default;

void CallbackInterface::filesReplaced(const FileRecordList&, bool) {}

bool CallbackInterface::removeRollbackInformation() {
    return false;
}

bool CallbackInterface::readRollbackFiles(FileRecordList&) {
    return false;
}

bool CallbackInterface::writeUpdateSettingsVariable(const UpdateSettingsVariable&, bool) {
    if (log_)
        log_->print(
            "Write 'UpdateSettings' variable to settings storage is not implemented in this "
            "product");
    return false;
}

void CallbackInterface::setUpdatePeriods(const UpdatePeriod&) {}

void CallbackInterface::updateProgress(int) {}

bool CallbackInterface::updateAborted() {
    return false;
}

bool CallbackInterface::isOptionalFile(const FileRecord&, bool) {
    return false;
}

FileRecordList CallbackInterface::substitutedIndexFiles(bool) {
    return FileRecordList();
}

bool CallbackInterface::requestProxyCredentials(STRING&, STRING&) {
    return false;
}

void CallbackInterface::proxyCredentialsAccepted(const STRING&, const STRING&) {}

// The neutral answer is true here, because false would stop the operation for a product that has
// no check of its own.
bool CallbackInterface::checkDownloadedFiles(FileListBuilder&, bool) {
    return true;
}

// Answers true although nothing is saved; it pairs with readRollbackFiles(), whose default then
// offers no records to put back.
bool CallbackInterface::saveRollbackInformation(FileListBuilder&, bool, const STRING&, bool) {
    return true;
}

bool CallbackInterface::expandVariable(const STRING&, STRING&, int) {
    return false;
}

void CallbackInterface::removeFileOnReboot(const STRING&) {}

bool CallbackInterface::replaceFileOnReboot(const STRING& source, const STRING& target) {
    if (log_)
        log_->print("Replace file on reboot by product is not implemented '%s' into '%s'",
                    source.c_str(), target.c_str());
    return false;
}

void CallbackInterface::switchToSystemContext() {
    if (log_) log_->print("Switch to system context is not implemented");
}

void CallbackInterface::switchToUserContext() {
    if (log_) log_->print("Switch to user context is not implemented");
}

// The rollback copies lie beside temporaryFolder(), not inside it, while rollbackTemporaryFolder()
// is inside. With the root "/u/" they are in "/u/update/rollback/", and the temporary ones in
// "/u/temporaryFolder/update/rollbackTemporary/".
STRING CallbackInterface::rollbackFolder(bool retranslation) {
    return updateRootFolder() + (retranslation ? "retranslation/rollback/" : "update/rollback/");
}

// ---- folders ----------------------------------------------------------------

STRING CallbackInterface::updateRootFolder() {
    // An empty cache means "not computed yet", so a folder that expands to nothing is worked out
    // again at each call.
    if (updateRootCache_.empty()) {
        updateRootCache_ = updaterSettings().temporaryFolder;
        expandAndNormalizePath(0, updateRootCache_, *this, EnvironmentUse::kConsult);
    }
    return updateRootCache_;
}

STRING CallbackInterface::temporaryFolder() {
    return updateRootFolder() + "temporaryFolder/";
}

STRING CallbackInterface::temporaryFileLocation(const FileRecord& record) {
    STRING location = temporaryFolder() + withoutRootSlash(record.relativeUrl);
    // The server folder comes from an index record, so the environment is ignored; the root in
    // front of it has already been expanded with the environment.
    expandAndNormalizePath(0, location, *this, EnvironmentUse::kIgnore);
    return location;
}

STRING CallbackInterface::rollbackTemporaryFolder(bool retranslation) {
    return temporaryFolder() +
           (retranslation ? "retranslation/rollbackTemporary/" : "update/rollbackTemporary/");
}

STRING CallbackInterface::variableFolder(const char* name, STRING& cache) {
    if (cache.empty()) {
        // The product is asked first. For an unknown name the cache is set to the text
        // "%DataFolder%" or "%BaseFolder%", which the expansion below may still resolve through
        // the environment.
        if (!expandVariable(name, cache, 0)) cache = STRING("%") + name + "%";
        expandAndNormalizePath(0, cache, *this, EnvironmentUse::kConsult);
    }
    return cache;
}

STRING CallbackInterface::productFolder(bool retranslation) {
    if (!retranslation) return variableFolder("DataFolder", productFolderCache_);
    if (retranslationFolderCache_.empty()) {
        retranslationFolderCache_ = updaterSettings().retranslationFolder;
        // The 1 is the mode that expandVariable() sees for this folder; the other expansions here
        // pass 0.
        expandAndNormalizePath(1, retranslationFolderCache_, *this, EnvironmentUse::kConsult);
    }
    return retranslationFolderCache_;
}

STRING CallbackInterface::baseFolder() {
    return variableFolder("BaseFolder", baseFolderCache_);
}

// Callers append record.fileName directly to the result, so it has to stay a folder path with its
// closing slash.
STRING CallbackInterface::localFolderOf(const FileRecord& record, bool retranslation) {
    STRING folder = retranslation ? productFolder(true) + withoutRootSlash(record.relativeUrl)
                                  : record.localPath;
    // Both come from index files, which never choose a folder through the
    // environment.
    expandAndNormalizePath(0, folder, *this, EnvironmentUse::kIgnore);
    return folder;
}

// ---- built-in file descriptions ---------------------------------------------

FileRecord CallbackInterface::builtInFile(const char* name) {
    FileRecord record(name, "index", kFileTypeBase, false, 0);
    record.localPath = baseFolder();
    // "index" carries no closing slash, yet fetchFile() joins relativeUrl and fileName by plain
    // concatenation, so the paths are normalized before the record is handed out.
    normalizePath(record.relativeUrl);
    normalizePath(record.localPath);
    if (log_)
        log_->print("Using hardcoded updater configuration file 'product line 5': %s",
                    record.toString(false).c_str());
    return record;
}

FileRecord CallbackInterface::updaterConfigurationFile() {
    return builtInFile("updcfg.xml");
}

FileRecord CallbackInterface::sitesFile() {
    return builtInFile("sites.xml");
}

FileRecord CallbackInterface::primaryIndexFile() {
    FileRecord record("", "", kFileTypeIndex, true, 0);
    // Only the file name is taken from the description; the file is looked for in the product
    // folder, not in the description's own localPath. The call is virtual, so a product that
    // renames its configuration file is followed here.
    const STRING path = productFolder(false) + updaterConfigurationFile().fileName;
    if (!readPrimaryIndexFromConfiguration(record, path)) {
        if (log_)
            log_->print(
                "Failed to get primary index 'version 1' from updater configuration file, "
                "default value is used");
        // The reader may have filled part of the record before it gave up, so all three location
        // fields are set again.
        record.fileName = "master.xml";
        record.relativeUrl = "index";
        record.localPath = productFolder(false);
    }
    normalizePath(record.relativeUrl);
    normalizePath(record.localPath);
    if (log_)
        log_->print("Using hardcoded primary index 'version 1': %s",
                    record.toString(false).c_str());
    return record;
}

bool CallbackInterface::readPrimaryIndexFromConfiguration(FileRecord& record, const STRING& path) {
    std::vector<uint8_t> content;
    const UpdateResult read = LocalFile(path, log_).read(content);
    if (!isSuccess(read)) {
        if (log_)
            log_->print("Failed to read XML configuration file '%s', result '%s'", path.c_str(),
                        updateResultText(read).c_str());
        return false;
    }
    // An empty file is read without an error, so it needs its own test and trace.
    if (content.empty()) {
        if (log_)
            log_->print("XML configuration file '%s' is corrupted, file size is %d", path.c_str(),
                        0);
        return false;
    }
    // The signature is checked before anything is parsed, so no setting from an unsigned file
    // reaches the record.
    if (!checkSignature5Buffer(content)) {
        if (log_) log_->print("XML configuration file has wrong signature '%s'", path.c_str());
        return false;
    }
    // The parser gets pointers into content, which must therefore stay alive and unchanged until
    // parseElement() has returned.
    const char* begin = reinterpret_cast<const char*>(content.data());
    LAX::Xml xml(begin, begin + content.size());
    if (!UpdaterConfigurationReader(record, log_).parseElement(xml, 0)) return false;
    // A well-formed file with other settings only names no primary index:
    // the default one holds, as for a file that cannot be read.
    if (record.fileName.empty()) {
        if (log_)
            log_->print("XML configuration file '%s' describes no primary index", path.c_str());
        return false;
    }
    return true;
}

}  // namespace VRUPD
