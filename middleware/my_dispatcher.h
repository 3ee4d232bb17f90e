// MyDispatcher: the broker's one central object. It is the registry of
// methods (each with its declared access), event handlers and sentinels (an
// ipc::Dispatcher), the per-iteration step of the loop, and the keeper of
// what the broker remembers between two messages: the console entries of the
// users with their on-demand tasks and queues of outgoing messages, the
// binding of every accepted connection to a kind of peer (scanner, console,
// updater, monitor), the children still awaited and the temporary files.
//
// Created on first use, which reads the configuration into its GlobalCfg;
// lives until the process ends. Single thread: every operation runs on the
// loop's thread.
#pragma once

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc/dispatcher.h"
#include "middleware/child_process.h"
#include "middleware/file_writer.h"
#include "middleware/global_cfg.h"
#include "middleware/manager.h"
#include "middleware/ods_records.h"
#include "middleware/sched_runs.h"
#include "middleware/scheduler.h"

namespace mw {

// One on-demand task: its owner's user id and the task id.
struct ODSID {
    int uid = 0;
    int id = 0;
    auto operator<=>(const ODSID&) const = default;
};

// A two-way map kept in step: A to B and B to A.
template <class A, class B>
class DoubleMap {
public:
    void insert(const A& a, const B& b) {
        erase1(a);
        erase2(b);
        forward_[a] = b;
        backward_[b] = a;
    }
    bool has1(const A& a) const { return forward_.count(a) != 0; }
    bool has2(const B& b) const { return backward_.count(b) != 0; }
    // Throw std::logic_error when the key is absent.
    const B& get1(const A& a) const {
        auto it = forward_.find(a);
        if (it == forward_.end()) throw std::logic_error(kGet1);
        return it->second;
    }
    const A& get2(const B& b) const {
        auto it = backward_.find(b);
        if (it == backward_.end()) throw std::logic_error(kGet2);
        return it->second;
    }
    void erase1(const A& a) {
        auto it = forward_.find(a);
        if (it == forward_.end()) return;
        backward_.erase(it->second);
        forward_.erase(it);
    }
    void erase2(const B& b) {
        auto it = backward_.find(b);
        if (it == backward_.end()) return;
        forward_.erase(it->second);
        backward_.erase(it);
    }

private:
    static constexpr const char* kGet1 =
        "B_ DoubleMap<A_, B_>::get1(A_) [with A_ = int, B_ = ODSID]";
    static constexpr const char* kGet2 =
        "A_ DoubleMap<A_, B_>::get2(B_) [with A_ = int, B_ = ODSID]";
    std::map<A, B> forward_;
    std::map<B, A> backward_;
};

// Who may call a method; every method declares it when it is added.
enum class Access {
    // Every console (root's included).
    AnyConsole,
    // Every console, on its own user's records: the method finds the records
    // it works on by the caller's user id (root's console reaches every
    // user's where the method says so).
    OwnRecords,
    // User id 0 only.
    RootOnly,
};

class MyDispatcher : public ipc::Dispatcher, public Manager::Callback {
public:
    using ODSInfo = mw::ODSInfo;

    enum ConnectionKind { KindScanner = 0, KindConsole = 1, KindUpdater = 2, KindMonitor = 3 };

    struct ClientRecord {
        std::map<int, ODSInfoPtr> tasks;
        bool connected = false;
        // Framed messages, oldest first; one framed event may sit in the
        // queues of several consoles.
        std::deque<OutputQueue::Buffer> queue;
        WriteSocket* connection = nullptr;  // the bound console, not owned
        // When the console last took a message from its queue (or was bound).
        std::chrono::steady_clock::time_point lastTaken{};
    };

    // A console counts as reading while it has taken a message within this
    // time; a console that has not lets the senders of events go on, so that
    // its queue reaches its bound and it is let go.
    static constexpr std::chrono::seconds kReadingConsole{3};

    // Throws what GlobalCfg throws (on the first call only).
    static MyDispatcher& instance();

    // Registers method class T under name with its access. Hides the
    // registrations of ipc::Dispatcher, which declare nothing: a method
    // registered there is refused to everybody. Throws what
    // ipc::Dispatcher::add_method throws (the first declaration then stays).
    template <class T>
    void add_method(const std::string& name, Access access) {
        ipc::Dispatcher::add_method<T>(name);
        access_.emplace(name, access);
    }
    // The declared access of a method; nullopt for a name without one.
    std::optional<Access> accessOf(const std::string& name) const;
    // Every registered method (declared or not), by name.
    std::vector<std::string> methodNames() const;

    // Called with the current time at the end of every iteration of the
    // loop, after the children have been looked at.
    class OnHeartBeat {
    public:
        virtual ~OnHeartBeat() = default;
        virtual void beat(std::time_t now) = 0;
    };

