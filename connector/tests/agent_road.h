// The agent's side of the tests with the real broker: the process-wide proxy
// on a test broker's configuration, a recording notifier, the two task
// synchronizers, the tasks the agent stores, and waits for what the notifier
// hears. The includer includes the broker's test harness (broker_env.h of
// middleware/tests) first. Tests only.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_values.h"
#include "body_notifier.h"
#include "connector_imp.h"
#include "mw_proxy.h"
#include "text_conv.h"

namespace agenttest {

// Settings of a "VRIN_ODS" task scanning path (folders joined by ":").
inline VRSTD::CAutoPtr<VRPAR::Params> ods_params(const std::wstring& path, bool full) {
    auto settings = params_of({{L"ScanPath", path},
                               {L"Recursion", true},
                               {L"ExcludeDirs", std::wstring()},
                               {L"ExcludeMask", std::wstring()},
                               {L"Archives", true},
                               {L"Packed", true},
                               {L"SelfExtArchives", true},
                               {L"MailBases", true},
                               {L"MailPlain", true},
                               {L"Heuristic", true},
                               {L"Cure", false},
                               {L"Vcache", false},
                               {L"localfs", false},
                               {L"UseAVbasesSet", 0},
                               {L"Remove_If_CureFail", false},
                               {L"FollowSymlinks", false},
                               {L"FullScan", full}});
    return params_of({{L"VRIN_TASK_SETTINGS", settings}});
}

// Settings of a "VRUPD_TA_UPDATE_TASK" task without proxy.
inline VRSTD::CAutoPtr<VRPAR::Params> update_params() {
    return params_of({{L"VRIN_TASK_SETTINGS", params_of({{L"UseProxy", false},
                                                         {L"Source", 0},
                                                         {L"region", std::wstring(L"eu")},
                                                         {L"PassiveFtp", true},
                                                         {L"ConnectTimeout", 30}})}});
}

inline VRSTD::CAutoPtr<VRPAR::Params> task_info(const std::wstring& displayName) {
    return params_of({{L"DisplayName", displayName}, {L"vrprts-TaskMaxRunningTime", 0}});
}

// "kind id number" of a note, as the tables compare them.
inline std::string line_of(const Note& n) {
    return n.kind + " " + wstring2string(n.what) + " " + std::to_string(n.number);
}
inline std::vector<std::string> lines_of(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(line_of(n));
    return out;
}

class AgentRoad {
public:
    // The broker's configuration (install information at setupPath) must be
    // written; the proxy connects now and takes root's console at once.
    void attach(const std::string& setupPath) {
        ::setenv("QIV_APPSETUP_PATH", setupPath.c_str(), 1);
        proxy = MWProxy::get();
        notifier = new BodyNotifier();
        proxy->set_notifier(notifier);
        settings.Initialize(nullptr);
        tasks.Initialize(nullptr);
        // The connection is root's console once a request is answered.
        ipc::Response hello(ipc::Response::RT_REQUEST, "ods-list", "");
        proxy->call(hello);
    }
    void detach() {
        proxy.reset();
        MWProxy::stop();
        if (notifier) notifier->Release();
        notifier = nullptr;
        ::unsetenv("QIV_APPSETUP_PATH");
    }

    // The notes from index `from` up to and including the first one that
    // `last` accepts (a bound of `seconds` against a hang: then a failure
    // and what came).
    std::vector<Note> until(std::size_t from, const std::function<bool(const Note&)>& last,
                            int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto notes = notifier->notes();
            for (std::size_t k = from; k < notes.size(); ++k)
                if (last(notes[k]))
                    return std::vector<Note>(notes.begin() + from, notes.begin() + k + 1);
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the awaited notification did not come";
                return std::vector<Note>(notes.begin() + std::min(from, notes.size()), notes.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<Note> until_state(std::size_t from, const std::wstring& id, long state) {
        return until(from, [&](const Note& n) {
            return n.kind == "task" && n.what == id && n.number == state;
        });
    }
    std::size_t count() { return notifier->notes().size(); }

    // Stores a task as the agent does.
    void put(const std::wstring& id, const wchar_t* type, const VRPAR::Params* params,
             const std::wstring& displayName) {
        VRSCH::Task task;  // no schedule: started on demand
        auto info = task_info(displayName);
        settings.PutTask(id.c_str(), type, &task, params, info.get(), nullptr, nullptr);
    }
    std::vector<std::wstring> listed() {
        VRSTD::CCWSTRARR ids;
        settings.GetTasksList(ids);
        std::vector<std::wstring> out(ids.strings, ids.strings + ids.count);
        VRSTD_FreeArrayWSTR(ids.count, ids.strings);
        return out;
    }
    // GetTask of id; returns the task's type and display name.
    std::pair<std::wstring, std::wstring> get(const std::wstring& id) {
        wchar_t* type = nullptr;
        VRSCH::Task* task = nullptr;
        VRPAR::Params* params = nullptr;
        VRPAR::Params* info = nullptr;
        settings.GetTask(id.c_str(), type, &task, &params, &info);
        std::pair<std::wstring, std::wstring> out{
            type, VRPAR::GetStringValue(VRPAR::GetValue(info, L"DisplayName"))};
        VRSTD_FreeWSTR(type);
        delete task;
        params->Release();
        info->Release();
        return out;
    }
    // A request of the test's own over the connector's connection.
    ipc::Response call(const std::string& name, std::vector<ipc::Value> values = {}) {
        ipc::Response r(ipc::Response::RT_REQUEST, name, "");
        r.values = std::move(values);
        return proxy->call(r);
    }

    std::shared_ptr<MWProxy> proxy;
    BodyNotifier* notifier = nullptr;
    CONNTSTDLL::TaskSettingsSynchronizerImp settings;
    CONNTSTDLL::TasksSynchronizerImp tasks;
};

}  // namespace agenttest
