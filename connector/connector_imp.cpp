/*
 * Carries out the agent's calls on the connector and the parts it owns, turning them into broker
 * requests, task-settings work or notifications set-up. Initialize gives each part its owner and
 * then brings up the broker proxy, so it has to run before a part is handed out. Parts reach the
 * agent through QueryInterface, which takes the reference. StartIntegration spreads one notifier
 * over the proxy and the parts, and StopIntegration takes it back from the parts and stops the
 * proxy. Task actions go out as broker requests, and their effects come back later as events, with
 * the proxy's update record linking a requested stop to the end of that run.
 */
#include "connector_imp.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <stdexcept>

#include "task_settings.h"
#include "tasks_sync.h"

namespace {

const wchar_t* const kErrorModule = L"VRSTD";

// Both names are matched whole and case-sensitively by wcscmp in StartGuiCall, so a changed
// character makes the call fall into the unsupported branch.
const wchar_t* const kGuiCallType1 = L"Velmor Qiv for Linux Servers-CallType1";
const wchar_t* const kGuiCallType2 = L"Velmor Qiv for Linux Servers-CallType2";

}  // namespace

// The function-local static is built on first use, under the language's own locking, so a
// connector created early or from several threads at once finds the count ready.
VRSTD::LockCount& module_lock_count() {
    static VRSTD::LockCount count;
    return count;
}

// Empty because calls are accepted from any thread; there is no owning thread to compare with.
void CONNTSTDLL_CheckThread() {}

