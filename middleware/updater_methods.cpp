/*
 * Starts, reports on and stops updater runs, and turns the running updater's events into state
 * that consoles can read. Requests and events meet in the single MyDispatcher: UPDStart fills in
 * the settings of a run, the event handlers overwrite progress fields as events arrive, and UPDGet
 * copies the result into its answer. The handlers change nothing unless the sender's pid equals
 * updaterPid. Classes become reachable by name through registerUpdaterMethods.
 */
#include "middleware/updater_methods.h"

#include <string>

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"
#include "middleware/updater_runs.h"
#include "middleware/value_bounds.h"

namespace mw {

namespace {

MyDispatcher& dispatcher() {
    return MyDispatcher::instance();
}

// Uid 0 alone is not enough, the dispatcher must also count it as a GUI client. On false UPDStart
// throws, while UPDStop returns without an error.
bool root_console(const ipc::Response& request) {
    return request.credits.uid == 0 && dispatcher().isGuiClient(0);
}

// Events change the updater information only when the running updater sent
// them.
bool from_updater(const ipc::Response& event) {
    const int pid = dispatcher().updaterPid;
    // Pid 0 means that no updater runs, as in UPDGet's "running"; without the first test, an event
    // carrying pid 0 would match then.
    return pid != 0 && event.credits.pid == pid;
}

}  // namespace

void UPDStart::execute(const ipc::Response& request, ipc::Response&) {
    if (!root_console(request) || request.values.empty()) {
        throw ipc::Exception(text::kInvalidCommand);
    }
    const ipc::Value& params = request[0];
    const int port = params["proxy_port"];
    // With address "cache", port 3128, user "u" and password "p" this becomes "cache:3128" and
    // then, if proxy_auth is set, "u:p@cache:3128".
    std::string proxy = static_cast<std::string>(params["proxy_addr"]) + ":" + std::to_string(port);
    if (static_cast<bool>(params["proxy_auth"])) {
        const std::string password = params["proxy_passwd"];
        const std::string user = params["proxy_user"];
        proxy = user + ":" + password + "@" + proxy;
    }
    const std::string url = params["update_url"];
    const std::string region = params["region"];
    const int timeout = params["conn_timeout"];
    const bool passive = params["passive_ftp"];
    const bool use_proxy = params["use_proxy"];
    // Conversions and checks all come before the first write to the dispatcher, so a refused
    // request leaves the fields of the previous run intact. The proxy is checked even when
    // use_proxy is false.
    checkUpdaterValue(proxy, text::kBadProxy);
    checkUpdaterValue(url, text::kBadUpdateUrl);
    checkUpdaterValue(region, text::kBadRegion);
    // Kept for the run and sent to every console: bounded like a console's
    // own values.
    if (params.has_key("on_start")) {
        checkValueBytes(params["on_start"], kMaxOwnValueBytes, text::kOnStartWhat);
    }
    if (params.has_key("ext")) checkValueBytes(params["ext"], kMaxOwnValueBytes, text::kExtWhat);

    MyDispatcher& d = dispatcher();
    // The source is known only once a UPDSource event reports it, so the previous one is dropped
    // here.
    d.sourceUrl.clear();
    d.updateUrl = url;
    d.updateRegion = region;
    d.startUpdater(use_proxy ? proxy : std::string(), passive, timeout, d.updateRegion);
    // startUpdater stays outside this try: an exception from it reaches the caller instead of
    // being swallowed like a missing optional value.
    try {
        d.updaterOnStart = params["on_start"];
        d.updaterExt = params["ext"];
    } catch (const ipc::Exception&) {
        // Both are optional; "ext" is looked at only after "on_start".
    }
}

void UPDGet::execute(const ipc::Response&, ipc::Response& answer) {
    MyDispatcher& d = dispatcher();
    // Comes before the fields are copied, so that whatever it loads is part of this answer.
    d.loadBasesInfo();
    ipc::Value::Array files;
    for (const std::string& f : d.completedFiles) files.emplace_back(f);
    ipc::Value::Struct s;
    s["completed_files"] = ipc::Value(std::move(files));
    s["current_file"] = ipc::Value(d.currentFile);
    s["full_size"] = ipc::Value(d.fullSize);
    s["load_size"] = ipc::Value(d.loadSize);
    s["start_time"] = ipc::Value(static_cast<long>(d.updaterStartTime));
    s["finish_time"] = ipc::Value(static_cast<long>(d.updaterFinishTime));
    s["source_url"] = ipc::Value(d.sourceUrl);
    s["update_url"] = ipc::Value(d.updateUrl);
    s["err_count"] = ipc::Value(d.errCount);
    s["crit_err_count"] = ipc::Value(d.critErrCount);
    // Derived from the pid rather than kept as a flag, so it cannot disagree with the test in
    // from_updater.
    s["running"] = ipc::Value(d.updaterPid != 0);
    s["basestime"] = ipc::Value(static_cast<long>(d.basesTime));
    s["lastupdate"] = ipc::Value(static_cast<long>(d.lastUpdateTime));
    s["signatures_standard"] = ipc::Value(d.signaturesStandard);
    s["signatures_extended"] = ipc::Value(d.signaturesExtended);
    s["signatures_redundant"] = ipc::Value(d.signaturesRedundant);
    s["ext"] = d.updaterExt;
    answer.values.emplace_back(std::move(s));
}

void UPDStop::execute(const ipc::Response& request, ipc::Response&) {
    if (root_console(request)) dispatcher().stopUpdater();
}

void UPDProgress::handle(const ipc::Response& event) {
    if (!from_updater(event) || event.values.empty()) return;
    MyDispatcher& d = dispatcher();
    const ipc::Value& v = event[0];
    d.fullSize = static_cast<int>(v["full_size"]);
    d.loadSize = static_cast<int>(v["load_size"]);
    // Taken as sent, not computed from the two sizes; UPDGet does not report it.
    d.updatePercent = static_cast<int>(v["percent"]);
}

void UPDSource::handle(const ipc::Response& event) {
    if (!from_updater(event) || event.values.empty()) return;
    dispatcher().sourceUrl = static_cast<std::string>(event[0]["url"]);
}

void UPDFileStart::handle(const ipc::Response& event) {
    if (!from_updater(event) || event.values.empty()) return;
    dispatcher().currentFile = static_cast<std::string>(event[0]["file_name"]);
}

// Reads nothing from the event, so an empty one is accepted. The name comes from the preceding
// UPDFileStart: after a start for "a", this appends "a" and clears currentFile.
void UPDFileDone::handle(const ipc::Response& event) {
    if (!from_updater(event)) return;
    MyDispatcher& d = dispatcher();
    d.completedFiles.push_back(d.currentFile);
    d.currentFile.clear();
}

// Resets sizes and file lists only; both error counters and the URLs carry on through a restart.
void UPDRestart::handle(const ipc::Response& event) {
    if (!from_updater(event)) return;
    MyDispatcher& d = dispatcher();
    d.fullSize = 0;
    d.loadSize = 0;
    d.completedFiles.clear();
    d.currentFile.clear();
}

// The content is ignored, but an event without values is not counted.
void UPDError::handle(const ipc::Response& event) {
    if (from_updater(event) && !event.values.empty()) ++dispatcher().errCount;
}

void UPDCritical::handle(const ipc::Response& event) {
    if (from_updater(event) && !event.values.empty()) ++dispatcher().critErrCount;
}

// The strings are the names peers use, so changing one cuts them off. RootOnly comes on top of
// root_console, which the start and stop methods still check themselves.
void registerUpdaterMethods(MyDispatcher& d) {
    d.add_method<UPDGet>("updater-get", Access::AnyConsole);
    d.add_method<UPDStart>("root-updater-start", Access::RootOnly);
    d.add_method<UPDStop>("root-updater-stop", Access::RootOnly);
    d.add_event<UPDProgress>("renewix_progress");
    d.add_event<UPDSource>("renewix_upd_source");
    d.add_event<UPDFileStart>("renewix_file_start");
    d.add_event<UPDFileDone>("renewix_file_done");
    d.add_event<UPDRestart>("renewix_restart");
    d.add_event<UPDError>("renewix_error");
    d.add_event<UPDCritical>("renewix_critical");
}

}  // namespace mw
