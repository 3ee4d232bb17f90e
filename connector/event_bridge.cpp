// The bridge from broker events to the administration system's
// notifications: task states and completions, published events with typed
// bodies, changes of the application's properties and of the real-time
// protection state.
#include "event_bridge.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "text_conv.h"
#include "vrconn.h"

namespace {

// Display names of the event types ("event_type_display_name").
const std::wstring kEvVirus = L"virus found";
const std::wstring kEvSusp = L"suspicious object found";
const std::wstring kEvPasswd = L"password protected archive found";
const std::wstring kEvScanError = L"error during scannign a file";
const std::wstring kEvCorrupted = L"corrupted file";
const std::wstring kEvOdsError = L"internal scanner error";
const std::wstring kEvOasError = L"internal monitor error";
const std::wstring kEvCured = L"file has been cured";
const std::wstring kEvNotCured = L"file hasn't been cured";
const std::wstring kMonitorPrefix = L"monitor_";

long long now_seconds() {
    return static_cast<long long>(std::time(nullptr));
}

std::wstring fmt_wstr(const std::string& text) {
    return string2wstring(text);
}

// An event body in the order its entries are added.
class Body {
public:
    // Appends without looking for an entry of the same name, so a builder must add each name once.
    Body& add(const wchar_t* name, std::wstring value) {
        entries_.push_back({name, VRPAR::Value::Data(std::move(value))});
        return *this;
    }
    Body& add(const wchar_t* name, long value) {
        entries_.push_back({name, VRPAR::Value::Data(value)});
        return *this;
    }
    // An empty name leaves the entry out altogether, instead of sending an empty one.
    Body& append_dispname(const std::wstring& name) {
        if (!name.empty()) add(L"task_display_name", name);
        return *this;
    }
    // The body itself is not changed, and the returned pointer owns the newly created parameters,
    // which live until the caller drops it.
    VRSTD::CAutoPtr<VRPAR::Params> build() const {
        VRPAR::Params* p = nullptr;
        VRPAR::CreateParamsBody(entries_.data(), entries_.size(), &p);
        VRSTD::CAutoPtr<VRPAR::Params> out;
        out.Attach(p);
        return out;
    }

private:
    std::vector<VRPAR::param_entry_t> entries_;
};

// The notifier of the proxy running this handler; null while none is set.
VRSTD::CAutoPtr<VRCONN::Notifier> notifier_of(MWProxy& proxy) {
    return proxy.notifier();
}

// Handlers rely on being run by a proxy, which makes itself current for the thread. Called from
// elsewhere, they fail here instead of reporting through the wrong proxy.
MWProxy& proxy_here() {
    MWProxy* p = MWProxy::current();
    if (!p) throw std::runtime_error("no proxy for this event");
    return *p;
}

// Without a notifier the event is dropped, not queued, and the body is not even built. Both n and
// params are held in locals until PublishEvent has returned.
void publish(const wchar_t* type, const Body& body) {
    auto n = notifier_of(proxy_here());
    if (!n) return;
    auto params = body.build();
    n->PublishEvent(type, params.get(), VRSTD::precise_time_t::Now());
}

// The handlers here send 1 for a start, 3 for an error, 4 for completion and 7 for a stop. An
// empty task id is not filtered at this point; callers for which it means "no task" test it first.
void task_state(const std::wstring& taskId, int state, const Body& body) {
    auto n = notifier_of(proxy_here());
    if (!n) return;
    auto params = body.build();
    n->NotifyTaskState(taskId.c_str(), state, params.get(), VRSTD::precise_time_t::Now());
}

// Expects a percentage from 0 to 100; both callers pass it through round_percent.
void completion(const std::wstring& taskId, int percent) {
    auto n = notifier_of(proxy_here());
    if (!n) return;
    n->NotifyTaskCompletion(taskId.c_str(), percent, VRSTD::precise_time_t::Now());
}

// Returns a reference to one of its arguments, so the result must be used or copied while they
// still exist. The builders copy it into the body straight away.
const std::wstring& object_or_file(const std::wstring& object, const std::wstring& file) {
    return object.empty() ? file : object;
}

// Builders: one published event each.

void virus_found(const std::string& virus, const std::wstring& object, const std::wstring& file,
                 const std::wstring& dispname, const std::wstring& evId, const std::wstring& user) {
    // evId goes out as GNRL_EA_PARAM_6, and a later cured or not-cured event for the same
    // detection repeats it, which is what lets a receiver pair the two.
    Body b;
    b.add(L"GNRL_EA_PARAM_1", file)
        .add(L"GNRL_EA_PARAM_2", object_or_file(object, file))
        .add(L"GNRL_EA_PARAM_5", string2wstring(virus))
        .add(L"GNRL_EA_PARAM_7", user)
        .add(L"GNRL_EA_PARAM_6", evId)
        .add(L"GNRL_EA_ID", 100L)
        .add(L"GNRL_EA_SEVERITY", 4L)
        .add(L"GNRL_EA_DESCRIPTION",
             fmt_wstr(fill_format("Virus %1% found in file %2%", virus, wstring2string(file))))
        .add(L"event_type_display_name", kEvVirus)
        .append_dispname(dispname);
    publish(L"GNRL_EV_VIRUS_FOUND", b);
}

// There is no event id parameter, because no later event here refers back to a suspicious object.
void susp_found(const std::string& virus, const std::wstring& object, const std::wstring& file,
                const std::wstring& dispname, const std::wstring& user) {
    Body b;
    b.add(L"GNRL_EA_PARAM_1", file)
        .add(L"GNRL_EA_PARAM_2", object_or_file(object, file))
        .add(L"GNRL_EA_PARAM_5", string2wstring(virus))
        .add(L"GNRL_EA_PARAM_7", user)
        .add(L"GNRL_EA_ID", 104L)
        .add(L"GNRL_EA_SEVERITY", 2L)
        .add(L"GNRL_EA_DESCRIPTION", fmt_wstr(fill_format("Suspicious object %1% found in file %2%",
                                                          virus, wstring2string(file))))
        .add(L"event_type_display_name", kEvSusp)
        .append_dispname(dispname);
    publish(L"GNRL_EV_SUSPICIOUS_OBJECT_FOUND", b);
}

// One builder for both outcomes, so that their entries stay alike; cured picks the id, the type,
// the display text and the description. The virus name may be empty, as it is when
// scanner_scan_done reports the result.
void object_cured_or_not(const std::string& virus, const std::wstring& object,
                         const std::wstring& file, const std::wstring& dispname,
                         const std::wstring& evId, const std::wstring& user, bool cured) {
    Body b;
    b.add(L"GNRL_EA_PARAM_1", file)
        .add(L"GNRL_EA_PARAM_2", object_or_file(object, file))
        .add(L"GNRL_EA_PARAM_5", string2wstring(virus))
        .add(L"GNRL_EA_PARAM_7", user)
        .add(L"GNRL_EA_PARAM_6", evId)
        .add(L"GNRL_EA_ID", cured ? 101L : 102L)
        .add(L"GNRL_EA_SEVERITY", 2L)
        .add(L"event_type_display_name", cured ? kEvCured : kEvNotCured)
        .add(L"GNRL_EA_DESCRIPTION",
             cured ? fmt_wstr(fill_format("Virus %1% has been successfully cured in file %2%",
                                          virus, wstring2string(file)))
                   : fmt_wstr(fill_format("File %1% is not cured", wstring2string(file))))
        .append_dispname(dispname);
    publish(cured ? L"GNRL_EV_OBJECT_CURED" : L"GNRL_EV_OBJECT_NOTCURED", b);
}

// A separate function with exactly these six parameters is needed because SmthnSenderUUID takes
// its builder as a template argument, which leaves no room for the extra flag.
void object_cured(const std::string& virus, const std::wstring& object, const std::wstring& file,
                  const std::wstring& dispname, const std::wstring& evId,
                  const std::wstring& user) {
    object_cured_or_not(virus, object, file, dispname, evId, user, true);
}

void object_notcured(const std::string& virus, const std::wstring& object, const std::wstring& file,
                     const std::wstring& dispname, const std::wstring& evId,
                     const std::wstring& user) {
    object_cured_or_not(virus, object, file, dispname, evId, user, false);
}

// Appends to a body the caller has begun, so these entries follow the caller's own in the event.
void paswprotected_body(Body& b, const std::wstring& file) {
    b.add(L"GNRL_EA_ID", 105L)
        .add(L"GNRL_EA_SEVERITY", 2L)
        .add(L"GNRL_EA_DESCRIPTION",
             fmt_wstr(fill_format("File %1% is password protected archive", wstring2string(file))))
        .add(L"event_type_display_name", kEvPasswd);
}

// The task name is added even when it is empty, while the monitor's variant below has no such
// entry at all.
void paswprotected_found(const std::wstring& file, const std::wstring& dispname,
                         const std::wstring& user) {
    Body b;
    b.add(L"GNRL_EA_PARAM_2", file)
        .add(L"GNRL_EA_PARAM_7", user)
        .add(L"task_display_name", dispname);
    paswprotected_body(b, file);
    publish(L"GNRL_EV_PASSWD_ARCHIVE_FOUND", b);
}

void paswprotected_found_mon(const std::wstring& file, const std::wstring& user) {
    Body b;
    b.add(L"GNRL_EA_PARAM_2", file).add(L"GNRL_EA_PARAM_7", user);
    paswprotected_body(b, file);
    publish(L"GNRL_EV_PASSWD_ARCHIVE_FOUND", b);
}

// Holds what scan errors and corrupted files have in common. Severity comes before id and both are
// long, so swapped arguments would compile and send wrong numbers.
void cc_scan_extended_event(const std::wstring& object, const std::wstring& file,
                            const std::wstring& dispname, const std::wstring& evId,
                            const wchar_t* type, const std::wstring& description,
                            const std::wstring& typeName, long severity, long id) {
    Body b;
    b.add(L"GNRL_EA_PARAM_1", file)
        .add(L"GNRL_EA_PARAM_2", object_or_file(object, file))
        .add(L"GNRL_EA_PARAM_6", evId)
        .add(L"GNRL_EA_ID", id)
        .add(L"GNRL_EA_SEVERITY", severity)
        .add(L"GNRL_EA_DESCRIPTION", description)
        .add(L"event_type_display_name", typeName)
        .append_dispname(dispname);
    publish(type, b);
}

// The closing arguments are severity 4 and id 111, in that order.
void cc_scan_error(const std::wstring& object, const std::wstring& file,
                   const std::wstring& dispname, const std::wstring& evId) {
    cc_scan_extended_event(
        object, file, dispname, evId, L"GNRL_EV_ERROR",
        fmt_wstr(fill_format("Error happens during scanning file: %1%", wstring2string(file))),
        kEvScanError, 4, 111);
}

void cc_scan_corrupted(const std::wstring& object, const std::wstring& file,
                       const std::wstring& dispname, const std::wstring& evId) {
    cc_scan_extended_event(object, file, dispname, evId, L"SCAN_CORRUPTED",
                           fmt_wstr(fill_format("File: %1% is corrupted", wstring2string(file))),
                           kEvCorrupted, 2, 110);
}

// The bare text goes into GNRL_EA_PARAM_2 and again, with its introduction, into the description.
void ods_error_event(const std::string& text, const std::wstring& dispname) {
    Body b;
    b.add(L"GNRL_EA_PARAM_2", string2wstring(text))
        .add(L"task_display_name", dispname)
        .add(L"GNRL_EA_ID", 107L)
        .add(L"GNRL_EA_SEVERITY", 3L)
        .add(L"GNRL_EA_DESCRIPTION",
             fmt_wstr(fill_format("Error happens during scanning task: %1%", text)))
        .add(L"event_type_display_name", kEvOdsError);
    publish(L"ODS_SCAN_ERROR", b);
}

void oas_error_event(const std::string& text) {
    Body b;
    b.add(L"GNRL_EA_PARAM_2", string2wstring(text))
        .add(L"GNRL_EA_ID", 108L)
        .add(L"GNRL_EA_SEVERITY", 3L)
        .add(L"GNRL_EA_DESCRIPTION",
             fmt_wstr(fill_format("Error happens in monitor module: %1%", text)))
        .add(L"event_type_display_name", kEvOasError);
    publish(L"OAS_ERROR", b);
}

// Senders of the monitor's per-virus events for one file.
struct SndrBase {
    // Kept in a base of their own so that they can be copied between senders with different
    // builders, which are otherwise unrelated types.
    std::wstring file, object, user;
};

// The builder is fixed at compile time. The display name is passed empty, since a monitor result
// belongs to no task, and append_dispname then leaves the entry out.
template <void (*Builder)(const std::string&, const std::wstring&, const std::wstring&,
                          const std::wstring&, const std::wstring&)>
struct SmthnSender : SndrBase {
    void operator()(const std::string& virus) const { Builder(virus, object, file, L"", user); }
};

// Works in two modes. With make_ids set, it creates an id per virus and remembers it in ids;
// otherwise it looks the id up in a map copied from an earlier sender. monitor_scan_done uses the
// first mode for detections and the second for their outcome.
template <void (*Builder)(const std::string&, const std::wstring&, const std::wstring&,
                          const std::wstring&, const std::wstring&, const std::wstring&)>
struct SmthnSenderUUID : SndrBase {
    std::map<std::string, std::wstring> ids;
    bool make_ids = false;
    std::wstring prefix;
    long counter = 0;
    void operator()(const std::string& virus) {
        std::wstring id;
        if (make_ids) {
            // With the prefix "monitor_1700000000_" the first virus gets "monitor_1700000000_1"
            // and the second "monitor_1700000000_2".
            id = prefix + std::to_wstring(++counter);
            ids[virus] = id;
        } else {
            // find rather than operator[], so a lookup adds nothing to the map; a virus with no
            // recorded detection is reported with an empty id.
            auto it = ids.find(virus);
            if (it != ids.end()) id = it->second;
        }
        Builder(virus, object, file, L"", id, user);
    }
};

// Ids of the monitor's events: "monitor_" + the time in seconds, then,
// for a later result within the same second, "-" and a sequence number,
// then "_" (the per-virus counter follows).
std::wstring monitor_prefix() {
    static std::mutex mutex;
    static long long last = 0;
    static long seq = 0;
    // The time is read under the same lock that guards last and seq, so two threads in one second
    // cannot both get the plain prefix. Three results in second 1700000000 get
    // "monitor_1700000000_", "monitor_1700000000-1_" and "monitor_1700000000-2_". Distinct
    // prefixes depend on the clock not going back.
    std::lock_guard<std::mutex> lock(mutex);
    const long long now = now_seconds();
    if (now == last) {
        ++seq;
    } else {
        last = now;
        seq = 0;
    }
    std::wstring p = kMonitorPrefix + std::to_wstring(now);
    if (seq > 0) p += L"-" + std::to_wstring(seq);
    return p + L"_";
}

// Duplicates collapse and names come out sorted, so a virus listed twice for one file yields one
// event and one id.
std::set<std::string> string_set(const ipc::Value& array) {
    std::set<std::string> out;
    for (const auto& v : array.as_array()) out.insert(v.as_string());
    return out;
}

}  // namespace

