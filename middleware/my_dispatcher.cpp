/*
 * Keeps the broker's shared state: which connection is a console, scanner, updater child or
 * monitor, each user's tasks and waiting events, and the children still expected to connect or
 * exit. The attach methods bind a connection in connectionKinds, and onSocketClosed undoes the
 * binding by that kind. Events for consoles wait as framed buffers in the user's queue until
 * taken; orders to scanners go straight to the scanner's connection. A scan task is reachable by
 * user and id and by pid, and orders given while its scanner is still starting are left in
 * wanted_state for attachScanner.
 */
#include "middleware/my_dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "middleware/texts.h"
#include "net/clock.h"

namespace mw {

namespace {

std::time_t now() {
    return Net::clock().now();
}

void drop_pid(std::list<ChildRecord>& children, int pid) {
    children.remove_if([pid](const ChildRecord& c) { return c.pid == pid; });
}

}  // namespace

// The instance is never destroyed. loadSchedule runs while d is still being initialised, so it
// must not call instance() itself.
MyDispatcher& MyDispatcher::instance() {
    static MyDispatcher* d = [] {
        auto* made = new MyDispatcher();
        made->loadSchedule();
        return made;
    }();
    return *d;
}

std::optional<Access> MyDispatcher::accessOf(const std::string& name) const {
    auto it = access_.find(name);
    if (it == access_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> MyDispatcher::methodNames() const {
    std::vector<std::string> names;
    for (const auto& [name, factory] : methods) names.push_back(name);
    return names;
}

// One console per user: a second one is refused while the first is connected. The record may
// already exist without a console, since addOdsTask and earlier sessions leave one behind.
bool MyDispatcher::attachGuiClient(int uid, WriteSocket* connection) {
    auto it = clients.find(uid);
    if (it != clients.end() && it->second.connected) return false;
    ClientRecord& client = clients[uid];
    client.connected = true;
    client.connection = connection;
    client.lastTaken = std::chrono::steady_clock::now();
    connectionKinds[connection] = KindConsole;
    // The lookup was made before clients[uid] could insert, so it still tells whether the user was
    // known; a new record has no tasks to ask about.
    if (it != clients.end()) resendPendingQuestion(uid);
    return true;
}

void MyDispatcher::resendPendingQuestion(int uid) {
    // A copy: forwarding may disconnect the console and so change nothing
    // here, but the tasks stay put.
    const std::map<int, ODSInfoPtr> tasks = clients[uid].tasks;
    for (const auto& [id, task] : tasks) {
        if (task->status == Asking) forwardToTaskOwner(*task, task->ask_event);
    }
}

// The record and its tasks stay, so scans outlive the console and are found again on the next
// attach. Events not yet taken are lost; only open questions are sent anew.
void MyDispatcher::detachGuiClient(int uid) {
    auto it = clients.find(uid);
    if (it == clients.end()) return;
    it->second.connected = false;
    it->second.connection = nullptr;
    it->second.queue.clear();
}

OutputQueue::Buffer MyDispatcher::frameOf(const ipc::Response& message) {
    auto frame = std::make_shared<std::string>();
    ipc::response_to_protocol(message, *frame);
    return frame;
}

void MyDispatcher::queueEventForClient(int uid, const ipc::Response& message) {
    auto it = clients.find(uid);
    if (it == clients.end() || !it->second.connected) return;
    queueFrameForClient(uid, frameOf(message));
}

void MyDispatcher::queueFrameForClient(int uid, const OutputQueue::Buffer& frame) {
    auto it = clients.find(uid);
    if (it == clients.end() || !it->second.connected) return;
    ClientRecord& client = it->second;
    client.queue.push_back(frame);
    // The limit counts frames after the push: with a limit of 100 the 101st untaken frame
    // disconnects the console.
    if (client.queue.size() <= static_cast<std::size_t>(cfg.ConsoleQueueLimit)) return;
    // A console that does not read is let go exactly as if it had closed.
    if (WriteSocket* c = client.connection) {
        c->writeFailed = true;
        // With its kind forgotten, a later onSocketClosed for this connection returns early and
        // cannot detach a new console the same user has attached meanwhile.
        connectionKinds.erase(c);
    }
    detachGuiClient(uid);
}

void MyDispatcher::broadcastEvent(const ipc::Response& message) {
    std::vector<int> users;
    for (const auto& [uid, client] : clients) {
        if (client.connected) users.push_back(uid);
    }
    if (users.empty()) return;
    const OutputQueue::Buffer frame = frameOf(message);
    for (int uid : users) queueFrameForClient(uid, frame);
}

// The task id and percentage go behind the message's own values, on a copy, so that a stored
// message such as ask_event can be sent again without collecting them twice.
void MyDispatcher::forwardToTaskOwner(const ODSInfo& task, const ipc::Response& message) {
    ipc::Response copy = message;
    copy.values.emplace_back(task.id);
    copy.values.emplace_back(task.percent());
    queueEventForClient(task.uid, copy);
}

void MyDispatcher::takeQueuedMessage(int uid, std::string& out) {
    const OutputQueue::Buffer frame = takeQueuedFrame(uid);
    if (frame) out = *frame;
}

OutputQueue::Buffer MyDispatcher::takeQueuedFrame(int uid) {
    auto it = clients.find(uid);
    if (it == clients.end() || it->second.queue.empty()) return nullptr;
    OutputQueue::Buffer frame = std::move(it->second.queue.front());
    it->second.queue.pop_front();
    it->second.lastTaken = std::chrono::steady_clock::now();
    return frame;
}

bool MyDispatcher::consoleBehind() const {
    return readingConsoleHolds(std::max<std::size_t>(1, cfg.ConsoleQueueLimit / 2));
}

// Three quarters of the limit, rounded up: 100 gives 75, 10 gives 10 - 2 = 8. This mark and that
// of consoleBehind are at least 1, so an empty queue never counts.
bool MyDispatcher::consoleNearBound() const {
    const std::size_t limit = static_cast<std::size_t>(std::max(1, cfg.ConsoleQueueLimit));
    return readingConsoleHolds(std::max<std::size_t>(1, limit - limit / 4));
}

bool MyDispatcher::readingConsoleHolds(std::size_t high) const {
    std::optional<std::chrono::steady_clock::time_point> now;
    for (const auto& [uid, client] : clients) {
        if (!client.connected || client.queue.size() < high) continue;
        if (!now) now = std::chrono::steady_clock::now();
        // A console that has taken nothing for kReadingConsole is left out, so a full queue nobody
        // reads does not keep the answer true.
        if (*now - client.lastTaken < kReadingConsole) return true;
    }
    return false;
}

void MyDispatcher::write_event(WriteSocket* connection, const char* name) {
    std::string frame;
    ipc::response_to_protocol(ipc::Response(ipc::Response::RT_EVENT, name, ""), frame);
    connection->queue(frame);
}

// Returns -1 when the pid belongs to no current run, 1 when the task was to be stopped meanwhile
// (the connection is then not bound) and 0 when the scanner is bound and runs or is paused.
int MyDispatcher::attachScanner(int pid, WriteSocket* connection) {
    auto it = tasksByPid.find(pid);
    // The process of an earlier run of a task that has been started again
    // is no scanner of it any more.
    if (it == tasksByPid.end() || it->second->pid != pid) return -1;
    const ODSInfoPtr task = it->second;
    drop_pid(childrenAwaitingConnection, pid);
    if (task->wanted_state == WantStop) {
        task->status = Stopped;
        task->removeTempFiles();
        tasksByPid.erase(pid);
        awaitExit(pid);
        return 1;
    }
    if (task->wanted_state == WantPause) {
        write_event(connection, "scanner_pause");
        task->status = Paused;
    } else {
        task->status = Running;
    }
    task->connection = connection;
    connectionKinds[connection] = KindScanner;
    return 0;
}

bool MyDispatcher::attachUpdaterChild(int pid, WriteSocket* connection) {
    if (pid == 0 || pid != updaterPid) return false;
    connectionKinds[connection] = KindUpdater;
    drop_pid(childrenAwaitingConnection, pid);
    return true;
}

void MyDispatcher::attachMonitor(WriteSocket* connection) {
    if (monitorConnections.empty()) {
        broadcastEvent(ipc::Response(ipc::Response::RT_EVENT, "monitor_connected", ""));
    }
    monitorConnections.insert(connection);
    connectionKinds[connection] = KindMonitor;
}

void MyDispatcher::onSocketClosed(WriteSocket* connection, int pid, int uid, int /*gid*/) {
    auto it = connectionKinds.find(connection);
    if (it == connectionKinds.end()) return;
    switch (it->second) {
        case KindScanner:
            scannerDisconnected(pid);
            break;
        case KindConsole:
            detachGuiClient(uid);
            break;
        case KindUpdater:
            updaterDisconnected();
            break;
        case KindMonitor:
            monitorConnections.erase(connection);
            if (monitorConnections.empty()) {
                broadcastEvent(ipc::Response(ipc::Response::RT_EVENT, "monitor_disconnected", ""));
            }
            break;
        default:
            break;
    }
    connectionKinds.erase(connection);
}

int MyDispatcher::kindOf(const WriteSocket* connection) const {
    auto it = connectionKinds.find(connection);
    return it == connectionKinds.end() ? -1 : it->second;
}

// Stricter than kindOf: after stopOdsTask a scanner keeps its kind until it closes, but is no
// longer the task's.
bool MyDispatcher::isTaskScanner(const WriteSocket* connection, int pid) const {
    auto it = tasksByPid.find(pid);
    return it != tasksByPid.end() && it->second->connection == connection;
}

int MyDispatcher::addOdsTask(const ODSTaskParams& params, int uid, int gid, bool start) {
    ClientRecord& client = clients[uid];
    if (client.tasks.size() >= static_cast<std::size_t>(cfg.TasksPerUserLimit)) {
        throw ipc::Exception(text::kTooManyTasks + std::to_string(cfg.TasksPerUserLimit));
    }
    // Checked before the task exists, so an exception here leaves no task behind.
    if (start) checkScannerBounds(uid);
    auto task = std::make_shared<ODSInfo>();
    const std::time_t t = now();
    task->task = params;
    task->start_time = task->finish_time = task->current.started = t;
    task->status = Stopped;
    task->uid = uid;
    task->gid = gid;
    // One above the highest id in use: after 0, 1 and 4 comes 5, but once 4 is removed the next is
    // 2.
    task->id = client.tasks.empty() ? 0 : client.tasks.rbegin()->first + 1;
    client.tasks[task->id] = task;
    if (start) startOnDemandScan(task);
    return task->id;
}

void MyDispatcher::listOdsTasks(int uid, std::vector<int>& ids) const {
    auto it = clients.find(uid);
    if (it == clients.end()) return;
    for (const auto& [id, task] : it->second.tasks) ids.push_back(id);
}

void MyDispatcher::removeOdsTask(const ODSInfo& task) {
    auto it = clients.find(task.uid);
    // The task may be destroyed here when the map held the last pointer; a caller without a
    // pointer of its own must not use the reference afterwards.
    if (it != clients.end()) it->second.tasks.erase(task.id);
}

bool MyDispatcher::findClientOdsTask(int uid, int id, ODSInfoPtr& task) const {
    auto it = clients.find(uid);
    if (it == clients.end()) return false;
    auto t = it->second.tasks.find(id);
    if (t == it->second.tasks.end()) return false;
    task = t->second;
    return true;
}

bool MyDispatcher::findOdsTaskByPid(int pid, ODSInfoPtr& task) const {
    auto it = tasksByPid.find(pid);
    if (it == tasksByPid.end()) return false;
    task = it->second;
    return true;
}

void MyDispatcher::stopOdsTask(const ODSInfoPtr& task) {
    switch (task->status) {
        case Starting:
        case Completed:
        case Stopped:
            // Nothing is sent in these states. For a starting task, attachScanner reads the wish
            // and ends the run.
            task->wanted_state = WantStop;
            return;
        case Paused:
            continueOdsTask(task);
            break;
        case Asking:
            // The open question is answered with no cure and no removal, ahead of the stop order
            // on the same connection.
            answerAskCure(task->connection, false, false);
            task->status = Running;
            break;
        default:
            break;
    }
    if (task->connection == nullptr) return;
    write_event(task->connection, "scanner_stop");
    // The connection stays bound until the scanner closes it, but no longer
    // belongs to the task, which may be started again before that.
    task->connection = nullptr;
    task->status = Stopped;
    task->removeTempFiles();
    // With the pid gone, the later close of this connection finds no task in scannerDisconnected:
    // no event is sent and awaitExit is not asked twice.
    tasksByPid.erase(task->pid);
    awaitExit(task->pid);
}

void MyDispatcher::pauseOdsTask(const ODSInfoPtr& task) {
    if (task->status == Running && task->connection != nullptr) {
        write_event(task->connection, "scanner_pause");
        task->status = Paused;
    } else if (task->status == Starting || task->status == Completed) {
        task->wanted_state = WantPause;
    }
}

void MyDispatcher::continueOdsTask(const ODSInfoPtr& task) {
    if (task->status == Paused) {
        if (task->connection != nullptr) write_event(task->connection, "scanner_continue");
        task->status = Running;
    } else if (task->status == Completed || task->status == Stopped) {
        startOnDemandScan(task);
    } else if (task->status == Starting) {
        // Takes back a stop or pause asked for before the scanner connected.
        task->wanted_state = WantRun;
    }
}

void MyDispatcher::answerAskCure(WriteSocket* connection, bool cure, bool remove) {
    if (connection == nullptr) return;
    ipc::Response answer(ipc::Response::RT_ANSWER, "scanner_ask_cure", "");
    answer.values.emplace_back(cure);
    answer.values.emplace_back(remove);
    std::string frame;
    ipc::response_to_protocol(answer, frame);
    connection->queue(frame);
}

void MyDispatcher::scannerDisconnected(int pid) {
    auto it = tasksByPid.find(pid);
    if (it == tasksByPid.end()) return;
    const ODSInfoPtr task = it->second;
    // A scanner that closes without finished being set is reported as dead. The tasksByPid entry
    // stays either way, which is why attachScanner compares the task's pid as well.
    if (task->finished) {
        const bool stopped = task->status == Stopped;
        if (!stopped) task->status = Completed;
        ipc::Response event(ipc::Response::RT_EVENT,
                            stopped ? "scanner_stopped" : "scanner_completed", "");
        event.values.emplace_back(task->id);
        forwardToTaskOwner(*task, event);
    } else {
        ipc::Response event(ipc::Response::RT_EVENT, "scanner_error", "");
        event.values.emplace_back("Process suddenly died");
        event.values.emplace_back(task->id);
        forwardToTaskOwner(*task, event);
        task->status = Stopped;
    }
    task->connection = nullptr;
    task->finish_time = now();
    // A closed connection does not mean that the process is gone, so its exit is still awaited.
    awaitExit(pid);
}

void MyDispatcher::awaitExit(pid_t pid, ChildCompletion done) {
    if (pid > 0) childrenAwaitingExit.push_back(ChildRecord{now(), pid, std::move(done)});
}

void MyDispatcher::awaitConnection(pid_t pid, ChildCompletion done) {
    if (pid > 0) childrenAwaitingConnection.push_back(ChildRecord{now(), pid, std::move(done)});
}

void MyDispatcher::removeTempFile(const std::string& path) {
    // Only a path listed in tempFiles is unlinked, and only once; a second call finds no entry.
    if (tempFiles.erase(path) == 0) return;
    ::unlink(path.c_str());
}

void MyDispatcher::removeTempFiles() {
    // A copy, because removeTempFile erases from tempFiles and would invalidate the iterator of
    // this loop.
    const std::set<std::string> all = tempFiles;
    for (const std::string& path : all) removeTempFile(path);
}

}  // namespace mw
