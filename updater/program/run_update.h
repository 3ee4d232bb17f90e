// The run driver of the updater program: one update, rollback or sites
// information run for the application the entry chose. One thread.
#ifndef QIV_UPDATER_PROGRAM_RUN_UPDATE_H
#define QIV_UPDATER_PROGRAM_RUN_UPDATE_H

#include <sys/types.h>

#include <string>

namespace renewix {

// Runs `runMode` (RunMode) for the application `applicationId` (its decimal
// id) and returns the process exit code: the configuration named by the
// current application, the group and user switch, the log, the work folder,
// the broker link, the command-line overrides, the instance check, then the
// engine's update or rollback (or the sites information) and the post
// command. Failures before the engine runs end with 75 (11 for the instance
// check, 10 for an exception), each after its critical message.
int runUpdate(const std::string& applicationId, int runMode);

// Switches to the configured group and user (each only when not 0): the
// user's supplementary groups (initgroups, when root), then setgid, then
// setuid, each read back. False after the critical message "Cannot change
// group to %d: %s" or "Cannot change user to %d: %s"; a switch that took
// only in part also answers false.
bool switchUserAndGroup(uid_t user, gid_t group);

}  // namespace renewix

#endif
