// Child commands of the updater program: the post-update command, run
// through "/bin/sh" from a script file, and programs run directly with an
// argument vector (the bases test). Also the choice of the temporary folder
// and the check that a log file can be written.
//
// A child starts with default signal dispositions, an empty signal mask,
// "/dev/null" as its standard input (and output and error below console
// level 1), only descriptors 0 to 2, in a process group of its own. While
// the updater waits for it, a SIGTERM or SIGINT sent to the updater is
// passed on to the child's group, the child is reaped, its script removed,
// and the updater ends (endIfTerminating). One thread.
#ifndef QIV_UPDATER_PROGRAM_CHILD_COMMAND_H
#define QIV_UPDATER_PROGRAM_CHILD_COMMAND_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace renewix {

// How a child run ended.
struct ChildOutcome {
    enum Kind { kNotStarted, kExited, kSignalled, kTimedOut };
    Kind kind = kNotStarted;
    // The wait status (kExited, kSignalled, kTimedOut).
    int waitStatus = 0;
};

// Runs `argv` (argv[0] is the program's path; no search, no shell) and
// waits for it. With `timeLimitSeconds` above 0 the child's process group is
// killed (SIGKILL) once the limit has passed: kTimedOut. Ends the process
// through endIfTerminating when SIGTERM or SIGINT come during the wait,
// after the child's group got SIGTERM and the child was reaped (the
// `onTermination` action runs just before, for the caller's clean-up).
ChildOutcome runChild(const std::vector<std::string>& argv, int timeLimitSeconds,
                      void (*onTermination)() = nullptr);

// The pid of the running child, -1 when none runs.
pid_t childPid();
// Sends SIGTERM to the running child's process group, if any.
void killChild();

// Runs `command` through "/bin/sh" from a new script file in tempDir() and
// waits for it. 0 with the wait status in `status` when the command exited
// normally with any status but 127; -1 when no script or child could be
// made, the shell could not run the command (127) or a signal ended it
// ("Executing of command  %s was abnormal terminated" when announcing).
// With `announce`: the trace "Executing command %s", printed at console
// level 1. The script is removed on every way out.
int execCommand(const std::string& command, int* status, bool announce);

// The temporary folder: "TMP" when it names a folder the process may read
// and write, else "TEMP" under the same condition, else "/tmp". Chosen at
// the first call and kept.
std::string tempDir();

// Creates a new file "qd<pid in hex><random>.tmp" in tempDir() (O_EXCL,
// close-on-exec, mode 0600) and returns its descriptor with its path in
// `path`; -1 with `path` empty when tempDir() cannot be read and written or
// the file cannot be made.
int makeTempFile(std::string& path);

// Warns ("Can't open log file: %s", log level 2, printed at console level 1)
// when `path` can neither be opened for writing nor created; a file created
// by the check is removed again.
void checkLogFile(const std::string& path);

}  // namespace renewix

#endif
