/*
 * Turns what a scanner process reports into changes of its ODSInfo record and into messages for
 * the task's owner. Each handler looks the task up by the sender's process id and returns when
 * there is none. The begin event stores the current file's size, and the done or error event that
 * follows adds it to the totals. Progress events collect the findings in warn_files, from which a
 * later question takes its text.
 */
#include "middleware/scanner_events.h"

#include <string>

#include "middleware/my_dispatcher.h"

namespace mw {

namespace {

MyDispatcher& dispatcher() {
    return MyDispatcher::instance();
}

// The task whose scanner sent `event`, or null.
ODSInfoPtr sender_task(const ipc::Response& event) {
    // The lookup's own result is not used: callers test the pointer, which starts out null.
    ODSInfoPtr task;
    dispatcher().findOdsTaskByPid(event.credits.pid, task);
    return task;
}

void forward(const ODSInfoPtr& task, const ipc::Response& event) {
    dispatcher().forwardToTaskOwner(*task, event);
}

// The current file is done: its size joins the scanned size.
void file_done(ODSInfo& task) {
    // Zeroing the size keeps it from being added twice. After a file of 500 bytes, a second call
    // with no new begin event adds 0 bytes but still raises scanned_files.
    task.scanned_size += task.current.size;
    task.current.size = 0;
    ++task.scanned_files;
}

}  // namespace

void WarnFileRecord::addName(const std::string& reported, int code) {
    if (reported.empty()) return;
    switch (code) {
        case 4:
        case 16:
        case 32:
            // Only a repeat of the last name is dropped: the reports A, A, B, A leave A, B, A.
            if (virus.empty() || virus.back() != reported) virus.push_back(reported);
            break;
        case 64:
            warn.push_back(reported);
            break;
        case 128:
            susp.push_back(reported);
            break;
        // A code outside these groups adds no name, yet the caller still keeps the record.
        default:
            break;
    }
}

void ODSInfo::refreshAskList() {
    // Rebuilt from nothing each time, so the question holds the newest finding alone, or no value
    // when there is none.
    ask_event.values.clear();
    if (!warn_files.empty()) ask_event.values.push_back(formatWarnFile(warn_files.back()));
}

void ODSHandleStart::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    const ipc::Value& counts = event[0];
    // Members are read one by one, so a bad later one leaves the earlier counts already replaced.
    task->total_dirs = counts["dirs"];
    task->total_files = counts["files"];
    task->total_size = counts["total_size"];
    forward(task, event);
}

void ODSHandleFileBegin::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    const ipc::Value& file = event[0];
    task->current.size = file["size"];
    task->current.name = file["file"].as_string();
    task->current.started = static_cast<long>(file["t"]);
    forward(task, event);
}

void ODSHandleFileProgress::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    // Sent before the report is read, so the owner gets the event even when a member below is
    // missing.
    forward(task, event);
    ++task->scanned_objects;
    const ipc::Value& report = event[0];
    const int res = report["res"];
    if (res == 0) return;
    const std::string object = report["object"];
    // Only the newest record is compared, so findings merge while they arrive in a row for one
    // object. Codes 4 and then 64 for the same object give one record with a name in virus and one
    // in warn, and res stays 4.
    if (!task->warn_files.empty() && task->warn_files.back().name == object) {
        task->warn_files.back().addName(report["virus"].as_string(), report["res"]);
        return;
    }
    WarnFileRecord record;
    record.name = object;
    record.res = res;
    record.when = static_cast<long>(report["t"]);
    record.addName(report["virus"].as_string(), report["res"]);
    task->warn_files.push_back(std::move(record));
}

void ODSHandleScanObject::handle(const ipc::Response& event) {
    if (const ODSInfoPtr task = sender_task(event)) forward(task, event);
}

void ODSHandleFileDone::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    // The totals change before the event is forwarded, so forwardToTaskOwner sees this file
    // counted.
    file_done(*task);
    ++task->scanned_objects;
    forward(task, event);
}

void ODSHandleScanError::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    // A failed file counts as a scanned file with its full size, but unlike a finished one it does
    // not raise scanned_objects.
    file_done(*task);
    forward(task, event);
}

void ODSHandleAsk::handle(const ipc::Response& event) {
    const ODSInfoPtr task = sender_task(event);
    if (!task || task->connection == nullptr) return;
    if (task->task.ask_gui) {
        // The owner gets the rebuilt ask_event in place of the scanner's own event.
        task->status = Asking;
        task->refreshAskList();
        forward(task, task->ask_event);
    } else {
        dispatcher().answerAskCure(task->connection, task->task.cure,
                                   task->task.remove_on_curefail);
    }
}

void ODSHandleFinish::handle(const ipc::Response& event) {
    // Only the flag is set here; the owner is sent nothing.
    if (const ODSInfoPtr task = sender_task(event)) task->finished = true;
}

void ODSError::handle(const ipc::Response& event) {
    // Read before the lookup, so an event without a text throws before the task is touched.
    const std::string text = event[0].as_string();
    const ODSInfoPtr task = sender_task(event);
    if (!task) return;
    task->failure = true;
    // Takes back an earlier "scanner_finish", so a task with an error does not also count as
    // finished.
    task->finished = false;
    ipc::Response error(ipc::Response::RT_EVENT, "scanner_error", "");
    error.values.emplace_back(text);
    error.values.emplace_back(task->id);
    forward(task, error);
}

void registerScannerEvents(ipc::Dispatcher& d) {
    d.add_event<ODSHandleStart>("scanner_start");
    d.add_event<ODSHandleFileBegin>("scanner_scan_file");
    d.add_event<ODSHandleFileProgress>("scanner_progress");
    d.add_event<ODSHandleFileDone>("scanner_scan_done");
    d.add_event<ODSHandleScanError>("scanner_scan_error");
    d.add_event<ODSHandleScanObject>("scanner_scan_object");
    d.add_event<ODSHandleAsk>("scanner_ask_cure");
    d.add_event<ODSError>("scanner_error");
    d.add_event<ODSHandleFinish>("scanner_finish");
}

}  // namespace mw
