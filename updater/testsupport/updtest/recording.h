// Recording doubles of the update engine's interfaces for the updater's
// tests: a log that keeps every formatted trace line and a journal that keeps
// every event and result it is given, so a test can check what was traced
// and published. Not for product code; one thread.
#ifndef QIV_UPDATER_TESTSUPPORT_RECORDING_H
#define QIV_UPDATER_TESTSUPPORT_RECORDING_H

#include <string>
#include <vector>

#include "engine/journal_interface.h"
#include "engine/log.h"

namespace updtest {

class RecordingLog : public VRUPD::Log {
public:
    void print(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    const std::vector<std::string>& lines() const { return lines_; }
    // Lines holding `part`.
    size_t count(const std::string& part) const;
    bool has(const std::string& part) const { return count(part) > 0; }
    // Every line, one per text line, for failure messages.
    std::string all() const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

// A log that writes each trace line to standard error as "trace: <line>"
// (the test tools' -v).
class StderrLog : public VRUPD::Log {
public:
    void print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
};

class RecordingJournal : public VRUPD::JournalInterface {
public:
    struct Message {
        int code;
        std::string first;
        std::string second;
    };
    // One fileReplaced or fileAdded call; the record itself is not kept.
    struct FileEvent {
        bool added;
        int way;  // -1 for fileAdded
        bool retranslation;
    };

    void publishMessage(const int& code, const STRING& first, const STRING& second) override;
    void publishRetranslationResult(const int& code) override;
    void publishUpdateResult(const int& code) override;
    void publishRollbackResult(const int& code) override;
    void fileReplaced(const VRUPD::FileRecord& record, int way, bool retranslation) override;
    void fileAdded(const VRUPD::FileRecord& record, bool retranslation) override;

    const std::vector<Message>& messages() const { return messages_; }
    // Messages with this code.
    std::vector<Message> withCode(int code) const;
    const std::vector<int>& retranslationResults() const { return retranslation_results_; }
    const std::vector<int>& updateResults() const { return update_results_; }
    const std::vector<int>& rollbackResults() const { return rollback_results_; }
    const std::vector<FileEvent>& fileEvents() const { return file_events_; }

private:
    std::vector<Message> messages_;
    std::vector<int> retranslation_results_;
    std::vector<int> update_results_;
    std::vector<int> rollback_results_;
    std::vector<FileEvent> file_events_;
};

}  // namespace updtest

#endif
