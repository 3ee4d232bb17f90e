/*
 * Links administration task ids to broker entries and steers running scans. Lookups ask the broker
 * for a listing in which each entry's "ext" carries the "cc_id" bytes, decode them and compare
 * them with the wanted id, first among root's schedule entries and then among the scan tasks.
 * Requests go through the one shared MWProxy; mw_call leaves an error text to the caller, while
 * mw_call_checked turns it into an exception. A state change reads the scan's status first, sends
 * a request only if needed and reports the new state from a hook on the answer.
 */
#include "tasks_sync.h"

#include <stdexcept>
#include <typeinfo>

#include "event_bridge.h"
#include "mw_proxy.h"
#include "text_conv.h"

namespace {

[[noreturn]] void throw_failed() {
    VRERR_throwError(L"VRSTD", 1186, __FILE__, __LINE__, nullptr, nullptr);
}

ipc::Response request(const std::string& name, std::vector<ipc::Value> values = {}) {
    ipc::Response r(ipc::Response::RT_REQUEST, name, "");
    r.values = std::move(values);
    return r;
}

// Returns the broker id of the first match, in the order of the answer. Entries without a readable
// task id are passed over, so one odd entry does not end the search.
std::optional<int> find_in(const ipc::Response& answer, const std::wstring& taskId, bool rootOnly) {
    for (const ipc::Value& entry : answer.values) {
        if (rootOnly && !is_root_entry(entry)) continue;
        const auto id = entry_task_id(entry);
        if (id && *id == taskId) return static_cast<int>(entry["id"]);
    }
    return std::nullopt;
}

}  // namespace

ipc::Response mw_call(const ipc::Response& req) {
    return MWProxy::get()->call(req);
}

ipc::Response mw_call_checked(const ipc::Response& req) {
    ipc::Response answer = mw_call(req);
    if (!answer.error.empty()) throw std::runtime_error(answer.error);
    return answer;
}

std::optional<std::wstring> entry_task_id(const ipc::Value& entry) {
    try {
        // Schedule and scan listings may hold entries that carry no administration id; those give
        // none rather than an error.
        if (!entry.has_key("ext")) return std::nullopt;
        const ipc::Value& ext = entry["ext"];
        if (!ext.is_type(ipc::Value::VT_BINARY)) return std::nullopt;
        return binary2wstring(ext.as_binary());
    } catch (const std::exception&) {
        return std::nullopt;  // not a struct, or not whole wide characters
    }
}

bool is_root_entry(const ipc::Value& entry) {
    try {
        // The type is checked before the conversion, and a missing or non-integer uid counts as
        // not root.
        return entry.has_key("uid") && entry["uid"].is_type(ipc::Value::VT_INT) &&
               static_cast<int>(entry["uid"]) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

BrokerTaskRef mware_get_taskid(const std::wstring& taskId) {
    try {
        const std::vector<ipc::Value> key{ipc::Value("cc_id")};
        // Schedule entries win when both lists hold the id; task_settings_delete relies on this
        // order to tell what is left after its first deletion.
        if (auto id = find_in(mw_call_checked(request("sched-list-ext", key)), taskId, true))
            return {*id, 0};
        if (auto id = find_in(mw_call_checked(request("root-ods-list-ext", key)), taskId, false))
            return {*id, 1};
    } catch (VRERR::Error*) {
        // Rethrown as it is, while other exceptions fall out of the empty handler below and reach
        // throw_failed, just like an id that was not found.
        throw;
    } catch (...) {
    }
    throw_failed();
}

int group_from_params(bool archives, bool packed, bool selfExtracting, bool mailBases,
                      bool plainMail) {
    // Each flag has its own bit, so they combine freely: archives, mailBases and plainMail give
    // 0x01 | 0x08 | 0x10 = 0x19.
    return (archives ? 0x01 : 0) | (packed ? 0x02 : 0) | (selfExtracting ? 0x04 : 0) |
           (mailBases ? 0x08 : 0) | (plainMail ? 0x10 : 0);
}

void colon_tokenize(const std::string& text, std::vector<ipc::Value>& out) {
    std::size_t start = 0;
    // For "a::b" the start positions are 0, 2 and 3: "a" is added, the empty token at 2 is
    // skipped, "b" is added, and start becomes 5, past the size of 4. Empty text runs the loop
    // once and adds nothing.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        // Without this replacement end + 1 would wrap round to 0 and the loop would start over.
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(ipc::Value(text.substr(start, end - start)));
        start = end + 1;
    }
}

namespace CONNTSTDLL {

bool change_state_of_ods(int odsId, VRCONN::TskAction action) {
    if (action == 5 || odsId < 0) return false;
    const ipc::Response got = mw_call(request("ods-get", {ipc::Value(odsId)}));
    if (!got.error.empty()) return false;
    // Pause and resume depend on this status, so a repeated pause returns true without a request.
    // Stop is sent whatever the status is.
    const int status = got[0]["status"];
    const char* method = nullptr;
    int state = 0;
    switch (action) {
        case 1:
            if (status != 1) return true;
            method = "ods-pause";
            state = 2;
            break;
        case 2:
            if (status != 2) return true;
            method = "ods-continue";
            state = 1;
            break;
        case 0:
            method = "ods-stop";
            state = 7;
            break;
        default:
            // Ends the function, so method is set whenever the request below is built.
            throw_failed();
    }
    // The state is reported once the broker has accepted, on the event
    // thread as the answer comes: before the run's own later events (a
    // resumed run that ends at once is reported running, then completed).
    // (The hook runs on the proxy's own thread, so the proxy outlives it.)
    const std::shared_ptr<MWProxy> held = MWProxy::get();
    MWProxy* proxy = held.get();
    const ipc::Response answer = proxy->call(request(method, {ipc::Value(odsId)}),
                                             [proxy, odsId, state](const ipc::Response& a) {
                                                 // A refused request reports no state; the caller's
                                                 // thread sees the same error text after the call and
                                                 // raises 1186.
                                                 if (!a.error.empty()) return;
                                                 try {
                                                     event_scanner_start_stop(*proxy, odsId, state);
                                                 } catch (const std::runtime_error&) {
                                                     // A run the connector does not know: nothing
                                                     // to report.
                                                 }
                                             });
    if (!answer.error.empty()) throw_failed();
    return true;
}

}  // namespace CONNTSTDLL
