/*
 * Answers the administration system from two sources: a running flag held in this object, and the
 * broker, asked by named requests. Broker answers are read field by field from value 0 and
 * repacked into nested parameter containers, whose reference is detached to the caller. Start and
 * stop actions never reach the broker; they flip the flag, then tell the sink and the current
 * notifier. Initialize has to come first, because reference counting goes through the owner it
 * stores.
 */
#include "app_sync.h"

#include <exception>
#include <vector>

#include "event_bridge.h"
#include "ipc/response.h"
#include "mw_proxy.h"
#include "tasks_sync.h"
#include "text_conv.h"

namespace {

const wchar_t* const kTraceModule = L"CONNTSTDLL";
const wchar_t* const kDisplayName = L"Velmor Qiv for Linux Servers";
const wchar_t* const kProdVersion = L"5.7.17.1";

// Polling and notification use different values for active protection: GetRtpState reports 4,
// while a start action announces 7. Both use 1 for stopped.
constexpr int kRtpStopped = 1, kRtpRunning = 4, kRtpStarted = 7;

ipc::Response request(const std::string& name) {
    return ipc::Response(ipc::Response::RT_REQUEST, name, "");
}

// A broker time (seconds since 1970) as the administration system's time
// value; the marker -1 ("no time") stays -1.
VRSTD::precise_time_t time_value(long long seconds) {
    // Scales seconds to milliseconds, so 2 becomes 2000. Any negative input, not just -1,
    // collapses to -1.
    return VRSTD::precise_time_t{seconds < 0 ? -1 : seconds * 1000};
}
VRSTD::precise_time_t time_of(const ipc::Value& v) {
    return time_value(static_cast<long>(v));
}
long long count_of(const ipc::Value& v) {
    return static_cast<long long>(v);
}

// The raw pointer filled by CreateParamsBody is attached to the smart pointer at once, so an
// exception thrown later while a larger container is being built still releases it.
VRSTD::CAutoPtr<VRPAR::Params> params_of(const std::vector<VRPAR::param_entry_t>& entries) {
    VRPAR::Params* p = nullptr;
    VRPAR::CreateParamsBody(entries.data(), entries.size(), &p);
    VRSTD::CAutoPtr<VRPAR::Params> out;
    out.Attach(p);
    return out;
}

// The three containers of the statistics from value 0 of "get-statistics";
// throws ipc::Exception for a missing field or one of another type.
VRSTD::CAutoPtr<VRPAR::Params> statistics_of(const ipc::Value& s) {
    // Each field is converted while its container is built, so one bad field abandons the whole
    // result; the smart pointers release whatever was already made.
    auto updater = params_of({
        {L"SignaturesReleaseDate", time_of(s["upd_signatures_date"])},
        {L"LastUpdateDate", time_of(s["upd_date"])},
        {L"NextUpdateDate", time_of(s["upd_next_time"])},
        {L"SignaturesCount", count_of(s["upd_signatures"])},
        {L"LastUpdateSize", count_of(s["upd_last_size"])},
    });
    auto rtp = params_of({
        {L"AllScanObjectsCount", count_of(s["mon_checked"])},
        {L"DangerousObjectsFound", count_of(s["mon_viruses"])},
        {L"NonCuredObjectsCount", count_of(s["mon_nocure"])},
        {L"CuredObjectsCount", count_of(s["mon_cured"])},
        {L"ScanErrorsCount", count_of(s["mon_errors"])},
        {L"LastScanDate", time_of(s["mon_lastrun"])},
        {L"LastDangerousObject", string2wstring(s["mon_last_obj"].as_string())},
    });
    auto onDemand = params_of({
        {L"AllScanObjectsCount", count_of(s["scan_checked"])},
        {L"CuredObjectsCount", count_of(s["scan_cured"])},
        {L"NonCuredObjectsCount", count_of(s["scan_nocure"])},
        {L"DeletedObjectsCount", count_of(s["scan_removed"])},
        {L"InfectedObjectsFound", count_of(s["scan_viruses"])},
        {L"SuspiciousObjectsFound", count_of(s["scan_susp"])},
        {L"ScanErrorsCount", count_of(s["scan_errors"])},
        {L"LastScanningObject", string2wstring(s["scan_last_obj"].as_string())},
        {L"LastFullScanDate", time_of(s["scan_full_date"])},
    });
    return params_of({{L"UpdaterStat", updater}, {L"RtpStat", rtp}, {L"OnDemandStat", onDemand}});
}

}  // namespace

