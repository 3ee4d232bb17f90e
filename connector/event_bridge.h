// Handlers of the broker's events the connector subscribes to. They run on
// the proxy's event thread and report through the proxy's notifier; while
// no notifier is set, events are dropped.
#pragma once

#include <string>

#include "ipc/response.h"
#include "mw_proxy.h"

void ev2propchanged(const ipc::Response& event);
void event_sched_start(const ipc::Response& event);
void ev2rtpchanged(const ipc::Response& event);
void monitor_scan_done(const ipc::Response& event);
void monitor_error(const ipc::Response& event);
void event_scanner_start(const ipc::Response& event);
void event_scanner_filebegin(const ipc::Response& event);
void scanner_scan_done(const ipc::Response& event);
void event_scanner_progress(const ipc::Response& event);
void scanner_successfully_completed(const ipc::Response& event);
void scanner_stopped(const ipc::Response& event);
void scanner_scan_error(const ipc::Response& event);
void scanner_error(const ipc::Response& event);
void event_updater_progress(const ipc::Response& event);
void updater_error(const ipc::Response& event);
void event_updater_start(const ipc::Response& event);
void event_updater_stop(const ipc::Response& event);

// Percent done as reported: rounded to the nearest integer (halves away
// from zero) and kept within 0..100 (NaN gives 0).
int round_percent(double percent);
// format with "%1%" and "%2%" replaced by first and second in one pass (a
// replacement holding "%2%" stays as it is).
std::string fill_format(const std::string& format, const std::string& first,
                        const std::string& second = std::string());
// The user name of uid from the password database, or uid in decimal.
std::string get_username_by_uid(int uid);
// t, or -1 when t is 0.
long long nrmlz_time(long long t);
// Task state 3 with text as "GNRL_EA_DESCRIPTION" for the record's task,
// when it has a task id.
void task_error_state(const MWProxy::ODSInfo& record, const std::wstring& text);
// Reports state for the task of the run odsId, when that run has a task id.
void event_scanner_start_stop(MWProxy& proxy, int odsId, int state);
