/*
 * Stores, lists, reads back and deletes administration tasks as entries of the broker. A put
 * translates the settings into the broker's own scan or update struct and also packs the whole
 * task into a binary under "ext"; a get rebuilds the task from that binary and reads little else
 * of the entry. The task id travels beside the binary as "cc_id", by which the listings and
 * mware_get_taskid find the entry again. Put and get both leave a record with display name, task
 * id and full-scan flag in the shared MWProxy, under the broker's id.
 */
#include "task_settings.h"

#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "mw_proxy.h"
#include "tasks_sync.h"
#include "text_conv.h"
#include "vrprts.h"

namespace {

const wchar_t* const kOdsType = L"VRIN_ODS";
const wchar_t* const kUpdateType = L"VRUPD_TA_UPDATE_TASK";

// Arguments have no names, only their position in values, so callers must keep their order.
ipc::Response request(const std::string& name, std::vector<ipc::Value> values = {}) {
    ipc::Response r(ipc::Response::RT_REQUEST, name, "");
    r.values = std::move(values);
    return r;
}

// The error arrives in handlers as a VRERR::Error pointer, not as a std::exception, so the two
// need separate catch clauses.
[[noreturn]] void throw_failed() {
    VRERR_throwError(L"VRSTD", 1186, __FILE__, __LINE__, nullptr, nullptr);
}

// The settings are a parameter set nested inside params; single settings such as ScanPath must be
// looked up in the result, not in params.
const VRPAR::Params* settings_of(const VRPAR::Params* params) {
    return VRPAR::GetParamsValue(VRPAR::GetValue(params, L"VRIN_TASK_SETTINGS"));
}
bool flag(const VRPAR::Params* p, const wchar_t* name) {
    return VRPAR::GetBoolValue(VRPAR::GetValue(p, name));
}
int number(const VRPAR::Params* p, const wchar_t* name) {
    return VRPAR::GetIntValue(VRPAR::GetValue(p, name));
}
std::string narrow(const VRPAR::Params* p, const wchar_t* name) {
    return wstring2string(VRPAR::GetStringValue(VRPAR::GetValue(p, name)));
}
// A task without DisplayName gets an empty name, so the lookup result is tested before its string
// is read.
std::wstring display_name(const VRPAR::Params* info) {
    const VRPAR::Value* v = VRPAR::GetValue(info, L"DisplayName");
    return v ? VRPAR::GetStringValue(v) : std::wstring();
}

// Works in two steps, task to parameter tree and tree to bytes; task_settings_get undoes them in
// reverse order, so both sides must change together.
ipc::Binary serialize_task(const std::wstring& type, const VRSCH::Task* task,
                           const VRPAR::Params* params, const VRPAR::Params* info) {
    VRPAR::Params* tree = nullptr;
    VRPRTS_SerializeTaskToParams(L"Velmor Qiv for Linux Servers", L"5.7.17.1", type.c_str(), task,
                                 params, info, &tree);
    VRSTD::CAutoPtr<VRPAR::Params> hold;
    // From here the tree is released on every way out, also when a later step throws.
    hold.Attach(tree);
    VRSTD::MemoryChunk chunk;
    VRPAR_SerializeToMemory(tree, &chunk);
    // The binary must be built before VRPAR_FreeMemory, which ends the use of chunk.data.
    ipc::Binary out(chunk.data, chunk.size);
    VRPAR_FreeMemory(&chunk);
    return out;
}

// The id is stored as the raw bytes of its wide characters, because entry_task_id decodes it with
// binary2wstring before ids are compared.
ipc::Value ext_of(const std::wstring& taskId, ipc::Binary blob) {
    return ipc::Value(ipc::Value::Struct{{"cc_id", ipc::Value(wstring2binary(taskId))},
                                         {"cc_task", ipc::Value(std::move(blob))}});
}

// Empty text gives an empty array, not an array holding one empty string.
ipc::Value split(const std::string& text) {
    std::vector<ipc::Value> out;
    colon_tokenize(text, out);
    return ipc::Value(ipc::Value::Array(std::move(out)));
}

ipc::Value ods_task(const VRPAR::Params* s, ipc::Value ext) {
    const bool recurse = flag(s, L"Recursion");
    std::vector<ipc::Value> paths;
    colon_tokenize(narrow(s, L"ScanPath"), paths);
    ipc::Value::Array include;
    // The single Recursion flag is repeated for each path: ScanPath "/home:/srv" with Recursion on
    // gives two include structs, both with recurse true.
    for (const auto& p : paths)
        include.push_back(
            ipc::Value(ipc::Value::Struct{{"path", p}, {"recurse", ipc::Value(recurse)}}));
    ipc::Value::Struct t;
    t["include"] = ipc::Value(std::move(include));
    t["exclude_dirs"] = split(narrow(s, L"ExcludeDirs"));
    t["exclude_mask"] = split(narrow(s, L"ExcludeMask"));
    // Argument order decides the bits of the mask: Archives and Packed alone give 0x01 | 0x02 = 3.
    t["groups"] = ipc::Value(group_from_params(flag(s, L"Archives"), flag(s, L"Packed"),
                                               flag(s, L"SelfExtArchives"), flag(s, L"MailBases"),
                                               flag(s, L"MailPlain")));
    t["heuristic"] = ipc::Value(flag(s, L"Heuristic"));
    t["cure"] = ipc::Value(flag(s, L"Cure"));
    t["vcache"] = ipc::Value(flag(s, L"Vcache"));
    t["localfs"] = ipc::Value(flag(s, L"localfs"));
    t["bases"] = ipc::Value(number(s, L"UseAVbasesSet"));
    t["remove_on_curefail"] = ipc::Value(flag(s, L"Remove_If_CureFail"));
    t["follow_symlinks"] = ipc::Value(flag(s, L"FollowSymlinks"));
    t["ask_gui"] = ipc::Value(false);
    t["ext"] = std::move(ext);
    return ipc::Value(std::move(t));
}

// Address and port are present even without a proxy, as an empty string and 0, while user and
// password are added only when both UseProxy and UseProxyAuth are on. A leftover UseProxyAuth
// therefore has no effect once UseProxy is off.
ipc::Value update_task(const VRPAR::Params* s, ipc::Value ext, const std::wstring& taskId) {
    const bool proxy = flag(s, L"UseProxy");
    const bool auth = proxy && flag(s, L"UseProxyAuth");
    ipc::Value::Struct t;
    t["use_proxy"] = ipc::Value(proxy);
    // UserURL counts only when Source is 1; with another Source, an address still in the settings
    // is not passed on.
    t["update_url"] = ipc::Value(number(s, L"Source") == 1 ? narrow(s, L"UserURL") : std::string());
    t["region"] = ipc::Value(narrow(s, L"region"));
    t["proxy_auth"] = ipc::Value(auth);
    t["proxy_addr"] = ipc::Value(proxy ? narrow(s, L"ProxyAddress") : std::string());
    t["proxy_port"] = ipc::Value(proxy ? number(s, L"ProxyPort") : 0);
    if (auth) {
        t["proxy_user"] = ipc::Value(narrow(s, L"ProxyUser"));
        t["proxy_passwd"] = ipc::Value(narrow(s, L"ProxyPassword"));
    }
    t["passive_ftp"] = ipc::Value(flag(s, L"PassiveFtp"));
    t["conn_timeout"] = ipc::Value(number(s, L"ConnectTimeout"));
    t["ext"] = std::move(ext);
    t["on_start"] = ipc::Value(wstring2binary(taskId));
    return ipc::Value(std::move(t));
}

// Traces the names of params without the proxy password.
void trace_params(const VRPAR::Params* params, const VRPAR::Params* info) {
    // Works on copies because the caller's params must keep the password: task_settings_put
    // serializes them and builds the update task after this trace.
    VRPAR::Params* copy = nullptr;
    VRPAR_CreateParams(&copy);
    VRSTD::CAutoPtr<VRPAR::Params> hold;
    hold.Attach(copy);
    if (params) copy->CopyFrom(params);
    if (const VRPAR::Params* s = settings_of(params)) {
        VRPAR::Params* clean = nullptr;
        VRPAR_CreateParams(&clean);
        VRSTD::CAutoPtr<VRPAR::Params> holdClean;
        holdClean.Attach(clean);
        clean->CopyFrom(s);
        clean->RemoveValue(L"ProxyPassword");
        copy->AddValue(L"VRIN_TASK_SETTINGS", VRPAR::Value(VRPAR::Value::Data(holdClean)));
    }
    VRPARLOG_LogParams(1, copy);
    VRPARLOG_LogParams(1, info);
}

}  // namespace

