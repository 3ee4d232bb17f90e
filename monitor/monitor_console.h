// Monitor_console: the daemon's concrete monitor, built by qivmonitor's main
// on every configuration pass. It adds to Monitor what ties the monitor to
// a process:
//
//  - daemonise: the double fork of its daemon (MonitorDaemon), done once,
//    and the report to the waiting starting process once started.
//  - the control signals SIGHUP (reload), SIGALRM (reload after a device
//    time-out), SIGTERM (stop) and SIGUSR1 (bases reload), which the
//    daemon's handler records: the loop reads the record through the
//    daemon's wake pipe and acts (logs, stops, reloads). Signals are
//    blocked while a monitor starts and ignored between a stop and the
//    next monitor's start.
//  - one log line per monitor event, and the report line of each answered
//    request.
//
// Single-threaded. One object per pass; the process-wide state (started
// flag, daemonised flag, recorded signals) lives in its MonitorDaemon.
#ifndef QIV_MONITOR_MONITOR_CONSOLE_H
#define QIV_MONITOR_MONITOR_CONSOLE_H

#include <cstdint>
#include <memory>
#include <string>

#include "monitor/monitor.h"

class MonitorDaemon;

class Monitor_console : public Monitor {
public:
    Monitor_console(MonitorDaemon& daemon, SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
                    SmartPtr<EngineServiceHolder> engine_service, ModuleHolder module);
    // Reports a start failure to the waiting starting process when the
    // daemon's first monitor goes without having started.
    ~Monitor_console() override;

    // Blocks the control signals, then runs the monitor until it stops.
    void start() override;
    // Asks the monitor to stop (once started): clears the started flag and
    // blocks the control signals until the next monitor has started.
    void stop() override;
    void started(const QivEngine_Manager::BasesInfo& info) override;
    void reload_bases() override;
    // Forks on the first pass (see above); throws Monitor::Error code 0
    // "Cannot pipe()", "Cannot fork()" or "Cannot setsid()".
    void daemonise() override;

    void start_check(const std::string& path, std::uint16_t& check_id,
                     std::time_t& start_time) override;
    void cancel_check(const std::string& path, std::uint16_t check_id) override;
    void start_action(const std::string& path, const CheckResult& result) override;
    void report_result(const std::string& path, const FileRequest& request,
                       const CheckResult& result) override;
    void on_file_request(std::uint32_t uid, std::uint32_t pid, std::uint16_t queue_id,
                         const std::string& path, int op) override;
    void on_sign_request(std::uint16_t id, const std::string& path) override;
    void on_sign_done(const std::string& path, bool is_signed, bool second_flag) override;
    void on_action_done(const std::string& path, const ActionRecord& record,
                        bool cancelled) override;
    void on_check_done(const std::string& path, int check_id, const CheckResult& result,
                       bool bypass) override;
    void bases_reloaded() override;
    // The time-out of a device record, or SIGALRM: once started, the
    // time-out line and a stop with the restart flag set.
    void device_timed_out() override;

    // The verdict text of a result: its name, a blank, then the names of
    // its matching list joined by blanks.
    static std::string verdict_text(const CheckResult& result);

private:
    class SignalPipe;

    // Carries out the control signals recorded since the last call.
    void act_on_signals();
    // The stop of a control signal: the signals stay unblocked and are
    // ignored until the next monitor has started.
    void stop_from_signal();
    void watch_signal_pipe();

    MonitorDaemon& daemon_;
    std::shared_ptr<SignalPipe> signal_watch_;
};

#endif  // QIV_MONITOR_MONITOR_CONSOLE_H
