// The application synchronizer: the product's running state as the
// administration system sees it (a flag of the connector's own, passed on
// to the tasks synchronizer), its statistics and properties from the
// broker, and the state of the real-time protection. Its second face, the
// firewall hook, only traces.
//
// Thread-safety: the agent may call from any thread. A start or stop
// action tests and changes the state in one step, under a lock that also
// orders its notifications; the notifier is held as a counted reference
// under a lock of its own and used through a counted copy.
#pragma once

#include <atomic>
#include <mutex>

#include "parts.h"
#include "vrconn.h"

namespace CONNTSTDLL {

class AppSynchronizerImp : public PartOf<VRCONN::AppSynchronizer>, public VRCONN::AppFirewallHook {
public:
    // Both faces share these.
    unsigned long AddRef() override { return owner_->AddRef(); }
    unsigned long Release() override { return owner_->Release(); }
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override {
        return owner_->QueryInterface(iid, ppObject);
    }
    // Keeps the owner (not counted) and the sink, and tells the sink the
    // state the application starts in (running).
    void Initialize(VRSTD::VRBaseQI* owner, AppStateSink* sink);
    // Keeps a counted reference to the notifier (null releases it).
    void OnStartIntegration(VRCONN::Notifier* notifier);

    // state := 1 running or 0 stopped; time := now; the Params pointer is
    // not written.
    void GetAppStatus(VRCONN::AppState& state, VRPAR::Params** body,
                      VRSTD::precise_time_t& time) override;
    // *ppStatistics := "UpdaterStat", "RtpStat" and "OnDemandStat" from the
    // broker's "get-statistics" (one reference), or null when the answer
    // lacks a field or has one of another type. Null ppStatistics: 1187
    // "ppStatistics"; a failed exchange: 1186.
    void GetAppStatistics(VRPAR::Params* filter, VRPAR::Params** ppStatistics) override;
    // Start (0) or stop (1) as seen by the administration system; nothing
    // goes to the broker. Another action: 1187 "nAction"; a start while
    // running or a stop while stopped: 1193, and nothing changes. Tells the
    // sink, then the notifier (when set): the protection state (7 started,
    // 1 stopped) and the application state.
    void SendAppAction(VRCONN::AppAction action, VRPAR::Params* params) override;
    // *ppData := "VRCONN_UPDATE_INFO_1" (from "updater-get") and
    // "VRCONN_COMPONENTS_INFO_1" (no value). Null ppData: 1187 "ppData"; a
    // failed exchange or an answer without its fields: 1186.
    void GetApplicationProperties(VRPAR::Params** ppData) override;
    // state := 4 while a monitor is attached, else 1; error := 0. A failed
    // exchange, or an answer without its bool: 1186, and nothing written.
    void GetRtpState(VRCONN::AppRtpState& state, int& error) override;
    // Traces and does nothing else.
    void SetPortsToOpenList(VRPAR::Params* ports) override;
    VRCONN::AppFirewallHook* firewall_hook() { return this; }

private:
    VRSTD::CAutoPtr<VRCONN::Notifier> notifier() const;

    AppStateSink* sink_ = nullptr;
    std::atomic<int> state_{1};
    // Held for a whole start or stop action.
    std::mutex action_mtx_;
    // Guards the notifier reference of PartOf.
    mutable std::mutex notifier_mtx_;
};

}  // namespace CONNTSTDLL