namespace CONNTSTDLL {

// The file and line recorded are those of this helper, the same for each error raised through it,
// so the code and the argument name are what tell such errors apart.
void throw_error(long code, const wchar_t* argument) {
    VRERR_throwError(kErrorModule, code, __FILE__, __LINE__, nullptr, argument);
}

// A macro rather than a function, so that the report carries the text of the condition and the
// line of the caller.
#define QIV_REPORT(cond) VRSTD::assertion_check((cond), #cond, __FILE__, __LINE__)

// The list lock is bookkeeping, not mutual exclusion: a second LockList does not wait for the
// first, it fails the check. The mutex covers just the flag and the set of names and is released
// before the call returns.
template <class I>
void SettingsSynchronizerBaseImpl<I>::LockList(long) {
    guarded([&] {
        std::lock_guard<std::mutex> lock(lock_mtx_);
        QIV_REPORT(!m_bListLock);
        m_bListLock = true;
    });
}
// Items have to be unlocked before the list, since the set of locked names is checked to be empty
// here.
template <class I>
void SettingsSynchronizerBaseImpl<I>::UnlockList() {
    guarded([&] {
        std::lock_guard<std::mutex> lock(lock_mtx_);
        QIV_REPORT(m_bListLock);
        QIV_REPORT(m_setLockedItems.empty());
        m_bListLock = false;
    });
}
// A null or empty name is refused before the set is touched, as a null pointer cannot be turned
// into a string. Locking a name that is already in the set fails the check.
template <class I>
void SettingsSynchronizerBaseImpl<I>::LockItem(const wchar_t* szwName, long) {
    guarded([&] {
        if (szwName == nullptr || *szwName == 0) throw_error(kErrArgument, L"szwName");
        std::lock_guard<std::mutex> lock(lock_mtx_);
        QIV_REPORT(m_setLockedItems.find(szwName) == m_setLockedItems.end());
        m_setLockedItems.insert(szwName);
    });
}
template <class I>
void SettingsSynchronizerBaseImpl<I>::UnlockItem(const wchar_t* szwName) {
    guarded([&] {
        if (szwName == nullptr || *szwName == 0) throw_error(kErrArgument, L"szwName");
        std::lock_guard<std::mutex> lock(lock_mtx_);
        QIV_REPORT(m_setLockedItems.find(szwName) != m_setLockedItems.end());
        m_setLockedItems.erase(szwName);
    });
}
template <class I>
int SettingsSynchronizerBaseImpl<I>::GetCapabilities() {
    CONNTSTDLL_CheckThread();
    return 3;
}
// Whoever locked the list or an item must have unlocked it by now. No mutex is taken, because no
// other thread may still use an object that is being destroyed.
template <class I>
SettingsSynchronizerBaseImpl<I>::~SettingsSynchronizerBaseImpl() {
    QIV_REPORT(!m_bListLock);
    QIV_REPORT(m_setLockedItems.empty());
}
// The member bodies are visible in this source file alone, so each interface used with the
// template needs its explicit instantiation here or other units fail to link.
template class SettingsSynchronizerBaseImpl<VRCONN::SettingsSynchronizer>;
template class SettingsSynchronizerBaseImpl<VRCONN::TaskSettingsSynchronizer>;

void TaskSettingsSynchronizerImp::GetTasksList(VRSTD::CCWSTRARR& ids) {
    guarded([&] { task_settings_list(ids); });
}
// Only taskId is checked here; the output pointers go on to task_settings_get as they came.
void TaskSettingsSynchronizerImp::GetTask(const wchar_t* taskId, wchar_t*& taskType,
                                          VRSCH::Task** ppTask, VRPAR::Params** ppParams,
                                          VRPAR::Params** ppTaskInfo) {
    guarded([&] {
        if (taskId == nullptr) throw_error(kErrArgument, L"taskId");
        task_settings_get(taskId, taskType, ppTask, ppParams, ppTaskInfo);
    });
}
// The last two output parameters are unnamed and never written, so the caller finds in them what
// it put there.
void TaskSettingsSynchronizerImp::PutTask(const wchar_t* taskId, const wchar_t* taskType,
                                          const VRSCH::Task* task, const VRPAR::Params* params,
                                          const VRPAR::Params* taskInfo, VRPAR::Params**,
                                          VRPAR::Params**) {
    guarded([&] {
        if (taskId == nullptr) throw_error(kErrArgument, L"taskId");
        if (taskType == nullptr) throw_error(kErrArgument, L"taskType");
        task_settings_put(taskId, taskType, task, params, taskInfo);
    });
}
void TaskSettingsSynchronizerImp::DeleteTask(const wchar_t* taskId) {
    guarded([&] {
        if (taskId == nullptr) throw_error(kErrArgument, L"taskId");
        task_settings_delete(taskId);
    });
}
wchar_t* TaskSettingsSynchronizerImp::CreateNewTaskId() {
    return guarded([&] { return VRSTD_CreateGloballyUniqueString(); });
}

// The answer is the same for each task: state 7, the number the event bridge also sends for a
// stopped run, with the current time. The body pointer is not written. Changes of state reach the
// agent through the notifier instead.
void TasksSynchronizerImp::GetTaskStatus(const wchar_t*, VRCONN::TskState& state, VRPAR::Params**,
                                         VRSTD::precise_time_t& time) {
    guarded([&] {
        state = 7;
        time = VRSTD::precise_time_t::Now();
    });
}

// Only a reference of kind 1 is looked up at the broker. Other tasks, a broker error and a scan
// with no files counted yet all give 0 rather than a failure.
void TasksSynchronizerImp::GetTaskCompletion(const wchar_t* taskId, int& percent,
                                             VRSTD::precise_time_t& time) {
    guarded([&] {
        if (taskId == nullptr) throw_error(kErrArgument, L"taskId");
        const BrokerTaskRef ref = mware_get_taskid(taskId);
        int result = 0;
        if (ref.kind == 1) {
            ipc::Response req(ipc::Response::RT_REQUEST, "ods-get", "");
            req.values.push_back(ipc::Value(ref.id));
            const ipc::Response got = mw_call(req);
            if (got.error.empty()) {
                // Widened before multiplying: 30,000,000 scanned files times 100 would overflow an
                // int. The division truncates and the result is capped, so 50 of 200 gives 25, 1
                // of 300 gives 0, and 310 of 300 gives 103, cut to 100.
                const long long scanned = static_cast<int>(got[0]["scanned_files"]);
                const long long total = static_cast<int>(got[0]["total_files"]);
                if (total > 0 && scanned > 0)
                    result = static_cast<int>(std::min<long long>(scanned * 100 / total, 100));
            }
        }
        percent = result;
        time = VRSTD::precise_time_t::Now();
    });
}

// The reference decides the route: kind 1 carries a scan number, anything else a schedule id whose
// entry is fetched to learn its type. For an entry of non-zero type, action 5 starts it, action 0
// stops it, and other actions return without a request or an error.
void TasksSynchronizerImp::SendTaskAction(const wchar_t* taskId, VRCONN::TskAction action) {
    guarded([&] {
        if (taskId == nullptr) throw_error(kErrArgument, L"taskId");
        const BrokerTaskRef ref = mware_get_taskid(taskId);
        if (ref.kind == 1) {
            // A scan task whose schedule entry is gone: its number is no
            // schedule id, so the task itself is acted on; there is no entry
            // to start.
            if (!change_state_of_ods(ref.id, action)) throw_error(kErrFailed);
            return;
        }
        const int id = ref.id;
        auto req = [](const char* name, std::vector<ipc::Value> values) {
            ipc::Response r(ipc::Response::RT_REQUEST, name, "");
            r.values = std::move(values);
            return r;
        };
        const ipc::Response entry = mw_call(req("sched-get", {ipc::Value(id)}));
        if (!entry.error.empty()) throw_error(kErrFailed);
        const int type = entry[0]["type"];
        // Turns a broker's refusal into kErrFailed, so a request sent through here either was
        // accepted or ends the operation.
        auto accepted = [&](const ipc::Response& r) {
            if (!mw_call(r).error.empty()) throw_error(kErrFailed);
        };
        if (type != 0) {
            if (action == 5) {
                accepted(req("sched-exec", {ipc::Value(id), ipc::Value(id)}));
            } else if (action == 0) {
                // Marked before the request: the end of the run may reach the
                // event thread before this thread has the answer.
                auto proxy = MWProxy::get();
                // event_updater_stop reads this flag to choose between state 7 (stopped) and state
                // 4 (completed).
                auto mark = [&](bool on) {
                    proxy->update_upd_info([on](MWProxy::ODSInfo& r) { r.stop_requested = on; });
                };
                mark(true);
                try {
                    accepted(req("root-updater-stop", {ipc::Value(id)}));
                } catch (...) {
                    // The stop was not accepted, so the run goes on; a flag left set would make
                    // its ordinary end look like a requested stop.
                    mark(false);
                    throw;
                }
            }
            return;
        }
        const int odsId = entry[0]["odsid"];
        // The scan itself is tried first. Only when that returns false for action 5 is the
        // schedule entry executed to start it; for other actions false is not reported, unlike in
        // the kind 1 branch above.
        if (!change_state_of_ods(odsId, action) && action == 5)
            accepted(req("sched-exec", {ipc::Value(id), ipc::Value(id)}));
    });
}

// The call is completed before this method returns, so the GuiCall must be ready to be called back
// at once. An unknown or null type completes with kErrUnsupported and no error object.
void AppGuiCallImp::StartGuiCall(const wchar_t* callType, const wchar_t*, VRCONN::GuiCall* call,
                                 VRPAR::Params*) {
    guarded([&] {
        if (call == nullptr) throw_error(kErrArgument, L"call");
        if (callType != nullptr && std::wcscmp(callType, kGuiCallType1) == 0) {
            call->CompleteGuiCall(0, 0, nullptr);
        } else if (callType != nullptr && std::wcscmp(callType, kGuiCallType2) == 0) {
            // Owns the reference e is created with, so the error stays valid through
            // CompleteGuiCall and is released even if that call throws.
            VRSTD::CAutoPtr<VRERR::Error> error;
            VRERR::Error* e = nullptr;
            VRERR_CreateError(&e, kErrorModule, kErrUnsupported, __FILE__, __LINE__, nullptr,
                              nullptr);
            error.Attach(e);
            VRERR::SayFailure(5, e, L"CONNTSTDLL", __FILE__, __LINE__);
            call->CompleteGuiCall(-1, 0, e);
        } else {
            call->CompleteGuiCall(kErrUnsupported, 0, nullptr);
        }
    });
}

void AppGuiCallImp::OnGuiConnectionClosed(const wchar_t*) {}

// A null ppObject is an error, while an unknown name just gives false with *ppObject null. Two
// pointers are tracked: found for the counting, face for the caller, who will read the void* as
// the requested interface and so needs exactly that base's address.
bool ConnectorImp::QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) {
    return guarded([&] {
        if (ppObject == nullptr) throw_error(kErrArgument, L"ppObject");
        *ppObject = nullptr;
        if (iid == nullptr) return false;
        VRSTD::VRBaseQI* found = nullptr;
        void* face = nullptr;
        // Compared by content, as equal names in different modules may lie at different addresses.
        auto is = [&](const char* name) { return std::strcmp(iid, name) == 0; };
        if (is("VRSTD::VRBaseQI") || is("VRCONN::Connector")) {
            found = this;
            face = static_cast<VRCONN::Connector*>(this);
        } else if (is("CONNTSTDLL::SettingsSync")) {
            found = &settings_;
            face = static_cast<VRCONN::SettingsSynchronizer*>(&settings_);
        } else if (is("VRCONN::TaskSettingsSynchronizer")) {
            found = &task_settings_;
            face = static_cast<VRCONN::TaskSettingsSynchronizer*>(&task_settings_);
        } else if (is("VRCONN::TasksSynchronizer")) {
            found = &tasks_;
            face = static_cast<VRCONN::TasksSynchronizer*>(&tasks_);
        } else if (is("VRCONN::AppSynchronizer")) {
            found = static_cast<VRCONN::AppSynchronizer*>(&app_);
            face = found;
        } else if (is("VRCONN::AppFirewallHook")) {
            found = app_.firewall_hook();
            face = found;
        } else if (is("VRCONN::AppGuiCalls")) {
            found = &gui_;
            face = static_cast<VRCONN::AppGuiCalls*>(&gui_);
        }
        // A null firewall hook ends here in the same way as an unknown name.
        if (found == nullptr) return false;
        // The reference belongs to the caller; for a part it is counted on the connector.
        found->AddRef();
        *ppObject = face;
        return true;
    });
}