    // The per-iteration step of the loop: collects the awaited children
    // without blocking (killing those over the time limit), then calls the
    // heartbeats in list order.
    void tick() override;
    // One step for one awaited child; false when it has been collected (or
    // can no longer be waited for) and its records are gone from both lists.
    // The completion function called is the record's own, or else that of
    // the first other record of the child that has one; it receives -1 as
    // the status of a child that could no longer be waited for.
    bool reapChild(std::time_t now, const ChildRecord& record);

    // Console entries and routing.
    bool attachGuiClient(int uid, WriteSocket* connection);
    void detachGuiClient(int uid);
    bool isGuiClient(int uid) const { return clients.count(uid) != 0; }
    // A connected console whose queue grows past cfg.ConsoleQueueLimit is
    // disconnected as if it had closed: its connection is marked for closing
    // and forgotten, its entry detached.
    void queueEventForClient(int uid, const ipc::Response& message);
    // The same with the message already framed (response_to_protocol), so
    // that one event for several consoles is written out once.
    void queueFrameForClient(int uid, const OutputQueue::Buffer& frame);
    static OutputQueue::Buffer frameOf(const ipc::Response& message);
    void broadcastEvent(const ipc::Response& message);
    void forwardToTaskOwner(const ODSInfo& task, const ipc::Response& message);
    void takeQueuedMessage(int uid, std::string& out);
    // The oldest queued frame of the user's console, taken out of its queue;
    // null when there is none.
    OutputQueue::Buffer takeQueuedFrame(int uid);
    // True while a console that reads has half its queue bound or more
    // waiting: the peers that send events (monitors and scanners) are not
    // read from until it has caught up, so that a console that reads gets
    // every event however fast they come.
    bool consoleBehind() const;
    // True while a console that reads has three quarters of its bound or
    // more waiting: events already read from a sender then wait, parsed, in
    // its socket object, so that many senders read at once cannot push the
    // console past its bound.
    bool consoleNearBound() const;

    // Binding of the other peers.
    // -1: no scanner of any task; 1: refused (the task is being stopped);
    // 0: bound.
    int attachScanner(int pid, WriteSocket* connection);
    bool attachUpdaterChild(int pid, WriteSocket* connection);
    void attachMonitor(WriteSocket* connection);
    void onSocketClosed(WriteSocket* connection, int pid, int uid, int gid);

    // Task bookkeeping. addOdsTask needs an entry for the user (isGuiClient);
    // it throws ipc::Exception when the user already holds
    // cfg.TasksPerUserLimit tasks, or (with `start`) when no further scanner
    // may start, and adds nothing then.
    int addOdsTask(const ODSTaskParams& params, int uid, int gid, bool start);
    void listOdsTasks(int uid, std::vector<int>& ids) const;
    void removeOdsTask(const ODSInfo& task);
    bool findClientOdsTask(int uid, int id, ODSInfoPtr& task) const;
    bool findOdsTaskByPid(int pid, ODSInfoPtr& task) const;

    // Scanner runs (scan_runs.cpp). startOnDemandScan starts a run of a
    // completed or stopped task (other tasks are left as they are); throws
    // ipc::Exception "failed to create tmporary file", "failed to create
    // child proccess", or a refusal when the user or everybody already runs
    // as many scanners as the settings allow (the task stays stopped then).
    void startOnDemandScan(const ODSInfoPtr& task);
    // Throws the refusal of startOnDemandScan when user `uid` or everybody
    // already has as many scanner processes (started and not yet collected)
    // as the settings allow.
    void checkScannerBounds(int uid) const;
    void stopOdsTask(const ODSInfoPtr& task);
    void pauseOdsTask(const ODSInfoPtr& task);
    void continueOdsTask(const ODSInfoPtr& task);
    void answerAskCure(WriteSocket* connection, bool cure, bool remove);
    void scannerDisconnected(int pid);
    void updaterDisconnected();
    // Reloads the bases information and restarts the signature counts (a
    // root peer reported the end of an update).
    void reloadBasesInfo();

    // Awaited children. A pid of 0 or less is never recorded.
    // awaitExit: a child whose end is awaited (it is not expected to connect
    // any more); awaitConnection: a child expected to connect back.
    void awaitExit(pid_t pid, ChildCompletion done = {});
    void awaitConnection(pid_t pid, ChildCompletion done = {});

    // Temporary files.
    void addTempFile(const std::string& path) { tempFiles.insert(path); }
    void removeTempFile(const std::string& path);
    void removeTempFiles();

    // The kind a connection is bound as, or -1.
    int kindOf(const WriteSocket* connection) const;
    bool isTaskScanner(const WriteSocket* connection, int pid) const;

