// Stand-in for the agent's connector interfaces (prefix VRCONN): what the
// plug-in implements (connector, synchronizers, GUI calls) and what the
// agent hands it (notifier, GUI call), in the agent's slot order, and the
// types of the plug-in's three entry points.
#pragma once

#include "vrerr.h"
#include "vrpar.h"
#include "vrsch.h"
#include "vrstd.h"

namespace VRCONN {

using TskState = int;
using TskAction = int;
using AppState = int;
using AppRtpState = int;
// Of a fixed width: the agent may pass any value, which the plug-in refuses.
enum AppAction : int { APP_ACTION_START = 0, APP_ACTION_STOP = 1 };

// Implemented by the agent and called by the plug-in. The order of the virtual functions is the
// binary interface: inserting, removing or moving one shifts the slots after it, and callers built
// against the old order would then reach the wrong function.
class VRSDK_API Notifier : public VRSTD::VRBaseQI {
public:
    // Reserved1 and Reserved2 are not pure, so an implementer need not define them. They have to
    // stay, because they hold the two slots before NotifyTaskState.
    virtual void Reserved1();
    virtual void Reserved2();
    virtual void NotifyTaskState(const wchar_t* taskId, TskState state, VRPAR::Params* body,
                                 VRSTD::precise_time_t time) = 0;
    virtual void NotifyTaskCompletion(const wchar_t* taskId, int percent,
                                      VRSTD::precise_time_t time) = 0;
    virtual void NotifyAppState(AppState state, VRPAR::Params* body,
                                VRSTD::precise_time_t time) = 0;
    virtual void PublishEvent(const wchar_t* type, VRPAR::Params* body,
                              VRSTD::precise_time_t time) = 0;
    virtual void NotifyAppPropertiesChanged(VRSTD::precise_time_t time) = 0;
    virtual void NotifyRtpState(AppRtpState state, int error) = 0;

protected:
    // Protected, so code that holds only a Notifier pointer cannot delete it and has to give it up
    // through Release.
    ~Notifier() override;
};

// Carries the outcome of a StartGuiCall back to its caller. It is reference-counted, so an
// implementation that completes the call after StartGuiCall has returned must hold its own
// reference until then.
class VRSDK_API GuiCall : public VRSTD::VRBaseQI {
public:
    virtual void CompleteGuiCall(long result, long reserved, VRERR::Error* error) = 0;

protected:
    ~GuiCall() override;
};

// The common base of both settings synchronizers. Its slots come before theirs, so a function
// added here moves every slot that SettingsSynchronizer and TaskSettingsSynchronizer declare.
class VRSDK_API SettingsSynchronizerBase : public VRSTD::VRBaseQI {
public:
    virtual void LockList(long timeout) = 0;
    virtual void UnlockList() = 0;
    virtual void LockItem(const wchar_t* name, long timeout) = 0;
    virtual void UnlockItem(const wchar_t* name) = 0;
    virtual int GetCapabilities() = 0;

protected:
    ~SettingsSynchronizerBase() override;
};

class VRSDK_API SettingsSynchronizer : public SettingsSynchronizerBase {
public:
    virtual void GetSectionsList(VRSTD::CCWSTRARR& list) = 0;
    virtual void GetSection(const wchar_t* section, VRPAR::Params* ignored,
                            VRPAR::Params** ppSettings) = 0;
    virtual void PutSection(const wchar_t* section, VRPAR::Params* data,
                            VRPAR::Params** ppUnsuported) = 0;
    virtual void DeleteSection(const wchar_t* section) = 0;

protected:
    ~SettingsSynchronizer() override;
};

class VRSDK_API TaskSettingsSynchronizer : public SettingsSynchronizerBase {
public:
    virtual void GetTasksList(VRSTD::CCWSTRARR& ids) = 0;
    // The four results have the types that VRPRTS_DeserializeTaskFromParams produces: a type
    // string, a task and two parameter trees, each handed back through a pointer.
    virtual void GetTask(const wchar_t* taskId, wchar_t*& taskType, VRSCH::Task** ppTask,
                         VRPAR::Params** ppParams, VRPAR::Params** ppTaskInfo) = 0;
    // The inputs are const and match those of VRPRTS_SerializeTaskToParams, so an implementation
    // can pass them straight on without changing the agent's objects.
    virtual void PutTask(const wchar_t* taskId, const wchar_t* taskType, const VRSCH::Task* task,
                         const VRPAR::Params* params, const VRPAR::Params* taskInfo,
                         VRPAR::Params** out1, VRPAR::Params** out2) = 0;
    virtual void DeleteTask(const wchar_t* taskId) = 0;
    virtual wchar_t* CreateNewTaskId() = 0;

protected:
    ~TaskSettingsSynchronizer() override;
};

class VRSDK_API TasksSynchronizer : public VRSTD::VRBaseQI {
public:
    virtual void GetTaskStatus(const wchar_t* taskId, TskState& state, VRPAR::Params** body,
                               VRSTD::precise_time_t& time) = 0;
    virtual void GetTaskCompletion(const wchar_t* taskId, int& percent,
                                   VRSTD::precise_time_t& time) = 0;
    virtual void SendTaskAction(const wchar_t* taskId, TskAction action) = 0;

protected:
    ~TasksSynchronizer() override;
};

class VRSDK_API AppSynchronizer : public VRSTD::VRBaseQI {
public:
    virtual void GetAppStatus(AppState& state, VRPAR::Params** body,
                              VRSTD::precise_time_t& time) = 0;
    virtual void GetAppStatistics(VRPAR::Params* filter, VRPAR::Params** ppStatistics) = 0;
    // Because AppAction has a fixed underlying type, a value such as 7 is valid in action. An
    // implementation must therefore handle values other than START and STOP explicitly.
    virtual void SendAppAction(AppAction action, VRPAR::Params* params) = 0;
    virtual void GetApplicationProperties(VRPAR::Params** ppData) = 0;
    virtual void GetRtpState(AppRtpState& state, int& error) = 0;

protected:
    ~AppSynchronizer() override;
};

class VRSDK_API AppFirewallHook : public VRSTD::VRBaseQI {
public:
    virtual void SetPortsToOpenList(VRPAR::Params* ports) = 0;

protected:
    ~AppFirewallHook() override;
};

class VRSDK_API AppGuiCalls : public VRSTD::VRBaseQI {
public:
    // Returns nothing itself: the outcome is reported through call, by CompleteGuiCall.
    virtual void StartGuiCall(const wchar_t* callType, const wchar_t* second, GuiCall* call,
                              VRPAR::Params* params) = 0;
    virtual void OnGuiConnectionClosed(const wchar_t* name) = 0;

protected:
    ~AppGuiCalls() override;
};

// The root object from which the synchronizers are obtained. Parts built on PartOf forward AddRef
// and Release to their owner, so a reference to such a part keeps the whole connector alive, and
// releasing the part releases the connector.
class VRSDK_API Connector : public VRSTD::VRBaseQI {
public:
    virtual void CreateSettingsSynchronizer(SettingsSynchronizer** pp) = 0;
    virtual void CreatePolicySynchronizer(SettingsSynchronizer** pp) = 0;
    virtual void CreateTaskSettingsSynchronizer(TaskSettingsSynchronizer** pp) = 0;
    virtual void CreateTasksSynchronizer(TasksSynchronizer** pp) = 0;
    virtual void CreateAppSynchronizer(AppSynchronizer** pp) = 0;
    // A part that receives this notifier through PartOf::OnStartIntegration keeps a counted
    // reference to it until it is given another one or null.
    virtual void StartIntegration(Notifier* notifier) = 0;
    virtual void StopIntegration() = 0;

protected:
    ~Connector() override;
};

}  // namespace VRCONN

// The plug-in's entry points, as the agent finds them by name.
using VRCONN_Init_t = int (*)();
using VRCONN_Deinit_t = int (*)();
using VRCONN_CreateConnector_t = void (*)(void*, void*, VRCONN::Connector** ppConnector,
                                          VRERR::Error** ppError);
