// The program-wide state of the updater program `renewix`: the command-line
// values, the console level, the install-information entry being worked
// on, the program logger and the one configuration record; and the
// program's message conventions over them. One instance of each for the
// process, made on first use and kept to normal exit. One thread; the
// signal handler touches none of it.
#ifndef QIV_UPDATER_PROGRAM_PROGRAM_STATE_H
#define QIV_UPDATER_PROGRAM_PROGRAM_STATE_H

#include <string>

#include "log/qivlog.h"
#include "program/install_info.h"
#include "program/updater_config.h"

namespace renewix {

// What goes to standard output: 1 everything (the default), 2 critical
// messages only ("-e"), 3 nothing ("-q", or KeepSilent).
enum ConsoleLevel { kConsoleAll = 1, kConsoleCritical = 2, kConsoleSilent = 3 };

// Levels of the program log the updater writes at.
enum LogLevel {
    kLogCritical = 0,
    kLogError = 1,
    kLogWarning = 2,
    kLogInformation = 3,
    kLogNotice = 4,
    kLogTrace = 9
};

// Run modes handed to runUpdate.
enum RunMode { kRunUpdate = 1, kRunRollback = 2, kRunSitesInfo = 4 };

struct ProgramState {
    ProgramState();
    ProgramState(const ProgramState&) = delete;
    ProgramState& operator=(const ProgramState&) = delete;

    int consoleLevel = kConsoleAll;
    bool skipPostCommand = false;
    // "-l": overrides the configured report file.
    std::string logFile;
    std::string backupFolder;
    std::string tempFolder;
    std::string serverUrl;
    std::string pidFile;
    bool retranslate = false;
    bool retranslateAll = false;
    // Normalised, always ending in "/".
    std::string retranslationFolder;
    // The install information: QIV_APPSETUP_PATH when set and not empty,
    // else the compiled-in default.
    std::string installInfoPath;
    ApplicationInfo currentApplication;
    bool bannerShown = false;
    // Identity "Renewix", no destination until "-l" or the configuration
    // gives one.
    QivLog logger;
};

ProgramState& programState();
UpdaterConfig& updaterConfig();

// The message conventions (printf-style; every log line carries the date
// and time):
// critical: log level 0, the broker's "renewix_critical", printed at console
// levels 1 and 2;
void critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
// error: log level 1, the broker's "renewix_error", printed at level 1;
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// information: log level 3, printed at level 1;
void information(const char* format, ...) __attribute__((format(printf, 1, 2)));
// trace: log level 9, never printed.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line logged at `level` and printed when the console level is at most
// `printedUpTo` (0: never); not sent to the broker.
void logLine(int level, int printedUpTo, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends a critical (0) or error (1) message to the broker. The broker link
// does not exist yet: like a link that is not connected, it drops the
// message.
void reportMessage(int level, const std::string& text);
// The events of the run to the broker; dropped like reportMessage until the
// link exists: one whose value is the time, one with a struct of a text
// member and the time, and the progress.
void mwSendEvent(const char* name);
void mwSendEventField(const char* name, const std::string& value, const char* member);
void mwSendProgress(const char* name, int percent, int fullSize, int loadSize);

}  // namespace renewix

#endif