    // Updater runs, bases information and signature counts.
    //
    // Sets basesTime and lastUpdateTime from the bases folder; never throws.
    void loadBasesInfo();
    // Starts one run of the bases test program; its reader publishes the
    // counts with "signatures_updated" when the program's output is
    // complete. Throws std::runtime_error "OutputReader() failed to open
    // pipe" or "OutputReader() failed to fork".
    void startSignaturesReader();
    // Starts the updater with a fresh configuration unless one runs. Throws
    // ipc::Exception "failed to create tmporary file" or "Failed to fork".
    void startUpdater(const std::string& proxy, bool passiveFtp, int timeout,
                      const std::string& region);
    // SIGINT to the running updater; nothing when none runs.
    void stopUpdater();
    // Runs the monitor's init script with 1 "stop", 2 "start" or 3
    // "restart" (0: nothing), one run at a time; the latest wish wins.
    // Throws std::runtime_error "failed to fork".
    void runMonitorScript(int action);
    // The same, with a failure reported on standard error instead of thrown
    // (for completion functions, which run inside the loop's step).
    void runMonitorScriptReporting(int action);
    // Completion of an updater process: its own configuration file goes;
    // unless a newer run started meanwhile, the run ends (pid 0, finish
    // time). A run that never reported is announced as failed to start
    // (`reported` as noted when its connection closed; unset: the current
    // flag). Exit code 1 (bases updated) recounts the signatures and, with a
    // monitor connected, restarts it.
    void updaterDone(pid_t pid, int status, const std::string& configFile,
                     std::optional<bool> reported);
    // Completion of the init script: the wish that came meanwhile runs when
    // it differs from the action just run.
    void monitorScriptDone();

    std::list<std::string> completedFiles;
    std::string currentFile;
    std::string sourceUrl;
    std::string updateUrl;
    std::string updateRegion;
    int fullSize = 0;
    int loadSize = 0;
    int updatePercent = 0;
    int errCount = 0;
    int critErrCount = 0;
    bool updaterReported = false;
    int updaterPid = 0;
    std::time_t updaterStartTime = 0;
    std::time_t updaterFinishTime = 0;
    std::time_t lastUpdateTime = 0;
    std::time_t basesTime = 0;
    int signaturesStandard = 0;
    int signaturesExtended = 0;
    int signaturesRedundant = 0;
    ipc::Value updaterExt;
    ipc::Value updaterOnStart;
    std::string updaterConfigFile;
    int monitorAction = 0;
    int wantedMonitorAction = 0;
    bool monitorScriptRunning = false;

    DoubleMap<int, ODSID> scheduleLinks;
    GlobalCfg cfg;

    // Schedule: the scheduler, its file ("scheduller.qiv" in
    // DirToStoreFiles) and its heartbeat, and the run of due entries.
    std::string schedulePath() const;
    // Writes the whole schedule through the loop; an entry that cannot be
    // written is reported on standard error and left out.
    void saveSchedule();
    // Reads the schedule file into the scheduler (a missing file: nothing).
    void loadSchedule();
    // Writes text to path through the loop, one write per file at a time;
    // failures are reported on standard error only.
    void saveToFile(const std::string& path, const std::string& text);
    // Runs the entry of that id once, outside its schedule ("sched-exec").
    void runScheduledNow(int id);
    // The line on standard output that every run of an entry starts with
    // ("scheduled run: id N type T at TIME").
    static void logScheduledRun(Scheduler::Action& entry, int flag);
    static std::shared_ptr<OnHeartBeat> makeSchedullerHeartBeat(MyDispatcher& dispatcher);

    Scheduler scheduler;
    std::set<int> runNowIds;
    // Runs of entries (sched_runs.h).
    Scheduler::RunCallback runScheduled = &execScheduledTask;
    SerialFileWriter fileWriter;
    std::list<std::shared_ptr<OnHeartBeat>> heartbeats{makeSchedullerHeartBeat(*this)};
    std::map<int, ClientRecord> clients;
    std::map<int, ODSInfoPtr> tasksByPid;
    // Owner of every scanner process started and not yet collected (the
    // scanner bounds count these).
    std::map<pid_t, int> scannerOwners;
    std::map<const WriteSocket*, int> connectionKinds;
    std::list<ChildRecord> childrenAwaitingExit;
    std::list<ChildRecord> childrenAwaitingConnection;
    // Temporary files of a task's earlier run whose process has not been
    // collected yet when the task was started again, by that process's id.
    std::map<pid_t, std::list<std::string>> earlierRunFiles;
    std::set<const WriteSocket*> monitorConnections;
    std::set<std::string> tempFiles;

private:
    MyDispatcher() = default;
    // Whether a console that has taken a frame within kReadingConsole has
    // `high` frames or more waiting.
    bool readingConsoleHolds(std::size_t high) const;
    std::map<std::string, Access> access_;
    void resendPendingQuestion(int uid);
    static void write_event(WriteSocket* connection, const char* name);
};

}  // namespace mw