// The iid must name the interface T stands for: the cast to void** removes the type, and nothing
// later would notice a mismatch. The reference comes from QueryInterface, so none is added here.
template <class T>
void ConnectorImp::create_part(const char* iid, T** pp) {
    guarded([&] {
        if (pp == nullptr) throw_error(kErrArgument, L"ppSynchronizer");
        QueryInterface(iid, reinterpret_cast<void**>(pp));
        VRSTD::assertion_check(*pp != nullptr, "*ppSynchronizer", __FILE__, __LINE__);
    });
}

void ConnectorImp::CreateSettingsSynchronizer(VRCONN::SettingsSynchronizer** pp) {
    create_part("CONNTSTDLL::SettingsSync", pp);
}
void ConnectorImp::CreatePolicySynchronizer(VRCONN::SettingsSynchronizer**) {
    CONNTSTDLL_CheckThread();
}
void ConnectorImp::CreateTaskSettingsSynchronizer(VRCONN::TaskSettingsSynchronizer** pp) {
    create_part("VRCONN::TaskSettingsSynchronizer", pp);
}
void ConnectorImp::CreateTasksSynchronizer(VRCONN::TasksSynchronizer** pp) {
    create_part("VRCONN::TasksSynchronizer", pp);
}
void ConnectorImp::CreateAppSynchronizer(VRCONN::AppSynchronizer** pp) {
    create_part("VRCONN::AppSynchronizer", pp);
}