int round_percent(double percent) {
    // Written as a negated comparison because NaN compares false with everything; "percent <= 0"
    // would let it through to lround.
    if (!(percent > 0)) return 0;  // also NaN
    if (percent >= 100) return 100;
    // Halves round away from zero: 0.4 gives 0, 0.5 gives 1 and 99.5 gives 100. The checks above
    // keep the value small enough for an int.
    return static_cast<int>(std::lround(percent));
}

// Goes over the format once and never looks again at inserted text, so a file name that itself
// contains "%2%" is kept as it is. A placeholder may occur several times or not at all, and other
// percent signs are copied unchanged.
std::string fill_format(const std::string& format, const std::string& first,
                        const std::string& second) {
    std::string out;
    out.reserve(format.size() + first.size() + second.size());
    for (std::size_t i = 0; i < format.size();) {
        if (format.compare(i, 3, "%1%") == 0) {
            out += first;
            i += 3;
        } else if (format.compare(i, 3, "%2%") == 0) {
            out += second;
            i += 3;
        } else {
            out += format[i++];
        }
    }
    return out;
}

// Uses the reentrant lookup, since handlers may share the process with other threads. A missing
// user and a failed lookup both fall back to the number as text, so uid 1000 without an entry
// gives "1000".
std::string get_username_by_uid(int uid) {
    std::vector<char> buf(10240);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

// Only 0 is replaced; other values, negative ones included, pass unchanged.
long long nrmlz_time(long long t) {
    return t == 0 ? -1 : t;
}

// Works on the caller's copy of the record, so the shared one may already have lost its task id,
// as happens in updater_error. A run with no task id has nothing to report a state for.
void task_error_state(const MWProxy::ODSInfo& record, const std::wstring& text) {
    if (record.task_id.empty()) return;
    Body b;
    b.add(L"GNRL_EA_DESCRIPTION", text).append_dispname(record.display_name);
    task_state(record.task_id, 3, b);
}

// A scan without a task id was not tied to one of the agent's tasks, so its change of state is not
// reported. The display name is the only content of the body.
void event_scanner_start_stop(MWProxy& proxy, int odsId, int state) {
    const MWProxy::ODSInfo record = proxy.get_ods(odsId);
    if (record.task_id.empty()) return;
    auto n = proxy.notifier();
    if (!n) return;
    Body b;
    b.append_dispname(record.display_name);
    auto params = b.build();
    n->NotifyTaskState(record.task_id.c_str(), state, params.get(), VRSTD::precise_time_t::Now());
}

void ev2propchanged(const ipc::Response&) {
    auto n = notifier_of(proxy_here());
    if (n) n->NotifyAppPropertiesChanged(VRSTD::precise_time_t::Now());
}

// Any event routed here other than "monitor_connected" is reported as state 1. The properties
// notification follows, so the agent also rereads what it shows about the application.
void ev2rtpchanged(const ipc::Response& event) {
    auto n = notifier_of(proxy_here());
    if (!n) return;
    n->NotifyRtpState(event.name == "monitor_connected" ? 4 : 1, 0);
    n->NotifyAppPropertiesChanged(VRSTD::precise_time_t::Now());
}

// Ties a schedule entry to the run it starts. For type 0 the entry's names are filed under the
// scan number, where the scanner handlers look them up; for type 1 only the display name is kept,
// in the update record. Other types are ignored.
void event_sched_start(const ipc::Response& event) {
    MWProxy& proxy = proxy_here();
    const int id = event[0];
    const int type = event[1]["type"];
    if (type == 0) {
        const int odsId = event[1]["odsid"];
        proxy.add_ccid(odsId, proxy.sched_names_get(id));
    } else if (type == 1) {
        const std::wstring name = proxy.sched_names_get(id).display_name;
        proxy.update_upd_info([&](MWProxy::ODSInfo& r) { r.display_name = name; });
    }
}

void event_scanner_start(const ipc::Response& event) {
    event_scanner_start_stop(proxy_here(), static_cast<int>(event[1]), 1);
}

// Remembered because progress events name the object but not its file, and scanner_scan_done
// compares its own file with this one.
void event_scanner_filebegin(const ipc::Response& event) {
    const std::wstring file = string2wstring(event[0]["file"].as_string());
    proxy_here().update_ods(event[1], [&](MWProxy::ODSInfo& r) { r.current_file = file; });
}

// Reports the percentage first, then publishes the progress event, then one event for each finding
// in res.
void event_scanner_progress(const ipc::Response& event) {
    MWProxy& proxy = proxy_here();
    const int odsId = event[1];
    MWProxy::ODSInfo record = proxy.get_ods(odsId);
    const int percent = round_percent(static_cast<double>(event[2]));
    completion(record.task_id, percent);
    // A scan with no display name still has its percentage reported above, but publishes no
    // events.
    if (record.display_name.empty()) return;
    const std::wstring object = string2wstring(event[0]["object"].as_string());
    Body progress;
    progress.add(L"GNRL_EA_PARAM_2", record.display_name)
        .add(L"GNRL_EA_DESCRIPTION", object)
        .add(L"GNRL_EA_ID", 106L)
        .add(L"GNRL_COMPLETED_PERCENT", static_cast<long>(percent))
        .add(L"GNRL_EA_SEVERITY", 4L);
    publish(L"ODS_SCAN_PROGRESS", progress);
    const std::string virus = event[0]["virus"].as_string();
    const int res = event[0]["res"];
    // res is a set of bits and the tests are independent, so one progress event can publish
    // several findings. With a virus name and res 0x14, bit 0x04 publishes the detection and bit
    // 0x10 then the cure, both with the same event id.
    if ((res & 0xC0) && !virus.empty())
        susp_found(virus, object, record.current_file, record.display_name, L"");
    if ((res & 0x04) && !virus.empty()) {
        // The new id is stored in the shared record, and the local copy is refreshed from it, so
        // that the cure reported below, or later by scanner_scan_done, repeats the id of this
        // detection.
        record = proxy.update_ods(odsId, [](MWProxy::ODSInfo& r) { r.generate_new_ev_uuid(); });
        virus_found(virus, object, record.current_file, record.display_name, record.event_id, L"");
    }
    // Either bit counts as cured and gives one event, even when both are set.
    if ((res & 0x10) || (res & 0x08))
        object_cured(virus, object, record.current_file, record.display_name, record.event_id, L"");
    if (res & 0x800)
        cc_scan_error(object, record.current_file, record.display_name, record.event_id);
    if (res & 0x200)
        cc_scan_corrupted(object, record.current_file, record.display_name, record.event_id);
}

void scanner_scan_done(const ipc::Response& event) {
    const std::wstring file = string2wstring(event[0]["file"].as_string());
    const MWProxy::ODSInfo record = proxy_here().get_ods(event[1]);
    // The stored event id belongs to the file last begun. A result for a different file would be
    // published with someone else's id, so it is ignored.
    if (record.current_file != file) return;
    const int res = event[0]["res"];
    // This event carries no virus name, so it is passed empty; the empty object makes
    // object_or_file fall back to the file. The bits are again independent: 0x120 publishes both
    // "not cured" and "password protected".
    if (res & 0x10) object_cured("", L"", file, record.display_name, record.event_id, L"");
    if (res & 0x20) object_notcured("", L"", file, record.display_name, record.event_id, L"");
    if (res & 0x100) paswprotected_found(file, record.display_name, L"");
    if (res & 0x800) cc_scan_error(file, file, record.display_name, record.event_id);
}

// Concerns one file, so it is published as an event without touching the task's state;
// scanner_error is the one that sets state 3. The text joins both parts, for example "/tmp/a: read
// failed".
void scanner_scan_error(const ipc::Response& event) {
    const MWProxy::ODSInfo record = proxy_here().get_ods(event[1]);
    const std::string text = event[0]["file"].as_string() + ": " + event[0]["error"].as_string();
    ods_error_event(text, record.display_name);
}

// The event is published even if the scan has no task id, in which case the state report is
// skipped.
void scanner_error(const ipc::Response& event) {
    const MWProxy::ODSInfo record = proxy_here().get_ods(event[1]);
    const std::string text = event[0].as_string();
    task_error_state(record, string2wstring(text));
    ods_error_event(text, record.display_name);
}

void scanner_successfully_completed(const ipc::Response& event) {
    MWProxy& proxy = proxy_here();
    const int odsId = event[1];
    // Returns early inside the helper when there is no task id, which does not stop the full-scan
    // part below.
    event_scanner_start_stop(proxy, odsId, 4);
    const MWProxy::ODSInfo record = proxy.get_ods(odsId);
    if (!record.full_scan) return;
    Body b;
    b.add(L"task_display_name", record.display_name);
    publish(L"VRBL_EV_FSCAN_COMPLETED", b);
    ipc::Response request(ipc::Response::RT_REQUEST, "set-statistics-opt", "");
    request.values.push_back(ipc::Value(std::string("full_scan_date")));
    request.values.push_back(ipc::Value(static_cast<long>(now_seconds())));
    // Sent without waiting for the answer, so the handler does not hold up the events that come
    // after it.
    proxy.async_call_(request);
}

void scanner_stopped(const ipc::Response& event) {
    event_scanner_start_stop(proxy_here(), static_cast<int>(event[1]), 7);
}

// Publishes one monitor result in order: suspicious objects, then detections with fresh ids, then
// the outcome with those same ids. Monitor results have no separate object, so the file stands in
// for it.
void monitor_scan_done(const ipc::Response& event) {
    const ipc::Value& s = event[0];
    const std::wstring file = string2wstring(s["file"].as_string());
    const std::wstring user = string2wstring(get_username_by_uid(static_cast<int>(s["uid"])));
    SmthnSender<susp_found> susp;
    susp.file = file;
    susp.object = file;
    susp.user = user;
    for (const auto& v : s["susp_lst"].as_array()) susp(v.as_string());

    const std::set<std::string> viruses = string_set(s["virus_lst"]);
    const int res = s["res"];
    const std::set<std::string> cured = string_set(s["cured_lst"]);

    SmthnSenderUUID<virus_found> found;
    found.file = file;
    found.object = file;
    found.user = user;
    found.make_ids = true;
    found.prefix = monitor_prefix();
    // std::for_each works on a copy of the functor and returns it. Without the assignment the
    // filled ids map would be lost, and the cured and not-cured events would go out with empty
    // ids.
    found = std::for_each(viruses.begin(), viruses.end(), found);

    SmthnSenderUUID<object_cured> curedSender;
    // Copies just the file, object and user through the common base. make_ids stays false in the
    // new sender, so it looks ids up in the map assigned next.
    static_cast<SndrBase&>(curedSender) = found;
    curedSender.ids = found.ids;
    SmthnSenderUUID<object_notcured> notCured;
    static_cast<SndrBase&>(notCured) = found;
    notCured.ids = found.ids;
    // Here res is a plain code compared whole, not a set of bits as in scanner events. With
    // viruses A and B and only A cured, code 2 publishes A as cured with the id ending in 1 and B
    // as not cured with the id ending in 2.
    if (res == 2) {
        std::for_each(cured.begin(), cured.end(), curedSender);
        for (const auto& v : viruses)
            if (!cured.count(v)) notCured(v);
    } else if (res == 3 || res == 4) {
        // For these codes the cured list is not consulted: each detected virus is reported as not
        // cured.
        std::for_each(viruses.begin(), viruses.end(), notCured);
    } else if (res == 7) {
        paswprotected_found_mon(file, user);
    }
}

void monitor_error(const ipc::Response& event) {
    oas_error_event(event[0].as_string());
}

void event_updater_start(const ipc::Response& event) {
    MWProxy& proxy = proxy_here();
    // The previous run's id and stop request go first, so if reading the new id throws, later
    // events are not credited to the old task. The display name is kept, because event_sched_start
    // may have set it for this run.
    proxy.update_upd_info([](MWProxy::ODSInfo& r) {
        r.task_id.clear();
        r.stop_requested = false;
    });
    const std::wstring id = binary2wstring(event[1].as_binary());
    const MWProxy::ODSInfo record =
        proxy.update_upd_info([&](MWProxy::ODSInfo& r) { r.task_id = id; });
    Body b;
    b.append_dispname(record.display_name);
    task_state(record.task_id, 1, b);
}

// An update with no task id, such as one whose error was already reported, sends no percentage.
void event_updater_progress(const ipc::Response& event) {
    const MWProxy::ODSInfo record = proxy_here().upd_info();
    if (record.task_id.empty()) return;
    completion(record.task_id, round_percent(static_cast<int>(event[0]["percent"])));
}

void updater_error(const ipc::Response& event) {
    MWProxy& proxy = proxy_here();
    // A copy taken before the id is cleared, since the report below still needs it. The cleared id
    // also keeps event_updater_stop quiet, so state 3 is not followed by a state 4 for the same
    // run.
    const MWProxy::ODSInfo record = proxy.upd_info();
    if (record.task_id.empty()) return;
    // Forget the task first, so that a failing report does not leave it.
    proxy.update_upd_info([](MWProxy::ODSInfo& r) { r.task_id.clear(); });
    task_error_state(record, string2wstring(event[0]["error"].as_string()));
}

void event_updater_stop(const ipc::Response&) {
    // A run stopped on the agent's request ends as stopped, not completed.
    bool stopped = false;
    // The request is read and reset in one update, and before the task id is tested, so it is used
    // up even when nothing gets reported and cannot colour the next run.
    const MWProxy::ODSInfo record = proxy_here().update_upd_info([&](MWProxy::ODSInfo& r) {
        stopped = r.stop_requested;
        r.stop_requested = false;
    });
    if (record.task_id.empty()) return;
    Body b;
    b.append_dispname(record.display_name);
    // After an accepted stop from SendTaskAction this sends 7; a run that ends by itself sends 4.
    task_state(record.task_id, stopped ? 7 : 4, b);
}
