// VRUPD::JournalInterface: where the update engine publishes its events
// (codes 100 to 119 of update_result.h, and some result codes) and the final
// result of each operation of a run. The updater program implements it; the
// engine only borrows it and calls it on the engine's one thread. Every
// operation but publishMessage does nothing by default.
#ifndef QIV_UPDATER_ENGINE_JOURNAL_INTERFACE_H
#define QIV_UPDATER_ENGINE_JOURNAL_INTERFACE_H

#include "support/STRING.h"

namespace VRUPD {

class FileRecord;

class JournalInterface {
public:
    JournalInterface() = default;
    virtual ~JournalInterface();
    JournalInterface(const JournalInterface&) = delete;
    JournalInterface& operator=(const JournalInterface&) = delete;

    // An event or a result code with its two texts (empty where the event
    // has none).
    virtual void publishMessage(const int& code, const STRING& first, const STRING& second) = 0;
    // The final result of the retranslation, the update and the rollback.
    virtual void publishRetranslationResult(const int& code);
    virtual void publishUpdateResult(const int& code);
    virtual void publishRollbackResult(const int& code);
    // way: 0 plainly replaced, 1 through the locked-file mechanism, 2 left to
    // the product to replace at reboot.
    virtual void fileReplaced(const FileRecord& record, int way, bool retranslation);
    virtual void fileAdded(const FileRecord& record, bool retranslation);
};

}  // namespace VRUPD

#endif
