// The entry of the updater program `renewix`: the command line, the signal
// handling, the install-information entry of this product, the hand-over to
// the run driver and the exit status; with the usage and version texts and
// the mapping of update result codes to exit codes. One thread.
//
// SIGTERM and SIGINT only set a flag; the main flow acts on it (see
// endIfTerminating), so no effect of a signal ever runs halfway through
// another step.
#ifndef QIV_UPDATER_PROGRAM_ENTRY_H
#define QIV_UPDATER_PROGRAM_ENTRY_H

#include <string>

#include "program/program_state.h"

namespace renewix {

// What the command line asks for.
struct Options {
    int runMode = kRunUpdate;
    bool configGiven = false;
    std::string configFile;
    // The "-u" or "-x" folder as given.
    std::string retranslationSource;
};
enum class OptionsOutcome { kRun, kUsage, kVersion, kBadOption };

// Reads the options into `state` and `options` in command-line order; stops
// at "-h" or "-v" (whatever follows) and at a bad option (the option
// scanner has printed why). "-l" points the logger at its file at once.
// Words that are not options are ignored.
OptionsOutcome readOptions(int argc, char** argv, ProgramState& state, Options& options);

// The whole program: returns the process exit status (or ends the process
// itself for "-h", "-v" and a termination signal).
int renewixMain(int argc, char** argv);

// Prints the usage text with `program` for its "%s"; ends the process, 0.
[[noreturn]] void usage(const char* program);
// Prints the version line and the notices; ends the process, 0.
[[noreturn]] void printVersion();
// The banner, once per process: logged at level 3, printed at console level
// 1, then the notices.
void printBanner();

// The exit code of an update result code: 1 for success (0, 35), 10 for the
// failures, 0 for everything else (10, 11, 20, 36, codes above 51, ...).
int exitCodeFromResult(int result);

// Handler of SIGTERM and SIGINT: notes the request, nothing else.
void onSignal(int signal);
// SIGTERM and SIGINT to onSignal (system calls resumed after it), SIGHUP,
// SIGALRM, SIGPIPE and SIGUSR2 ignored.
void installSignalHandling();
// Whether SIGTERM or SIGINT came.
bool terminationRequested();
// When a termination was asked for: the critical message "Terminating
// updater", the pid file removed, the running child command sent SIGTERM,
// the work folder removed, and the end of the process with 10, without the
// exit-time clean-up (no stop event to the broker, no rollback information
// written). Returns otherwise.
void endIfTerminating();

}  // namespace renewix

#endif
