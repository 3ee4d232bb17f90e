// The update engine's trace sink and journal in the updater program.
// Unix_Log writes the engine's trace lines to the program logger (level 9,
// or a level of the journal's choosing), each cut to 1022 characters.
// Unix_Journal turns the engine's journal events and the final results of
// an update, retranslation or rollback into log lines, console lines and
// broker events. The run driver makes one of each per run, borrowed by the
// engine. One thread.
#ifndef QIV_UPDATER_PROGRAM_UNIX_LOG_H
#define QIV_UPDATER_PROGRAM_UNIX_LOG_H

#include <cstdarg>

#include "engine/journal_interface.h"
#include "engine/log.h"
#include "log/qivlog.h"

namespace renewix {

class Unix_Log : public VRUPD::Log {
public:
    // `logger` is borrowed.
    explicit Unix_Log(QivLog& logger) : logger_(logger) {}

    // The formatted line at level 9. Keeps errno.
    void print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // The formatted line at `level`. Keeps errno.
    void printAtLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void vprintAtLevel(int level, const char* format, va_list args);

private:
    QivLog& logger_;
};

class Unix_Journal : public VRUPD::JournalInterface {
public:
    // `log` is borrowed and may be null (no log lines then).
    explicit Unix_Journal(Unix_Log* log) : log_(log) {}

    void publishMessage(const int& code, const STRING& first, const STRING& second) override;
    void publishRetranslationResult(const int& code) override;
    void publishUpdateResult(const int& code) override;
    void publishRollbackResult(const int& code) override;

    // The level publishMessage gives a code (-1: the code is passed over).
    static int messageLevel(int code);

private:
    // One result line: success (log 3, console 1), a plain text line for 10
    // and 20 when `textCodes`, failure (log 0, broker, console 1 and 2).
    void publishResult(int code, bool success, bool textCodes, const char* succeeded,
                       const char* failed);

    Unix_Log* log_;
};

}  // namespace renewix

#endif
