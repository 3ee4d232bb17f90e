/*
 * Answers the engine's questions from values a test has set beforehand and records many of the
 * calls for the test to read afterwards. The rollback operations have two modes. Until
 * keepRollbackInformation has run, a save is just counted and a read uses the preset list or the
 * base class; after that, saving, reading and removing work on one RollbackInformation over an ini
 * file.
 */
#include "updtest/callbacks.h"

#include "engine/file_list_builder.h"

namespace updtest {

bool TestCallbacks::updateAborted() {
    ++polls_;
    // The poll is counted before the comparison: with a limit of 2, polls 1 and 2 answer false and
    // poll 3 true. An unset limit never aborts.
    return abortAfter_ && polls_ > *abortAfter_;
}

bool TestCallbacks::expandVariable(const STRING& name, STRING& value, int mode) {
    // Recorded before the lookup, so unanswered questions are seen too; on a miss `value` stays
    // untouched.
    variableQuestions_.emplace_back(name.toString(), mode);
    auto found = variables_.find(name.toString());
    if (found == variables_.end()) return false;
    value = found->second;
    return true;
}

bool TestCallbacks::isOptionalFile(const VRUPD::FileRecord& record, bool) {
    optionalQuestions_.push_back(record.fileName.toString());
    return optionalFiles_.count(record.fileName.toString()) > 0;
}

VRUPD::FileRecordList TestCallbacks::substitutedIndexFiles(bool) {
    return substituted_;
}

bool TestCallbacks::requestProxyCredentials(STRING& userName, STRING& password) {
    if (!proxyCredentials_) return false;
    userName = proxyCredentials_->first;
    password = proxyCredentials_->second;
    return true;
}

void TestCallbacks::proxyCredentialsAccepted(const STRING& userName, const STRING& password) {
    accepted_.emplace_back(userName.toString(), password.toString());
}

bool TestCallbacks::checkDownloadedFiles(VRUPD::FileListBuilder&, bool) {
    ++checkCalls_;
    return checkAnswer_;
}

bool TestCallbacks::saveRollbackInformation(VRUPD::FileListBuilder& files,
                                            bool localFilesConsistent, const STRING& rollbackFolder,
                                            bool retranslation) {
    if (!rollbackInformation_) {
        ++saveRollbackCalls_;
        return true;
    }
    // No count here, because saveRollbackFiles counts the call itself.
    return saveRollbackFiles(files.files, localFilesConsistent, rollbackFolder, retranslation);
}

void TestCallbacks::keepRollbackInformation(const std::string& path) {
    // The old object was constructed on *rollbackFile_, so it goes before the next assignment
    // destroys that file.
    rollbackInformation_.reset();
    rollbackFile_ = std::make_unique<VRUPD::IniFile>(
        path, log(), VRUPD::IniFile::kCreateSections | VRUPD::IniFile::kCreateKeys);
    rollbackInformation_ = std::make_unique<VRUPD::RollbackInformation>(*rollbackFile_, log());
}

bool TestCallbacks::saveRollbackFiles(const VRUPD::FileRecordList& files, bool localFilesConsistent,
                                      const STRING& rollbackFolder, bool retranslation) {
    ++saveRollbackCalls_;
    if (retranslation || !rollbackInformation_) return false;
    if (!localFilesConsistent) {
        rollbackInformation_->remove();
        return true;
    }
    return rollbackInformation_->save(files, rollbackFolder, STRING());
}

bool TestCallbacks::readRollbackFiles(VRUPD::FileRecordList& files) {
    // Kept information wins over a list given to setRollbackFiles.
    if (rollbackInformation_) return rollbackInformation_->readRollbackFiles(files);
    if (!rollbackFiles_) return VRUPD::CallbackInterface::readRollbackFiles(files);
    files = *rollbackFiles_;
    return true;
}

bool TestCallbacks::removeRollbackInformation() {
    ++removeRollbackCalls_;
    if (!rollbackInformation_) return VRUPD::CallbackInterface::removeRollbackInformation();
    rollbackInformation_->remove();
    return true;
}

}  // namespace updtest
