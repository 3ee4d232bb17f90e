// The updater's pid file: it keeps a second updater from running at the
// same time. The file holds the process id in decimal and a newline; the
// holder keeps it open with a POSIX write lock on the whole file for as long
// as the engine runs. The path is the configuration's PidFile (after "-d");
// an empty path means no pid file. The lock is advisory and dropped by the
// system when the holder ends, so a file left behind by a dead updater is
// simply taken over.
//
// The file is opened without following a link, close-on-exec, mode 0644;
// after locking, the path must still name the locked file (else the file is
// opened again), and it is removed while still locked, so two updaters never
// both believe they hold it. One thread.
#ifndef QIV_UPDATER_PROGRAM_PID_FILE_H
#define QIV_UPDATER_PROGRAM_PID_FILE_H

namespace renewix {

// The write lock on the whole file, without waiting; true when granted.
bool setPidFileLock(int fd);
// Releases it; true when the call worked.
bool releasePidFileLock(int fd);
// True when another process holds a conflicting lock on the file.
bool pidFileLockedByOther(int fd);

// True when no other updater holds the pid file (or no pid file is used);
// false after the critical message "Could not open pid file %s: %s" or
// "Other renewix instance is running.". Leaves no file it made itself.
bool checkPidFile();
// Takes the pid file for this process and writes the pid into it; true on
// success or without a pid file. False after a critical message.
bool writePidFile();
// Gives the pid file up and removes it; true when there was nothing to do
// or it was removed.
bool removePidFile();

}  // namespace renewix

#endif
