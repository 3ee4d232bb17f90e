/*
 * Formats the engine's trace lines and events and spreads them over the log, the console and the
 * broker. Unix_Log does the formatting and hands finished lines to the logger. Unix_Journal picks
 * a level for an event or a final result, builds one line of text, and sends it on by that level;
 * a lower number is more severe. The console additionally depends on the program's consoleLevel,
 * read anew for each line.
 */
#include "program/unix_log.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "engine/update_result.h"
#include "program/format_string.h"
#include "program/program_state.h"
#include "program/texts.h"

namespace renewix {

namespace {

// The line as the logger gets it: at most QivLog::kMaxMessage characters.
std::string cutLine(const char* format, va_list args) {
    // The extra byte holds the terminating zero. vsnprintf returns the full length even when it
    // cuts, so a large n still leaves a valid, shortened line; a negative n is a formatting error
    // and gives an empty one.
    char buffer[QivLog::kMaxMessage + 1];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    return n < 0 ? std::string() : std::string(buffer);
}

// Whether the console shows a line of log level `level`.
bool shown(int level) {
    // Critical lines appear under both console settings, other levels under kConsoleAll alone; any
    // other setting keeps the console silent.
    const int console = programState().consoleLevel;
    return console == kConsoleAll || (console == kConsoleCritical && level == kLogCritical);
}

}  // namespace

void Unix_Log::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintAtLevel(kLogTrace, format, args);
    va_end(args);
}

void Unix_Log::printAtLevel(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintAtLevel(level, format, args);
    va_end(args);
}

void Unix_Log::vprintAtLevel(int level, const char* format, va_list args) {
    // Formatting and logging may change errno; restoring it lets a caller trace a failed system
    // call and still examine its cause.
    const int saved = errno;
    const std::string line = cutLine(format, args);
    // The line is already formatted and goes through "%s", so a percent sign in a file name or URL
    // is not taken as a conversion.
    logger_.write_level(true, static_cast<uint32_t>(level), "%s", line.c_str());
    errno = saved;
}

// -1 drops an event entirely. The finished events are among these because final outcomes go
// through the publish...Result methods.
int Unix_Journal::messageLevel(int code) {
    switch (code) {
        case VRUPD::UPD_EVENT_FILE_DOWNLOADED:
        case VRUPD::UPD_EVENT_UPDATE_FINISHED:
        case VRUPD::UPD_EVENT_RETRANSLATION_FINISHED:
        case VRUPD::UPD_EVENT_ROLLBACK_FINISHED:
            return -1;
        case VRUPD::UPD_EVENT_DOWNLOAD_STARTED:
        case VRUPD::UPD_EVENT_FILE_INSTALLED:
        case VRUPD::UPD_EVENT_FILE_UPDATED:
        case VRUPD::UPD_EVENT_FILE_ROLLED_BACK:
            return kLogNotice;
        case 17:
        case 22:
        case 28:
        case 29:
        case 30:
        case 32:
        case 33:
        case 34:
        case 38:
            return kLogError;
        default:
            // Codes without a case of their own are errors from 41 to 51, both ends included, and
            // information otherwise.
            return code >= 41 && code <= 51 ? kLogError : kLogInformation;
    }
}

void Unix_Journal::publishMessage(const int& code, const STRING& first, const STRING& second) {
    const int level = messageLevel(code);
    // Leaves before the switch, so a dropped code produces no broker event either.
    if (level < 0) return;
    std::string line;
    switch (code) {
        case VRUPD::UPD_EVENT_SOURCE_SELECTED:
            mwSendEventField(text::kEventSource, first.toString(), text::kMemberUrl);
            line = VRUPD::updateResultText(code).toString();
            break;
        case VRUPD::UPD_EVENT_DOWNLOAD_STARTED:
            mwSendEventField(text::kEventFileStart, first.toString(), text::kMemberFileName);
            line = text::kDownloadingFile;
            break;
        case VRUPD::UPD_EVENT_UPDATE_STARTED:
        case VRUPD::UPD_EVENT_RETRANSLATION_STARTED:
        case VRUPD::UPD_EVENT_ROLLBACK_STARTED:
        case VRUPD::UPD_EVENT_REPLACING_FILES:
            line = std::string(text::kStagePrefix) + VRUPD::updateResultText(code).toString();
            break;
        default:
            line = VRUPD::updateResultText(code).toString();
            break;
    }
    // With text T, a first argument "a" gives T 'a', and "a" with "b" gives T 'a' 'b'. A second
    // argument without a first is not shown.
    if (!first.empty() && second.empty())
        line = formatString("%s '%s'", line.c_str(), first.c_str());
    else if (!first.empty())
        line = formatString("%s '%s' '%s'", line.c_str(), first.c_str(), second.c_str());
    if (log_) log_->printAtLevel(level, "%s", line.c_str());
    // The log and the broker get the line cut to kMaxMessage characters, the console gets it
    // whole.
    if (level <= kLogError) reportMessage(level, line.substr(0, QivLog::kMaxMessage));
    if (shown(level)) std::printf("%s\n", line.c_str());
}

// The formats succeeded and failed receive the application's name. With textCodes, "up to date"
// and "local bases newer" are ordinary endings: they get their own text at information level and
// no broker message.
void Unix_Journal::publishResult(int code, bool success, bool textCodes, const char* succeeded,
                                 const char* failed) {
    const std::string name = programState().currentApplication.NAME;
    std::string line;
    int level = kLogInformation;
    if (success) {
        line = formatString(succeeded, name.c_str());
    } else if (textCodes &&
               (code == VRUPD::UPD_ALL_UP_TO_DATE || code == VRUPD::UPD_LOCAL_BASES_NEWER)) {
        line = VRUPD::updateResultText(code).toString();
    } else {
        line = formatString(failed, name.c_str());
        level = kLogCritical;
    }
    if (log_) log_->printAtLevel(level, "%s", line.c_str());
    if (level == kLogCritical) reportMessage(level, line.substr(0, QivLog::kMaxMessage));
    if (shown(level)) std::printf("%s\n", line.c_str());
}

void Unix_Journal::publishUpdateResult(const int& code) {
    publishResult(code, code == VRUPD::UPD_SUCCESS, true, text::kUpdateSucceeded,
                  text::kUpdateFailed);
}

void Unix_Journal::publishRetranslationResult(const int& code) {
    // Two codes count as success here, unlike for an update or rollback.
    publishResult(code, code == VRUPD::UPD_SUCCESS || code == VRUPD::UPD_RETRANSLATION_ONLY_SUCCESS,
                  true, text::kRetranslationSucceeded, text::kRetranslationFailed);
}

void Unix_Journal::publishRollbackResult(const int& code) {
    // textCodes is off, so for a rollback any code but UPD_SUCCESS is a critical failure, "up to
    // date" included.
    publishResult(code, code == VRUPD::UPD_SUCCESS, false, text::kRollbackSucceeded,
                  text::kRollbackFailed);
}

}  // namespace renewix
