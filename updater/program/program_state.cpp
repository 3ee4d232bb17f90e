/*
 * Holds the one program state and configuration, and sends messages through a single function. The
 * public message functions differ only in the log level, broker level and console limit they pass
 * to message, which formats the text once for all destinations. The broker functions have empty
 * bodies, so calling them has no effect.
 */
#include "program/program_state.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "config/app_setup.h"
#include "program/format_string.h"
#include "program/texts.h"

namespace renewix {

namespace {

void printLine(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

// One message: logged, sent to the broker when `broker` is 0 or 1, printed
// when the console level is at most `printedUpTo`.
void message(int level, int broker, int printedUpTo, const char* format, va_list args) {
    ProgramState& state = programState();
    const std::string text = vformatString(format, args);
    // The finished text goes in as an argument of "%s", so a percent sign inside it is not taken
    // for a format again.
    state.logger.write_level(true, static_cast<uint32_t>(level), "%s", text.c_str());
    if (broker >= 0) reportMessage(broker, text);
    if (state.consoleLevel <= printedUpTo) printLine(text);
}

}  // namespace

ProgramState::ProgramState() : installInfoPath(QivConfig::appsetup_path()) {
    // Opened without a file name at first; runSteps opens it again when the configuration names a
    // report file and "-l" gave none.
    logger.open(text::kLogIdentity, "", LOG_USER);
}

ProgramState& programState() {
    // Built at the first call, so the state does not depend on the initialisation order of other
    // globals.
    static ProgramState state;
    return state;
}

UpdaterConfig& updaterConfig() {
    static UpdaterConfig config;
    return config;
}

void reportMessage(int, const std::string&) {}
void mwSendEvent(const char*) {}
void mwSendEventField(const char*, const std::string&, const char*) {}
void mwSendProgress(const char*, int, int, int) {}

void logLine(int level, int printedUpTo, const char* format, ...) {
    va_list args;
    va_start(args, format);
    message(level, -1, printedUpTo, format, args);
    va_end(args);
}

void critical(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message(kLogCritical, 0, kConsoleCritical, format, args);
    va_end(args);
}

void error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message(kLogError, 1, kConsoleAll, format, args);
    va_end(args);
}

void information(const char* format, ...) {
    va_list args;
    va_start(args, format);
    message(kLogInformation, -1, kConsoleAll, format, args);
    va_end(args);
}

void trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The limit 0 lies below each ConsoleLevel value, so message does not print the text.
    message(kLogTrace, -1, 0, format, args);
    va_end(args);
}

}  // namespace renewix
