// The connector object the agent creates, with the synchronizers and the
// GUI-call handler it owns as member objects. Parts keep no count of their
// own: their AddRef, Release and QueryInterface forward to the connector,
// so a synchronizer handed out keeps the whole connector alive.
//
// The agent may call from any thread; the connector adds no lock of its
// own beyond its counted members. No exception but the agent's error
// objects (VRERR::Error*) leaves an operation: any other failure becomes
// error 1186.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "mw_proxy.h"
#include "vrconn.h"

// Counts live connectors; VRCONN_Deinit waits for 0.
VRSTD::LockCount& module_lock_count();

// Checks made first by every interface operation; none at present.
void CONNTSTDLL_CheckThread();

namespace CONNTSTDLL {

// Told by the application synchronizer when the application starts or stops.
class AppStateSink {
public:
    virtual void OnAppStopped() = 0;
    virtual void OnAppStarted() = 0;

protected:
    ~AppStateSink() = default;
};

// AddRef, Release and QueryInterface of a part, forwarded to its owner.
template <class Interface>
class PartOf : public Interface {
public:
    void Initialize(VRSTD::VRBaseQI* owner) { owner_ = owner; }
    unsigned long AddRef() override { return owner_->AddRef(); }
    unsigned long Release() override { return owner_->Release(); }
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override {
        return owner_->QueryInterface(iid, ppObject);
    }
    // Keeps a counted reference to the notifier (null releases it).
    void OnStartIntegration(VRCONN::Notifier* notifier) {
        notifier_ = VRSTD::CAutoPtr<VRCONN::Notifier>(notifier);
    }
    ~PartOf() override = default;

protected:
    VRSTD::VRBaseQI* owner_ = nullptr;
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier_;
};

// The list and item locks of both settings synchronizers: bookkeeping only
// (nothing waits); misuse is reported as a non-fatal assertion. Guarded, as
// the agent's threads call at once.
template <class Interface>
class SettingsSynchronizerBaseImpl : public PartOf<Interface> {
public:
    void LockList(long timeout) override;
    void UnlockList() override;
    void LockItem(const wchar_t* name, long timeout) override;
    void UnlockItem(const wchar_t* name) override;
    int GetCapabilities() override;
    ~SettingsSynchronizerBaseImpl() override;

private:
    std::mutex lock_mtx_;
    std::set<std::wstring> m_setLockedItems;
    bool m_bListLock = false;
};

class SettingsSync : public SettingsSynchronizerBaseImpl<VRCONN::SettingsSynchronizer> {};

class SettingsSynchronizerImpl : public SettingsSync {
public:
    void GetSectionsList(VRSTD::CCWSTRARR& list) override;
    void GetSection(const wchar_t* section, VRPAR::Params* ignored,
                    VRPAR::Params** ppSettings) override;
    void PutSection(const wchar_t* section, VRPAR::Params* data,
                    VRPAR::Params** ppUnsuported) override;
    void DeleteSection(const wchar_t* section) override;
};

class TaskSettingsSynchronizerImp
    : public SettingsSynchronizerBaseImpl<VRCONN::TaskSettingsSynchronizer> {
public:
    void GetTasksList(VRSTD::CCWSTRARR& ids) override;
    void GetTask(const wchar_t* taskId, wchar_t*& taskType, VRSCH::Task** ppTask,
                 VRPAR::Params** ppParams, VRPAR::Params** ppTaskInfo) override;
    void PutTask(const wchar_t* taskId, const wchar_t* taskType, const VRSCH::Task* task,
                 const VRPAR::Params* params, const VRPAR::Params* taskInfo, VRPAR::Params** out1,
                 VRPAR::Params** out2) override;
    void DeleteTask(const wchar_t* taskId) override;
    wchar_t* CreateNewTaskId() override;
};

class TasksSynchronizerImp : public PartOf<VRCONN::TasksSynchronizer>, public AppStateSink {
public:
    void GetTaskStatus(const wchar_t* taskId, VRCONN::TskState& state, VRPAR::Params** body,
                       VRSTD::precise_time_t& time) override;
    void GetTaskCompletion(const wchar_t* taskId, int& percent,
                           VRSTD::precise_time_t& time) override;
    void SendTaskAction(const wchar_t* taskId, VRCONN::TskAction action) override;
    void OnAppStopped() override { app_running_ = false; }
    void OnAppStarted() override { app_running_ = true; }
    AppStateSink* sink() { return this; }

private:
    std::atomic<bool> app_running_{false};
};

class AppSynchronizerImp : public PartOf<VRCONN::AppSynchronizer>, public VRCONN::AppFirewallHook {
public:
    // Both faces share these.
    unsigned long AddRef() override { return owner_->AddRef(); }
    unsigned long Release() override { return owner_->Release(); }
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override {
        return owner_->QueryInterface(iid, ppObject);
    }
    void Initialize(VRSTD::VRBaseQI* owner, AppStateSink* sink);
    void GetAppStatus(VRCONN::AppState& state, VRPAR::Params** body,
                      VRSTD::precise_time_t& time) override;
    void GetAppStatistics(VRPAR::Params* filter, VRPAR::Params** ppStatistics) override;
    void SendAppAction(VRCONN::AppAction action, VRPAR::Params* params) override;
    void GetApplicationProperties(VRPAR::Params** ppData) override;
    void GetRtpState(VRCONN::AppRtpState& state, int& error) override;
    void SetPortsToOpenList(VRPAR::Params* ports) override;
    VRCONN::AppFirewallHook* firewall_hook() { return this; }

private:
    AppStateSink* sink_ = nullptr;
};

class AppGuiCallImp : public PartOf<VRCONN::AppGuiCalls> {
public:
    void StartGuiCall(const wchar_t* callType, const wchar_t* second, VRCONN::GuiCall* call,
                      VRPAR::Params* params) override;
    void OnGuiConnectionClosed(const wchar_t* name) override;
};

// Adds itself to the module's count of live connectors first, and leaves it
// last, after every other member is gone.
class ModuleRef {
public:
    ModuleRef() { module_lock_count().Lock(); }
    ~ModuleRef() { module_lock_count().Unlock(); }
    ModuleRef(const ModuleRef&) = delete;
    ModuleRef& operator=(const ModuleRef&) = delete;
};

class ConnectorImp : public VRSTD::VRBaseImpl<VRCONN::Connector> {
public:
    ConnectorImp() = default;
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override;
    void CreateSettingsSynchronizer(VRCONN::SettingsSynchronizer** pp) override;
    void CreatePolicySynchronizer(VRCONN::SettingsSynchronizer** pp) override;
    void CreateTaskSettingsSynchronizer(VRCONN::TaskSettingsSynchronizer** pp) override;
    void CreateTasksSynchronizer(VRCONN::TasksSynchronizer** pp) override;
    void CreateAppSynchronizer(VRCONN::AppSynchronizer** pp) override;
    void StartIntegration(VRCONN::Notifier* notifier) override;
    void StopIntegration() override;
    // Wires the parts and connects to the broker; a failure to connect is
    // written to standard output and thrown as error 1183.
    void Initialize();

protected:
    ~ConnectorImp() override = default;

private:
    template <class T>
    void create_part(const char* iid, T** pp);

    ModuleRef module_ref_;
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier_;
    SettingsSynchronizerImpl settings_;
    TaskSettingsSynchronizerImp task_settings_;
    TasksSynchronizerImp tasks_;
    AppSynchronizerImp app_;
    AppGuiCallImp gui_;
};

}  // namespace CONNTSTDLL
