// VRUPD::CallbackInterface: how the update engine asks the product for its
// settings and for decisions, and reports its progress. The product derives
// its callbacks from this class and overrides what it provides; every other
// operation keeps the default below (most answer "no" or trace that the
// feature is not provided). The base class also computes the progress
// percentage from stages and received bytes, the folder layout of the
// engine's working folders, and the built-in descriptions of the primary
// index, the updater configuration file and the sites file.
//
// One object serves one run: progress and folder caches are never reset.
// The engine borrows it and calls it on its one thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "engine/file_record.h"
#include "engine/journal_interface.h"
#include "engine/log.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"

namespace VRUPD {

class FileListBuilder;

// Progress stages.
enum ProgressStage : int {
    kStageBuildingList = 0,
    kStageSourceStarted = 1,
    kStageDownloading = 2,
    kStageReplacing = 3,
};

class CallbackInterface {
public:
    // `log` is borrowed and may be null; the defaults trace through it.
    explicit CallbackInterface(Log* log) : log_(log) {}
    virtual ~CallbackInterface();
    CallbackInterface(const CallbackInterface&) = delete;
    CallbackInterface& operator=(const CallbackInterface&) = delete;

    // The run's settings.
    virtual UpdaterSettings& updaterSettings() = 0;
    // The files a rollback put back (retranslation is always false).
    virtual void filesReplaced(const FileRecordList& files, bool retranslation);
    // Called after a rollback; the engine ignores the answer. Default false.
    virtual bool removeRollbackInformation();
    // Fills `files` with the records the last update saved; the engine looks
    // only at the list. Default false, list untouched.
    virtual bool readRollbackFiles(FileRecordList& files);
    // Stores one "UpdateSettings" variable of an index. Default: traces that
    // this is not provided and answers false.
    virtual bool writeUpdateSettingsVariable(const UpdateSettingsVariable& variable,
                                             bool retranslation);
    // The periods of a downloaded updater configuration file.
    virtual void setUpdatePeriods(const UpdatePeriod& periods);
    // The built-in descriptions (see primaryIndexFile below).
    virtual FileRecord primaryIndexFile();
    virtual FileRecord updaterConfigurationFile();
    virtual FileRecord sitesFile();
    // A new percentage, 1 to 100.
    virtual void updateProgress(int percent);
    // True asks the engine to stop (result 19). Default false.
    virtual bool updateAborted();
    // True lets the engine drop a file missing on the source. Default false.
    virtual bool isOptionalFile(const FileRecord& record, bool retranslation);
    // Records offered in place of a missing local primary index. Default
    // none.
    virtual FileRecordList substitutedIndexFiles(bool retranslation);
    // Fills the proxy user name and password; true when supplied. Default
    // false.
    virtual bool requestProxyCredentials(STRING& userName, STRING& password);
    // Supplied credentials worked (the file ended with neither 32 nor 19).
    virtual void proxyCredentialsAccepted(const STRING& userName, const STRING& password);
    // False stops the operation with 39. Default true.
    virtual bool checkDownloadedFiles(FileListBuilder& files, bool retranslation);
    // Default true.
    virtual bool saveRollbackInformation(FileListBuilder& files, bool localFilesConsistent,
                                         const STRING& rollbackFolder, bool retranslation);
    // The value of a path variable (bare name); `mode` is 1 while the
    // retranslation folder is expanded. Default false (unknown).
    virtual bool expandVariable(const STRING& name, STRING& value, int mode);
    virtual void removeFileOnReboot(const STRING& path);
    // True when the product will put `source` in place of `target` at the
    // next reboot. Default: traced as not provided, false.
    virtual bool replaceFileOnReboot(const STRING& source, const STRING& target);
    virtual void switchToSystemContext();
    virtual void switchToUserContext();
    // Folder of the rollback copies: root + "update/rollback/" or
    // "retranslation/rollback/".
    virtual STRING rollbackFolder(bool retranslation);

    // Progress. Stage changes report the current percent first; stage 0
    // publishes event 118 and stage 3 event 119 through `journal`.
    void setProgressStage(int stage, JournalInterface& journal);
    // One step of a stage without a byte measure: stage 0 grants a point
    // every 200 steps, stages 1 and 3 one per step, each within its budget.
    void progressStep();
    // Bytes received in the download stage; reports at most 99.
    void bytesTransferred(uint32_t count);
    void setExpectedBytes(uint32_t count) { expectedBytes_ = count; }
    uint32_t expectedBytes() const { return expectedBytes_; }
    uint32_t receivedBytes() const { return receivedBytes_; }
    uint32_t percent() const { return percent_; }
    int progressStage() const { return progressStage_; }
    time_t startTime() const { return startTime_; }

    // Folders, all ending with "/". The settings' folders may name
    // environment variables; paths that come from index records do not
    // reach the environment.
    // The product folder, or with `retranslation` the retranslation folder.
    STRING productFolder(bool retranslation);
    STRING baseFolder();
    // The settings' temporary folder: root of the working folders.
    STRING updateRootFolder();
    // root + "temporaryFolder/": downloads land here.
    STRING temporaryFolder();
    // The temporary folder and the record's server folder.
    STRING temporaryFileLocation(const FileRecord& record);
    STRING rollbackTemporaryFolder(bool retranslation);
    // With `retranslation` the retranslation folder and the record's server
    // folder; without it the record's local path.
    STRING localFolderOf(const FileRecord& record, bool retranslation);

    // Reads the primary index description of the signed updater
    // configuration file at `path` into `record`; false (traced) when the
    // file cannot be read, is empty, fails its signature 5 or is refused by
    // the reader.
    bool readPrimaryIndexFromConfiguration(FileRecord& record, const STRING& path);

    // The trace sink the callbacks were given (may be null).
    Log* log() const { return log_; }

private:
    // `cache` expanded from `name`'s value, or "%name%" when the product
    // does not know it; computed once.
    STRING variableFolder(const char* name, STRING& cache);
    // A built-in description in the base folder.
    FileRecord builtInFile(const char* name);

    Log* log_;
    uint32_t expectedBytes_ = 0;
    uint32_t receivedBytes_ = 0;
    int progressStage_ = kStageBuildingList;
    uint32_t stepCount_ = 0;
    uint32_t listBudget_ = 7;
    uint32_t sourceBudget_ = 20;
    uint32_t replaceBudget_ = 10;
    uint32_t percent_ = 1;
    uint32_t stepPoints_ = 0;
    time_t startTime_ = 0;
    STRING productFolderCache_;
    STRING baseFolderCache_;
    STRING retranslationFolderCache_;
    STRING updateRootCache_;
};

}  // namespace VRUPD
