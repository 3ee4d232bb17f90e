// The bridge from broker events to the administration system's
// notifications. Until it is built, every subscribed event is received and
// left without effect.
#include "event_bridge.h"

void ev2propchanged(const ipc::Response&) {}
void event_sched_start(const ipc::Response&) {}
void ev2rtpchanged(const ipc::Response&) {}
void monitor_scan_done(const ipc::Response&) {}
void monitor_error(const ipc::Response&) {}
void event_scanner_start(const ipc::Response&) {}
void event_scanner_filebegin(const ipc::Response&) {}
void scanner_scan_done(const ipc::Response&) {}
void event_scanner_progress(const ipc::Response&) {}
void scanner_successfully_completed(const ipc::Response&) {}
void scanner_stopped(const ipc::Response&) {}
void scanner_scan_error(const ipc::Response&) {}
void scanner_error(const ipc::Response&) {}
void event_updater_progress(const ipc::Response&) {}
void updater_error(const ipc::Response&) {}
void event_updater_start(const ipc::Response&) {}
void event_updater_stop(const ipc::Response&) {}
