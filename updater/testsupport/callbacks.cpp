#include "updtest/callbacks.h"

namespace updtest {

bool TestCallbacks::updateAborted() {
    ++polls_;
    return abortAfter_ && polls_ > *abortAfter_;
}

bool TestCallbacks::expandVariable(const STRING& name, STRING& value, int mode) {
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

bool TestCallbacks::saveRollbackInformation(VRUPD::FileListBuilder&, bool, const STRING&, bool) {
    ++saveRollbackCalls_;
    return true;
}

bool TestCallbacks::readRollbackFiles(VRUPD::FileRecordList& files) {
    if (!rollbackFiles_) return VRUPD::CallbackInterface::readRollbackFiles(files);
    files = *rollbackFiles_;
    return true;
}

bool TestCallbacks::removeRollbackInformation() {
    ++removeRollbackCalls_;
    return VRUPD::CallbackInterface::removeRollbackInformation();
}

}  // namespace updtest