namespace CONNTSTDLL {

// state_ is 1 from construction, so the sink gets its start call here without any action. A start
// action sent next is refused until a stop has happened. Both pointers are stored without a lock,
// so this must finish before other threads use the object.
void AppSynchronizerImp::Initialize(VRSTD::VRBaseQI* owner, AppStateSink* sink) {
    owner_ = owner;
    sink_ = sink;
    if (sink_ != nullptr) sink_->OnAppStarted();
}

void AppSynchronizerImp::OnStartIntegration(VRCONN::Notifier* notifier) {
    // Takes the new reference before locking. After the swap this variable holds the old notifier,
    // whose final release may run foreign code that must not run under the lock.
    VRSTD::CAutoPtr<VRCONN::Notifier> incoming(notifier);
    {
        std::lock_guard<std::mutex> lock(notifier_mtx_);
        std::swap(notifier_, incoming);
    }
    // The replaced notifier is released here, outside the lock.
}

// Returns a counted copy, so a notifier in use stays alive even if OnStartIntegration replaces it
// meanwhile.
VRSTD::CAutoPtr<VRCONN::Notifier> AppSynchronizerImp::notifier() const {
    std::lock_guard<std::mutex> lock(notifier_mtx_);
    return notifier_;
}

void AppSynchronizerImp::GetAppStatus(VRCONN::AppState& state, VRPAR::Params**,
                                      VRSTD::precise_time_t& time) {
    CONNTSTDLL_CheckThread();
    // Reads the atomic without action_mtx_, so a caller can see the new state before the sink and
    // notifier have been told of it.
    state = state_;
    time = VRSTD::precise_time_t::Now();
}

void AppSynchronizerImp::GetAppStatistics(VRPAR::Params*, VRPAR::Params** ppStatistics) {
    guarded([&] {
        if (ppStatistics == nullptr) throw_error(kErrArgument, L"ppStatistics");
        *ppStatistics = nullptr;
        // Stands outside the try block on purpose: a failed exchange must reach the caller as an
        // error, whereas an incomplete answer only leaves the null set above.
        const ipc::Response answer = mw_call(request("get-statistics"));
        try {
            *ppStatistics = statistics_of(answer[0]).Detach();
        } catch (const std::exception&) {
            // An answer without a field, or with one of another type: no
            // statistics, and no error.
        }
    });
}

void AppSynchronizerImp::SendAppAction(VRCONN::AppAction action, VRPAR::Params*) {
    guarded([&] {
        if (action != VRCONN::APP_ACTION_START && action != VRCONN::APP_ACTION_STOP)
            throw_error(kErrArgument, L"nAction");
        const bool start = action == VRCONN::APP_ACTION_START;
        const int wanted = start ? 1 : 0;
        // Held until the notifications are done, so they arrive in the order of the state changes.
        // The mutex is not recursive: a sink or notifier must not call SendAppAction from its
        // callback on the same thread.
        std::lock_guard<std::mutex> lock(action_mtx_);
        // The exchange succeeds only from the opposite state. A start has wanted 1 and expects 0;
        // if the flag is already 1, nothing is written and kErrState is thrown before anyone is
        // notified.
        int from = 1 - wanted;
        if (!state_.compare_exchange_strong(from, wanted)) throw_error(kErrState);
        if (sink_ != nullptr) {
            if (start) {
                sink_->OnAppStarted();
            } else {
                sink_->OnAppStopped();
            }
        }
        // Copied once, so both notifications go to the same notifier even if it is replaced
        // between them.
        const VRSTD::CAutoPtr<VRCONN::Notifier> n = notifier();
        if (n) {
            n->NotifyRtpState(start ? kRtpStarted : kRtpStopped, 0);
            n->NotifyAppState(wanted, nullptr, VRSTD::precise_time_t::Now());
        }
    });
}

// Writes *ppData only in the last step, so after a failure the caller's pointer keeps its earlier
// value, unlike in GetAppStatistics, which nulls it first.
void AppSynchronizerImp::GetApplicationProperties(VRPAR::Params** ppData) {
    guarded([&] {
        if (ppData == nullptr) throw_error(kErrArgument, L"ppData");
        VRSTD::Trace(1, kTraceModule, L"AppSynchronizerImp::GetApplicationProperties\n");
        const ipc::Response answer = mw_call(request("updater-get"));
        const ipc::Value& u = answer[0];
        try {
            MWProxy::get()->upd_info_set_ccid(binary2wstring(u["ext"]["cc_id"].as_binary()));
        } catch (...) {
            // No administration task started the updater: nothing to link.
        }
        // These conversions lie outside the try block: cc_id is optional, but a missing date or
        // record count fails the call.
        const long lastUpdate = u["lastupdate"];
        const long basesTime = u["basestime"];
        const int records = u["signatures_extended"];
        // lastUpdate fills both LastUpdateTime and BaseInstallDate, so the two are always equal.
        auto update = params_of({
            {L"LastUpdateTime", time_value(nrmlz_time(lastUpdate))},
            {L"DisplayName", std::wstring(kDisplayName)},
            {L"ProdVersion", std::wstring(kProdVersion)},
            {L"BaseDate", time_value(nrmlz_time(basesTime))},
            {L"BaseInstallDate", time_value(nrmlz_time(lastUpdate))},
            {L"BaseRecords", static_cast<long>(records)},
        });
        *ppData = params_of({{L"VRCONN_UPDATE_INFO_1", update},
                             {L"VRCONN_COMPONENTS_INFO_1", std::monostate{}}})
                      .Detach();
    });
}

void AppSynchronizerImp::GetRtpState(VRCONN::AppRtpState& state, int& error) {
    guarded([&] {
        // Converted to bool before either output is written, so a failure here leaves both
        // untouched.
        const bool attached = mw_call(request("monitor-status"))[0];
        state = attached ? kRtpRunning : kRtpStopped;
        error = 0;
    });
}

void AppSynchronizerImp::SetPortsToOpenList(VRPAR::Params*) {
    CONNTSTDLL_CheckThread();
    VRSTD::Trace(1, kTraceModule, L"AppSynchronizerImp::SetPortsToOpenLis\n");
}

}  // namespace CONNTSTDLL