namespace CONNTSTDLL {

// The result has one of two shapes: start and period for types 0, 2 and 5, or a calendar pattern
// for types 3 and 4. A null task and type 0 both give -1 for start and period; an unknown type
// gives an empty struct.
ipc::Value prepare_schedule_timeinfo(const VRSCH::Task* task, long long now) {
    auto start_period = [](long long start, long long period) {
        return ipc::Value(ipc::Value::Struct{{"start", ipc::Value(static_cast<long>(start))},
                                             {"period", ipc::Value(static_cast<int>(period))}});
    };
    if (task == nullptr) return start_period(-1, -1);
    const VRSCH::Schedule& s = task->GetSchedule();
    int day = 0, hour = 0, minute = 0, second = 0;
    s.GetTimeOfDay(day, hour, minute, second);
    switch (s.GetType()) {
        case 0:
            return start_period(-1, -1);
        case 2: {
            const std::time_t t = static_cast<std::time_t>(now);
            std::tm tm{};
            ::localtime_r(&t, &tm);
            // Today's local date stays and only the time of day is replaced, so the schedule's
            // hour is read in the machine's time zone. The schedule's seconds are not used.
            tm.tm_hour = hour;
            tm.tm_min = minute;
            tm.tm_sec = 0;
            // Lets mktime work out whether daylight saving time applies at the new hour; the value
            // from localtime_r belongs to the moment of now.
            tm.tm_isdst = -1;
            long long at = static_cast<long long>(std::mktime(&tm));
            // A time already past moves on by 24 hours, while one equal to now stays. At 10:00
            // with a schedule of 03:30, start is 24 hours after today's 03:30, and a GetPeriod of
            // 2 gives a period of 172800 seconds.
            if (now > at) at += 86400;
            return start_period(at, static_cast<long long>(s.GetPeriod()) * 86400);
        }
        case 3:
        case 4: {
            // The same day number means a weekday for type 3 and a day of the month for type 4;
            // the field not used gets -1. Type 3 with day 2 at 04:15 gives min 15, hour 4, wday 2,
            // mday -1.
            const bool weekly = s.GetType() == 3;
            return ipc::Value(ipc::Value::Struct{{"min", ipc::Value(minute)},
                                                 {"hour", ipc::Value(hour)},
                                                 {"wday", ipc::Value(weekly ? day : -1)},
                                                 {"mday", ipc::Value(weekly ? -1 : day)},
                                                 {"month", ipc::Value(-1)}});
        }
        // The division drops fractions, so 90500 ms become 90, and GetPeriod passes unscaled,
        // unlike the days of type 2.
        case 5:
            // The schedule's start time is in milliseconds; the broker's in seconds.
            return start_period(s.GetStartTime().ms / 1000, s.GetPeriod());
        default:
            return ipc::Value(ipc::Value::Struct{});
    }
}

}  // namespace CONNTSTDLL

