/*
 * Gives both interfaces an out-of-line virtual destructor and the optional journal events empty
 * bodies, so an implementer must override only the pure virtual calls.
 */
#include "engine/journal_interface.h"
#include "engine/log.h"

namespace VRUPD {

Log::~Log() = default;

JournalInterface::~JournalInterface() = default;
void JournalInterface::publishRetranslationResult(const int&) {}
void JournalInterface::publishUpdateResult(const int&) {}
void JournalInterface::publishRollbackResult(const int&) {}
void JournalInterface::fileReplaced(const FileRecord&, int, bool) {}
void JournalInterface::fileAdded(const FileRecord&, bool) {}

}  // namespace VRUPD
