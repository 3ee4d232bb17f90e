// MonitorDaemon: the process qivmonitor as one object. It owns what lives
// across the configuration passes of one run (the configuration path, the
// kernel-module session, the engine-manager service holder, the exit
// status), runs the restart loop, and holds the process-wide state the
// passes share:
//
//  - the double fork: on the first pass the process forks twice. The
//    starting process waits, through the intermediate session leader, for
//    the daemon's report on a pipe and ends with 0 once the monitor has
//    started, with the daemon's status (30, or 50 when the bases cannot be
//    loaded) after a fatal start error, and with 30 when the pipe closes or
//    the daemon ends without a report. Later passes do not fork.
//  - the control signals SIGHUP, SIGALRM, SIGTERM and SIGUSR1: their handler
//    only records the signal and writes a byte to a wake pipe; the monitor of
//    the pass reads the record from its loop and acts.
//
// One pass: install information, configuration, logger and banner
// (prepare_pass), the kernel-module session on the first pass, then the
// pass's monitor (make_monitor), which daemonises on the first pass and runs
// until it stops. A pass that ends with the configuration's restart flag
// set starts the next one; an error ends the run with the fatal-error
// policy (standard error before daemonising, the log, the broker's
// "monitor_error" event, the report to the waiting starting process).
// Tests derive a daemon that stays in the foreground and builds its own
// monitor and configuration, and drive this same loop.
//
// Single-threaded. One object per process: the signal handler reaches the
// record of the daemon that installed it.
#ifndef QIV_MONITOR_MONITOR_DAEMON_H
#define QIV_MONITOR_MONITOR_DAEMON_H

#include <signal.h>

#include <string>

#include "files/daemon_start.h"
#include "monitor/monitor.h"
#include "monitor/monitor_config.h"
#include "smartptr.h"

class MonitorDaemon {
public:
    explicit MonitorDaemon(std::string config_path);
    virtual ~MonitorDaemon();
    MonitorDaemon(const MonitorDaemon&) = delete;
    MonitorDaemon& operator=(const MonitorDaemon&) = delete;

    // Runs the passes, then the exit sequence; returns the exit status.
    int run();

    // ---- the double fork ----
    // Forks on the first call (see above; qivio::DaemonStart, which also
    // changes into "/" and puts "/dev/null" on the standard descriptors);
    // throws Monitor::Error code 0 "Cannot pipe()", "Cannot fork()" or
    // "Cannot setsid()". `log` takes the intermediate process's line about
    // the daemon's report.
    void daemonise(QivLog& log);
    // Sends the daemon's report to the waiting starting process once: its
    // process id and `status` (0: started). Nothing after the first report
    // or before daemonising.
    void notify_parent(int status);
    // Whether this process is the daemon (daemonise has forked).
    bool is_daemonised() const { return start_.detached(); }

    // ---- the control signals ----
    static constexpr int kMaxRecorded = 32;
    // Installs the recording handler of the four control signals.
    void install_control_handlers();
    // Marks the pass's monitor as started: signals recorded before are
    // dropped, later ones are recorded.
    void mark_started();
    // Marks it stopped: signals are ignored until the next start.
    void mark_stopped();
    bool is_started() const;
    // The signals recorded since the last call, in arrival order; the record
    // is emptied. Returns how many were written to `out` (kMaxRecorded room).
    int take_signals(int* out);
    // The read end of the wake pipe (-1 before the handlers are installed).
    int wake_fd() const { return wake_pipe_[0]; }

protected:
    // Install information, configuration, logger and banner of one pass:
    // sets config_ and log_.
    virtual void prepare_pass();
    // The monitor of one pass, built on config_, log_, engine_service_ and
    // module_.
    virtual SmartPtr<Monitor> make_monitor();
    // After a pass that ended without error: whether the next pass runs.
    virtual bool pass_ended(bool restart) { return restart; }

    // A fatal error of a pass.
    struct Failure {
        std::string text;        // the error's text
        const char* log_format;  // the log line's format around the text
        std::string event_text;  // the broker event's text
        int exit_code;
        int error_code;  // Monitor::Error's code; -1 for other errors
    };
    virtual void fatal(const Failure& failure);

    std::string config_path_;
    SmartPtr<MonitorConfig> config_;
    SmartPtr<QivLog> log_;
    SmartPtr<Monitor_Module> module_;
    SmartPtr<EngineServiceHolder> engine_service_;
    SmartPtr<Monitor> monitor_;
    int exit_code_ = 0;

private:
    void run_pass();
    void run_passes();
    void exit_sequence();

    qivio::DaemonStart start_;
    int wake_pipe_[2] = {-1, -1};
};

#endif  // QIV_MONITOR_MONITOR_DAEMON_H