void task_settings_list(VRSTD::CCWSTRARR& ids) {
    const std::vector<ipc::Value> key{ipc::Value("cc_id")};
    // A task can have both a schedule entry and a scan task with the same id; the set lists it
    // once.
    std::set<std::wstring> found;
    for (const ipc::Value& e : mw_call_checked(request("sched-list-ext", key)).values)
        if (is_root_entry(e))
            if (auto id = entry_task_id(e)) found.insert(*id);
    for (const ipc::Value& e : mw_call_checked(request("root-ods-list-ext", key)).values)
        if (auto id = entry_task_id(e)) found.insert(*id);
    found.erase(std::wstring());
    // These pointers borrow the strings of found, which must stay unchanged until the array is
    // allocated. The caller frees that array with VRSTD_FreeArrayWSTR.
    std::vector<const wchar_t*> texts;
    for (const auto& id : found) texts.push_back(id.c_str());
    ids.count = texts.size();
    ids.strings = VRSTD_AllocArrayWSTR(texts.size(), texts.data());
}

void task_settings_get(const std::wstring& taskId, wchar_t*& taskType, VRSCH::Task** ppTask,
                       VRPAR::Params** ppParams, VRPAR::Params** ppTaskInfo) {
    const BrokerTaskRef ref = mware_get_taskid(taskId);
    ipc::Binary blob;
    // Stays false for an update task, whose record then keeps the default full_scan.
    bool fullScanApplies = false;
    int odsId = -1;
    try {
        if (ref.kind == 0) {
            const ipc::Value entry = mw_call_checked(request("sched-get", {ipc::Value(ref.id)}))[0];
            blob = entry["taskinfo"]["task"]["ext"]["cc_task"].as_binary();
            // Type 0 is what task_settings_put writes for a scan. An entry may lack odsid; odsId
            // then stays -1 and merge_ods is skipped.
            if (static_cast<int>(entry["type"]) == 0) {
                fullScanApplies = true;
                if (entry.has_key("odsid")) odsId = entry["odsid"];
            }
        } else {
            fullScanApplies = true;
            const ipc::Value entry = mw_call_checked(request("ods-get", {ipc::Value(ref.id)}))[0];
            blob = entry["task"]["ext"]["cc_task"].as_binary();
            odsId = ref.id;
        }
    } catch (VRERR::Error*) {
        // Error objects pass unchanged; anything else, such as the std::runtime_error of
        // mw_call_checked, becomes error 1186.
        throw;
    } catch (...) {
        throw_failed();
    }
    VRPAR::Params* tree = nullptr;
    if (!VRPAR_DeserializeFromMemory(blob.get(), blob.size(), &tree)) throw_failed();
    VRSTD::CAutoPtr<VRPAR::Params> hold;
    hold.Attach(tree);
    wchar_t* type = nullptr;
    VRSCH::Task* task = nullptr;
    VRPAR::Params* params = nullptr;
    VRPAR::Params* info = nullptr;
    if (!VRPRTS_DeserializeTaskFromParams(tree, nullptr, nullptr, &type, &task, &params, &info))
        throw_failed();
    // The unpacked objects are held here until the end, so a throw from the proxy calls releases
    // them, as does a caller that passes null for an output.
    VRSTD::CAutoPtr<VRPAR::Params> holdParams, holdInfo;
    holdParams.Attach(params);
    holdInfo.Attach(info);
    std::unique_ptr<VRSCH::Task> holdTask(task);
    MWProxy::ODSInfo record;
    record.display_name = display_name(info);
    record.task_id = taskId;
    if (fullScanApplies) {
        const VRPAR::Params* s = settings_of(params);
        const VRPAR::Value* v = VRPAR::GetValue(s, L"FullScan");
        record.full_scan = v && VRPAR::GetBoolValue(v);
    }
    auto proxy = MWProxy::get();
    if (odsId >= 0) proxy->merge_ods(odsId, record);
    if (ref.kind == 0) proxy->sched_names_put(ref.id, record);
    // Outputs are written only after the last step that can fail, so an earlier throw leaves the
    // caller's pointers as they were. What is handed over belongs to the caller.
    taskType = type;
    if (ppTask) *ppTask = holdTask.release();
    if (ppParams) *ppParams = holdParams.Detach();
    if (ppTaskInfo) *ppTaskInfo = holdInfo.Detach();
}

