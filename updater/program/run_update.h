// The run driver of the updater program: one update, rollback or sites
// information run for the application the entry chose. One thread.
#ifndef QIV_UPDATER_PROGRAM_RUN_UPDATE_H
#define QIV_UPDATER_PROGRAM_RUN_UPDATE_H

#include <string>

namespace renewix {

// Runs `runMode` (RunMode) for the application `applicationId` (its decimal
// id) and returns the process exit code. The configuration named by the
// current application is loaded first (75 with the critical message "Could
// not load configuration file <path>: <why>" when it cannot be), then the
// log takes the configured level and formats and gets the configuration's
// warnings. The update engine's run is not wired in yet, so a loaded
// configuration ends with 10.
int runUpdate(const std::string& applicationId, int runMode);

}  // namespace renewix

#endif
