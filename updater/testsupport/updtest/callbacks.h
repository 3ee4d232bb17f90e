// A double of the update engine's callbacks for the updater's tests: each
// test sets the answers it needs (settings, path variables the product knows,
// optional files, substituted indexes, proxy credentials, cancellation after
// a number of polls) and reads back what the engine reported (progress,
// received bytes, accepted credentials, rollback and check calls). Every
// operation a test does not set keeps the base class's default. Not the
// program's callbacks; one thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/callback_interface.h"
#include "engine/rollback_information.h"
#include "support/ini_file.h"

namespace updtest {

class TestCallbacks : public VRUPD::CallbackInterface {
public:
    // `log` (borrowed, may be null) serves the base's traces and the
    // settings' source list; the settings start as the program makes them.
    explicit TestCallbacks(VRUPD::Log* log = nullptr)
        : VRUPD::CallbackInterface(log), settings_(log, 0, 0, STRING()) {}

    // ---- answers ----
    VRUPD::UpdaterSettings& settings() { return settings_; }
    // expandVariable answers `value` for the bare `name`.
    void setVariable(const std::string& name, const std::string& value) {
        variables_[name] = value;
    }
    // isOptionalFile answers true for records of this file name.
    void addOptionalFile(const std::string& name) { optionalFiles_.insert(name); }
    void setSubstitutedIndexes(const VRUPD::FileRecordList& list) { substituted_ = list; }
    // requestProxyCredentials supplies these (unset: answers false).
    void setProxyCredentials(const std::string& user, const std::string& password) {
        proxyCredentials_ = std::make_pair(user, password);
    }
    // updateAborted answers false to the first `polls` questions, then true.
    void abortAfterPolls(int polls) { abortAfter_ = polls; }
    void setCheckDownloadedFilesAnswer(bool answer) { checkAnswer_ = answer; }
    void setRollbackFiles(const VRUPD::FileRecordList& list) { rollbackFiles_ = list; }
    // From now on the rollback slots keep a RollbackInformation over the ini
    // file at `path` (opened with the creation flags), as the program does.
    void keepRollbackInformation(const std::string& path);
    VRUPD::RollbackInformation* rollbackInformation() { return rollbackInformation_.get(); }
    // The program's rule for saving the rollback information of an
    // operation's `files`: refused in retranslation mode; with local files
    // that were not consistent the information is removed instead (true).
    // saveRollbackInformation follows it once the information is kept.
    bool saveRollbackFiles(const VRUPD::FileRecordList& files, bool localFilesConsistent,
                           const STRING& rollbackFolder, bool retranslation);

    // ---- what was reported ----
    // Every percentage given to updateProgress, in order.
    const std::vector<int>& progress() const { return progress_; }
    int polls() const { return polls_; }
    // (name, mode) of every expandVariable question.
    const std::vector<std::pair<std::string, int>>& variableQuestions() const {
        return variableQuestions_;
    }
    // Names of the records asked about with isOptionalFile.
    const std::vector<std::string>& optionalQuestions() const { return optionalQuestions_; }
    const std::vector<std::pair<std::string, std::string>>& acceptedCredentials() const {
        return accepted_;
    }
    int checkCalls() const { return checkCalls_; }
    int saveRollbackCalls() const { return saveRollbackCalls_; }
    int removeRollbackCalls() const { return removeRollbackCalls_; }
    std::vector<VRUPD::UpdatePeriod> updatePeriods() const { return periods_; }

    // ---- overrides ----
    VRUPD::UpdaterSettings& updaterSettings() override { return settings_; }
    void updateProgress(int percent) override { progress_.push_back(percent); }
    bool updateAborted() override;
    bool expandVariable(const STRING& name, STRING& value, int mode) override;
    bool isOptionalFile(const VRUPD::FileRecord& record, bool retranslation) override;
    VRUPD::FileRecordList substitutedIndexFiles(bool retranslation) override;
    bool requestProxyCredentials(STRING& userName, STRING& password) override;
    void proxyCredentialsAccepted(const STRING& userName, const STRING& password) override;
    bool checkDownloadedFiles(VRUPD::FileListBuilder& files, bool retranslation) override;
    bool saveRollbackInformation(VRUPD::FileListBuilder& files, bool localFilesConsistent,
                                 const STRING& rollbackFolder, bool retranslation) override;
    bool readRollbackFiles(VRUPD::FileRecordList& files) override;
    bool removeRollbackInformation() override;
    void setUpdatePeriods(const VRUPD::UpdatePeriod& periods) override {
        periods_.push_back(periods);
    }

private:
    VRUPD::UpdaterSettings settings_;
    std::map<std::string, std::string> variables_;
    std::set<std::string> optionalFiles_;
    VRUPD::FileRecordList substituted_;
    std::optional<std::pair<std::string, std::string>> proxyCredentials_;
    std::optional<int> abortAfter_;
    bool checkAnswer_ = true;
    std::optional<VRUPD::FileRecordList> rollbackFiles_;
    std::unique_ptr<VRUPD::IniFile> rollbackFile_;
    std::unique_ptr<VRUPD::RollbackInformation> rollbackInformation_;

    std::vector<int> progress_;
    int polls_ = 0;
    std::vector<std::pair<std::string, int>> variableQuestions_;
    std::vector<std::string> optionalQuestions_;
    std::vector<std::pair<std::string, std::string>> accepted_;
    int checkCalls_ = 0;
    int saveRollbackCalls_ = 0;
    int removeRollbackCalls_ = 0;
    std::vector<VRUPD::UpdatePeriod> periods_;
};

}  // namespace updtest
