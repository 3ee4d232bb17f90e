// UnixCallbacks: the updater program's answers to the update engine. It
// builds the run's settings from the configuration and the command line,
// runs the bases test program over newly downloaded bases before the engine
// installs them (and so may stop the update), tells the engine to stop once
// the bases were rejected or SIGTERM or SIGINT came, and reports the
// download progress to the broker. The run driver makes one per run, after
// its Unix_Log and before the journal and the engine, and calls
// buildSettings once before the engine runs. One thread.
#ifndef QIV_UPDATER_PROGRAM_UNIX_CALLBACKS_H
#define QIV_UPDATER_PROGRAM_UNIX_CALLBACKS_H

#include <string>
#include <vector>

#include "engine/callback_interface.h"
#include "engine/rollback_information.h"
#include "engine/updater_settings.h"
#include "program/unix_log.h"
#include "support/ini_file.h"

namespace renewix {

class UnixCallbacks : public VRUPD::CallbackInterface {
public:
    // `log` is borrowed and outlives the object. Makes the backup folder
    // (BackUpPath) when missing and reads its "rollback.conf".
    explicit UnixCallbacks(Unix_Log* log);

    VRUPD::UpdaterSettings& updaterSettings() override { return settings; }
    // Empties "rollback.conf"; true.
    bool removeRollbackInformation() override;
    bool readRollbackFiles(VRUPD::FileRecordList& files) override;
    // Refused (false) in retranslation mode; with local files that were
    // not consistent before the update the old information is removed
    // (true); else the changed files of the list are recorded.
    bool saveRollbackInformation(VRUPD::FileListBuilder& files, bool localFilesConsistent,
                                 const STRING& rollbackFolder, bool retranslation) override;
    void updateProgress(int percent) override;
    // True once the bases were rejected or could not be tested, and once
    // SIGTERM or SIGINT came.
    bool updateAborted() override;
    // The bases test (see the class comment); false stops the update.
    bool checkDownloadedFiles(VRUPD::FileListBuilder& files, bool retranslation) override;
    // BackUpPath, normalised, for update and retranslation runs alike.
    STRING rollbackFolder(bool retranslation) override;

    // Fills `settings` from updaterConfig() and programState(). Always true.
    bool buildSettings();

    // The argument vector of the bases test: the program, the folder of the
    // new bases, the bases folder (tests).
    static std::vector<std::string> basesTestCommand(const std::string& newBases);
    // The bases test's time limit in seconds: 600, or a positive number in
    // QIV_RENEWIX_BASETEST_SECONDS.
    static int basesTestLimit();

    VRUPD::UpdaterSettings settings;
    VRUPD::IniFile rollbackFile;
    VRUPD::RollbackInformation rollbackInformation;
    bool newBasesRejected = false;

private:
    // Runs the bases test over `newBases`; true when they are accepted.
    bool testNewBases(const std::string& newBases);
};

}  // namespace renewix

#endif
