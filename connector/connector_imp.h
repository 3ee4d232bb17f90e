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
#include <string>

#include "app_sync.h"
#include "mw_proxy.h"
#include "parts.h"
#include "settings_sync.h"
#include "vrconn.h"

// Counts live connectors; VRCONN_Deinit waits for 0.
VRSTD::LockCount& module_lock_count();

namespace CONNTSTDLL {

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
    // Whether the application synchronizer last reported the application
    // running.
    bool app_running() const { return app_running_; }

private:
    std::atomic<bool> app_running_{false};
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
