// The temporary work folder of an update run: a folder of its own under the
// "-t" folder or tempDir(), where the engine downloads and unpacks files; it
// goes with everything in it when the process ends (UpdaterConfig's
// destructor, or endIfTerminating). The folder operations themselves are
// members of UpdaterConfig (createWorkFolder, removeWorkFolder). One thread.
#ifndef QIV_UPDATER_PROGRAM_WORK_FOLDER_H
#define QIV_UPDATER_PROGRAM_WORK_FOLDER_H

#include <ctime>
#include <string>

namespace renewix {

// A new folder name: seven characters of the name alphabet for the year
// (modulo 60), month, day, hour, minute, second and the pid (modulo 60),
// then a counter of the calls in the same second ("%.3d") and the pid
// ("%.5d"). A second of 60 (a leap second) ends the characters after the
// minute's.
std::string makeUniqueName();
// The same for a given time and pid (tests).
std::string makeUniqueName(std::time_t now, long pid);

// Removes everything inside `folder` (the folder stays), depth first,
// acting through descriptors: a link is removed, never followed. An entry
// whose status cannot be read stops the clean-up of its folder with
// "Error. Can't get stat for file %s, errno: %d" on standard output.
void clearFolder(const std::string& folder);

}  // namespace renewix

#endif
