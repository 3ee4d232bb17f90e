// Handlers of the broker's events the connector subscribes to. They run on
// the proxy's event thread.
#pragma once

#include "ipc/response.h"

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