void task_settings_put(const std::wstring& taskId, const std::wstring& taskType,
                       const VRSCH::Task* task, const VRPAR::Params* params,
                       const VRPAR::Params* taskInfo) {
    trace_params(params, taskInfo);
    const bool ods = taskType == kOdsType;
    // Other task types end here without an error, and nothing is sent to the broker.
    if (!ods && taskType != kUpdateType) return;
    const VRPAR::Params* s = settings_of(params);
    ipc::Binary blob = serialize_task(taskType, task, params, taskInfo);
    ipc::Response req = request("sched-add");
    int scheduleId = -1;
    try {
        const BrokerTaskRef ref = mware_get_taskid(taskId);
        // An existing schedule entry is changed in place, with its id as the first argument. A
        // match of kind 1 is a scan task without a schedule entry, so the request remains
        // sched-add.
        if (ref.kind == 0) {
            req.name = "sched-change";
            scheduleId = ref.id;
            req.values.push_back(ipc::Value(ref.id));
        }
    } catch (VRERR::Error* e) {
        e->Release();  // a new task
    }
    // The order is fixed: sched-add takes schedule and task, sched-change takes id, schedule and
    // task.
    req.values.push_back(
        CONNTSTDLL::prepare_schedule_timeinfo(task, static_cast<long long>(std::time(nullptr))));
    ipc::Value ext = ext_of(taskId, std::move(blob));
    const VRPAR::Value* maxRun = VRPAR::GetValue(taskInfo, L"vrprts-TaskMaxRunningTime");
    ipc::Value::Struct t;
    t["type"] = ipc::Value(ods ? 0 : 1);
    // Only the chosen branch is evaluated, so ext is moved from once.
    t["task"] = ods ? ods_task(s, std::move(ext)) : update_task(s, std::move(ext), taskId);
    t["stop_after"] = ipc::Value(maxRun ? VRPAR::GetIntValue(maxRun) : 0);
    req.values.push_back(ipc::Value(std::move(t)));
    const ipc::Response answer = mw_call(req);
    if (!answer.error.empty()) throw_failed();
    MWProxy::ODSInfo record;
    record.display_name = display_name(taskInfo);
    record.task_id = taskId;
    if (ods) {
        const VRPAR::Value* v = VRPAR::GetValue(s, L"FullScan");
        record.full_scan = v && VRPAR::GetBoolValue(v);
    }
    // A changed entry keeps the id found above; for a new one the broker's answer supplies it.
    if (scheduleId < 0) scheduleId = answer[0];
    MWProxy::get()->sched_names_put(scheduleId, record);
}

void task_settings_delete(const std::wstring& taskId) {
    BrokerTaskRef ref = mware_get_taskid(taskId);
    auto del = [](const BrokerTaskRef& r) {
        if (r.kind == 0) {
            mw_call(request("sched-del", {ipc::Value(r.id)}));
        } else {
            mw_call(request("ods-del", {ipc::Value(r.id)}));
            MWProxy::get()->del_ccid(r.id);
        }
    };
    del(ref);
    // mware_get_taskid searches the schedule first, so a match of kind 1 already means that no
    // schedule entry has this id and a second lookup is needless.
    if (ref.kind == 1) return;
    // Once more: a scan task of the same id goes too; the same entry still
    // there was not deleted.
    BrokerTaskRef again;
    try {
        again = mware_get_taskid(taskId);
    } catch (VRERR::Error* e) {
        e->Release();
        return;
    }
    if (again.kind == 0) throw_failed();
    del(again);
}
