// Handlers of the events a scanner started for an on-demand task sends back:
// each finds the task by the sender's process id (stamped by the broker),
// updates the task record and passes the news on to the owner's console,
// where the event arrives with the task id and the task's percentage
// appended. Events of a process that is no task's scanner change nothing.
//
// A missing value or member, or one of another type, ends a handler with
// the error of ipc::Value (which the dispatcher drops); what the handler
// changed before that stays.
//
// Single thread, like the broker.
#pragma once

#include "ipc/dispatcher.h"
#include "ipc/response.h"

namespace mw {

// "scanner_start": the counts of the scan ahead.
class ODSHandleStart : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_scan_file": the file now being scanned.
class ODSHandleFileBegin : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_progress": one object checked; findings collect in the task's
// warning records.
class ODSHandleFileProgress : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_scan_object": passed on.
class ODSHandleScanObject : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_scan_done": the current file is done.
class ODSHandleFileDone : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_scan_error": the current file could not be scanned.
class ODSHandleScanError : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_ask_cure": asks the owner's console ("ask_gui") or answers at
// once from the task's flags.
class ODSHandleAsk : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_finish": the scan has ended normally.
class ODSHandleFinish : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// "scanner_error": the scanner's error text, passed on as a new event.
class ODSError : public ipc::EventHandler {
public:
    void handle(const ipc::Response& event) override;
};

// Registers the nine handlers above under their event names, in one block.
void registerScannerEvents(ipc::Dispatcher& dispatcher);

}  // namespace mw
