// The per-iteration step of the broker's loop: collecting the children it
// started, without ever blocking, and the heartbeats.
//
// A recorded pid is always a child of the broker that has not been waited for
// (records of a pid leave both lists the moment it is collected), so the
// kill of a child over its time limit can never reach a process that merely
// reuses the number. waitpid comes first for the same reason: only a child
// seen still running is killed.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <set>

#include "middleware/my_dispatcher.h"
#include "middleware/test_seams.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr const char* kStoppedWithoutConnection =
    "scanner has been stopped without connection to middleware";
// The status handed to a completion function when the child could no longer
// be waited for (it was not, or is no longer, the broker's child).
constexpr int kStatusUnknown = -1;

void drop_pid(std::list<ChildRecord>& children, pid_t pid) {
    children.remove_if([pid](const ChildRecord& c) { return c.pid == pid; });
}

}  // namespace

void MyDispatcher::tick() {
    // Pids collected in this step: later records of the same pid in the
    // copies are not looked at again.
    std::set<pid_t> collected;
    for (std::list<ChildRecord>* children : {&childrenAwaitingConnection, &childrenAwaitingExit}) {
        const std::list<ChildRecord> copy = *children;
        const std::time_t t = Net::clock().now();
        for (const ChildRecord& record : copy) {
            if (collected.count(record.pid) != 0) continue;
            if (!reapChild(t, record)) collected.insert(record.pid);
        }
    }
    const std::time_t t = Net::clock().now();
    const auto beats = heartbeats;  // a heartbeat may add or drop heartbeats
    for (const auto& heartbeat : beats) {
        try {
            heartbeat->beat(t);
        } catch (const std::exception& e) {
            std::cerr << "middleware: heartbeat: " << e.what() << std::endl;
        }
    }
}

bool MyDispatcher::reapChild(std::time_t now, const ChildRecord& record) {
    const pid_t pid = record.pid;
    if (pid <= 0) {  // never waited for, never signalled
        drop_pid(childrenAwaitingConnection, pid);
        drop_pid(childrenAwaitingExit, pid);
        return false;
    }
    int raw = 0;
    const pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == 0 || (got < 0 && errno != ECHILD)) {
        if (now - record.when > seams::child_limit_seconds()) ::kill(pid, SIGKILL);
        return true;
    }
    // The child's completion function: that of the first of its records
    // that has one (a child is collected once, whichever list sees it).
    ChildCompletion done = record.done;
    for (const std::list<ChildRecord>* children :
         {&childrenAwaitingConnection, &childrenAwaitingExit}) {
        for (const ChildRecord& r : *children) {
            if (!done && r.pid == pid && r.done) done = r.done;
        }
    }
    // Dropped before anything else runs: a completion function may start a
    // new child, which may get the same pid.
    drop_pid(childrenAwaitingConnection, pid);
    drop_pid(childrenAwaitingExit, pid);
    scannerOwners.erase(pid);
    const int status = got != pid ? kStatusUnknown : WIFEXITED(raw) ? WEXITSTATUS(raw) : raw;

    auto it = tasksByPid.find(pid);
    if (it != tasksByPid.end()) {
        const ODSInfoPtr task = it->second;
        tasksByPid.erase(it);
        if (task->pid == pid) {
            task->removeTempFiles();
            if (task->status != Completed) {
                task->status = Stopped;
                ipc::Response event(ipc::Response::RT_EVENT, "scanner_error", "");
                event.values.emplace_back(kStoppedWithoutConnection);
                forwardToTaskOwner(*task, event);
            }
        }
    }
    // An earlier run of a task that has been started again: only that run's
    // files go; the task belongs to its newer run.
    auto files = earlierRunFiles.find(pid);
    if (files != earlierRunFiles.end()) {
        for (const std::string& path : files->second) removeTempFile(path);
        earlierRunFiles.erase(files);
    }
    if (done) done(pid, status);
    return false;
}

}  // namespace mw
