// Monitor_console: the daemon's concrete monitor, built by qivmonitor's main
// on every configuration pass. It adds to Monitor what ties the monitor to
// a process:
//
//  - daemonise: on the first pass the process forks twice. The starting
//    process waits, through the intermediate session leader, for the
//    daemon's report on a pipe and ends with 0 once the monitor has
//    started, with the daemon's status (30, or 50 when the bases cannot be
//    loaded) after a fatal start error, and with 30 when the pipe closes or
//    the daemon ends without a report. Later passes do not fork.
//  - the control signals SIGHUP (reload), SIGALRM (reload after a device
//    time-out), SIGTERM (stop) and SIGUSR1 (bases reload). Their handler
//    only records the signal and wakes the loop through a pipe; the loop
//    then acts (logs, stops, reloads). Signals are blocked while a monitor
//    starts and ignored between a stop and the next monitor's start.
//  - one log line per monitor event, and the report line of each answered
//    request.
//
// Single-threaded. One object per pass; the process-wide state (started
// flag, daemonised flag, recorded signals) lives in this unit.
#ifndef QIV_MONITOR_MONITOR_CONSOLE_H
#define QIV_MONITOR_MONITOR_CONSOLE_H

#include <cstdint>
#include <memory>
#include <string>

#include "monitor/monitor.h"

class Monitor_console : public Monitor {
public:
    Monitor_console(SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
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

    // Sends the daemon's report to the waiting starting process once: its
    // process id and `status` (0: started). Nothing after the first report,
    // before daemonising, or on later passes.
    void notify_parent(int status);

    // Whether this process is the daemon (daemonise has forked).
    static bool is_daemonised();
    // Whether the current monitor has started and takes control signals.
    static bool is_started();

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

    int pipe_read_ = -1;
    int pipe_write_ = -1;
    std::shared_ptr<SignalPipe> signal_watch_;
};

#endif  // QIV_MONITOR_MONITOR_CONSOLE_H
