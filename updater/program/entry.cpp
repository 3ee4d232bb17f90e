/*
 * Reads the command line into the program state, finds this product in the install information and
 * runs the update, whose code becomes the return value. The handler for SIGTERM and SIGINT just
 * stores the signal; the program acts on it where it calls endIfTerminating. Long waits therefore
 * have to look at terminationRequested themselves. Options are read first, because the later steps
 * work from the state they fill.
 */
#include "program/entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "program/child_command.h"
#include "program/format_string.h"
#include "program/pid_file.h"
#include "program/run_update.h"
#include "program/texts.h"
#include "transport/path.h"

namespace renewix {

namespace {

// A signal handler may write this type while normal code reads it. It is not reset, so a request
// stays pending until endIfTerminating ends the process.
volatile sig_atomic_t terminationSignal = 0;

// Build date and time as "Apr 18 2007, 20:22:42".
constexpr const char* kBuildStamp = __DATE__ ", " __TIME__;

void printNotices() {
    std::printf("%s\n%s\n", text::kNotice1, text::kNotice2);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

OptionsOutcome readOptions(int argc, char** argv, ProgramState& state, Options& options) {
    optind = 0;  // a fresh scan (GNU: also its inner state)
    int option;
    // Options act in the order given: for -r and -s, or -e and -q, the last one wins, while -h and
    // -v stop the scan at once and leave the rest unread.
    while ((option = getopt(argc, argv, text::kOptionString)) != -1) {
        switch (option) {
            case 'h':
                return OptionsOutcome::kUsage;
            case 'v':
                return OptionsOutcome::kVersion;
            case 'r':
                options.runMode = kRunRollback;
                break;
            case 's':
                options.runMode = kRunSitesInfo;
                break;
            case 'k':
                state.skipPostCommand = true;
                break;
            case 'e':
                state.consoleLevel = kConsoleCritical;
                break;
            case 'q':
                state.consoleLevel = kConsoleSilent;
                break;
            case 'c':
                options.configGiven = true;
                options.configFile = optarg;
                break;
            case 'b':
                state.backupFolder = optarg;
                break;
            case 't':
                state.tempFolder = optarg;
                break;
            case 'd':
                state.pidFile = optarg;
                break;
            case 'g':
                state.serverUrl = optarg;
                break;
            case 'u':
            case 'x':
                state.retranslate = true;
                if (option == 'x') state.retranslateAll = true;
                options.retranslationSource = optarg;
                break;
            case 'l':
                state.logFile = optarg;
                state.logger.open(text::kLogIdentity, state.logFile, LOG_USER);
                break;
            default:
                return OptionsOutcome::kBadOption;
        }
    }
    return OptionsOutcome::kRun;
}

void usage(const char* program) {
    std::printf(text::kUsage, program);
    std::fflush(stdout);
    std::exit(0);
}

void printVersion() {
    std::printf(text::kVersionLine, text::kProductName, text::kVersion, text::kBuildNumber);
    std::printf("%s\n", kBuildStamp);
    printNotices();
    std::fflush(stdout);
    std::exit(0);
}

void printBanner() {
    ProgramState& state = programState();
    if (state.bannerShown) return;
    const std::string banner =
        formatString(text::kBannerLine, text::kProductName, text::kVersion, text::kBuildNumber);
    state.logger.write_level(true, QivLog::I, "%s", banner.c_str());
    if (state.consoleLevel == kConsoleAll) std::printf("%s\n", banner.c_str());
    printNotices();
    state.bannerShown = true;
}

// Results with no case of their own give 0: 4, 36, 40 and 52 do, while 30 falls in the range 27 to
// 34 and gives 10. Result 0 itself gives 1, as 35 does, so a result cannot be passed on unchanged
// as the exit code.
int exitCodeFromResult(int result) {
    if (result == 0 || result == 35) return 1;
    switch (result) {
        case 1:
        case 2:
        case 3:
        case 6:
        case 9:
        case 15:
        case 17:
        case 18:
        case 19:
        case 21:
        case 22:
        case 37:
        case 38:
        case 39:
            return 10;
        default:
            if ((result >= 27 && result <= 34) || (result >= 41 && result <= 51)) return 10;
            return 0;
    }
}

void onSignal(int signal) {
    // Storing the number is all that is done here, since logging or freeing memory is not allowed
    // inside a signal handler.
    if (signal == SIGTERM || signal == SIGINT) terminationSignal = signal;
}

void installSignalHandling() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes interrupted reads and writes, but poll and ppoll still return EINTR,
    // which lets the wait for a child notice the request.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : {SIGHUP, SIGALRM, SIGPIPE, SIGUSR2}) sigaction(signal, &ignore, nullptr);
}

bool terminationRequested() {
    return terminationSignal != 0;
}

void endIfTerminating() {
    if (!terminationRequested()) return;
    critical(text::kTerminating);
    removePidFile();
    killChild();
    updaterConfig().removeWorkFolder();
    // Unlike exit, _exit flushes no stdio buffers, hence this call. It also skips the exit
    // handlers, among them the one that the broker link registers.
    std::fflush(stdout);
    _exit(10);
}

int renewixMain(int argc, char** argv) {
    ProgramState& state = programState();
    state.logger.open(text::kLogIdentity, "", LOG_USER);

    Options options;
    switch (readOptions(argc, argv, state, options)) {
        // usage and printVersion end the process, so their cases do not run on into the next one.
        case OptionsOutcome::kUsage:
            usage(argv[0]);
        case OptionsOutcome::kVersion:
            printVersion();
        case OptionsOutcome::kBadOption:
            return 10;
        case OptionsOutcome::kRun:
            break;
    }

    if (state.retranslate) {
        state.retranslationFolder = options.retranslationSource;
        VRUPD::normalizePathString(state.retranslationFolder);
        if (!isDirectory(state.retranslationFolder)) {
            critical(text::kNotADirectory, state.retranslationFolder.c_str());
            return 75;
        }
    }

    // Installed before the install information is read, so a signal during the load is recorded
    // and does not end the process by default.
    installSignalHandling();

    const std::string applicationId = formatString("%d", text::kApplicationId);
    InstallInfo installInfo;
    const bool loaded = loadInstallInfo(installInfo, state.installInfoPath);
    // Looked at before the result of the load, so a request that came meanwhile is not reported as
    // missing install information.
    endIfTerminating();
    if (!loaded) {
        critical(text::kNoInstallInfo);
        return 10;
    }

    for (const ApplicationInfo& application : installInfo.applications) {
        state.currentApplication = application;
        if (application.ID != text::kApplicationId) continue;
        // Set after the assignment above, which would overwrite it; that is why readOptions keeps
        // the file in options.
        if (options.configGiven) state.currentApplication.DEFAULTCONFIG = options.configFile;
        const int code = runUpdate(applicationId, options.runMode);
        trace(text::kProcessReturnCode, code);
        // A request that came during the update wins over its code: the process then ends with 10.
        endIfTerminating();
        return code;
    }
    critical(text::kNotInstalled, applicationId.c_str());
    return 10;
}

}  // namespace renewix