// The proxy is fetched before the parts are told, so if it cannot be had the parts keep the
// notifier they had before. Event handlers take the notifier from the proxy, not from this object.
void ConnectorImp::StartIntegration(VRCONN::Notifier* notifier) {
    guarded([&] {
        notifier_ = VRSTD::CAutoPtr<VRCONN::Notifier>(notifier);
        MWProxy::get()->set_notifier(notifier);
        settings_.OnStartIntegration(notifier);
        task_settings_.OnStartIntegration(notifier);
        tasks_.OnStartIntegration(notifier);
        app_.OnStartIntegration(notifier);
    });
}

// A null notifier is how the parts learn that integration has ended. The proxy is stopped last,
// once they have let go of theirs.
void ConnectorImp::StopIntegration() {
    guarded([&] {
        for (int i = 0; i < 2; ++i) {
            std::cout << "virtual void CONNTSTDLL::ConnectorImp::StopIntegration()" << std::endl;
        }
        notifier_.Reset();
        settings_.OnStartIntegration(nullptr);
        task_settings_.OnStartIntegration(nullptr);
        tasks_.OnStartIntegration(nullptr);
        app_.OnStartIntegration(nullptr);
        MWProxy::stop();
    });
}

void ConnectorImp::Initialize() {
    std::cout << "void CONNTSTDLL::ConnectorImp::Initialize()" << std::endl;
    settings_.Initialize(this);
    task_settings_.Initialize(this);
    tasks_.Initialize(this);
    // tasks_ is passed as the sink, so starts and stops seen by the application synchronizer set
    // its app_running_ flag.
    app_.Initialize(this, tasks_.sink());
    gui_.Initialize(this);
    // Connecting comes last, when the parts are wired. Only std::exception is translated here;
    // anything else passes to the caller unchanged.
    try {
        MWProxy::get();
    } catch (const std::exception& e) {
        std::cout << "runtime_error: " << e.what() << std::endl;
        throw_error(kErrCreate);
    }
}

}  // namespace CONNTSTDLL
