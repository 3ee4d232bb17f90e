// Monitor: the on-access monitor's core object. It is the request queue
// (Queue) together with everything the queue reaches outside itself: the
// engine manager that checks files in the engine-server processes, the
// actions process (actions and signature checks), the kernel module's
// device and the broker. It owns the poll loop (Net::Manager) and the loop
// adapters that drive the device, the engine manager and the actions client
// from that loop, and receives the device's requests, the engine's results
// and the actions replies through its virtual operations.
//
// Monitor is abstract: daemonise() is pure. The daemon derives its console
// monitor from it; tests derive one that stays in the foreground. One
// monitor is built per configuration pass: start() runs the loop in the
// calling thread and returns when the loop has ended; a restart is a stop
// with the configuration's restart flag set, after which the caller builds
// a new monitor with the same module and engine-service holders, so the
// device session and the engine-manager service survive the restart.
//
// Single-threaded: every operation runs on the thread that called start().
// stop() and reload_bases() only set flags and may be called from a signal
// handler of that thread. Not copyable.
#ifndef QIV_MONITOR_MONITOR_H
#define QIV_MONITOR_MONITOR_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "clients/engine_manager.h"
#include "ipc/response.h"
#include "log/qivlog.h"
#include "monitor/actions_client.h"
#include "monitor/actions_server.h"
#include "monitor/loop_adapters.h"
#include "monitor/monitor_config.h"
#include "monitor/monitor_error.h"
#include "monitor/monitor_module.h"
#include "monitor/queue.h"
#include "net/manager.h"
#include "services/manager_service.h"
#include "smartptr.h"

class MiddleCommand;

// Keeps the engine-manager service process across restarts of the monitor.
// The last holder stops the service when it was started.
class EngineServiceHolder : public VRSmartObject {
public:
    EngineServiceHolder() = default;
    EngineServiceHolder(const EngineServiceHolder&) = delete;
    EngineServiceHolder& operator=(const EngineServiceHolder&) = delete;

    EngineManagerService service;
    // Whether the engine-manager service process runs (set by the monitor
    // that started it).
    bool started = false;
};

// The kernel-module session, shared across restarts.
using ModuleHolder = SmartPtr<Monitor_Module>;

// The report text of a result code: "OK", "INFECTED", "CURED",
// "CUREFAILED", "WARNING", "SUSPICION", "PROTECTED", "CORRUPTED", "ERROR";
// "OK" for any other code.
void result_name(int code, std::string& text);
// The names joined by single blanks; empty for an empty list.
std::string join_names_text(const std::vector<std::string>& names);
// Blocks, or unblocks, SIGHUP, SIGALRM, SIGTERM and SIGUSR1 for the calling
// thread.
void block_control_signals();
void unblock_control_signals();
// The argument record of "Make_Action" for a result: its code and first
// word, the four name lists each joined by single blanks, and the identity
// of the file as it was checked (0 when unknown).
ActionRecord make_action_record(const CheckResult& result, const FileIdentity& file);
// The option word every check passes to the engine, from [monitor.options].
std::int32_t engine_scan_mask(const MonitorConfig& config);

class Monitor : public Queue {
public:
    using Error = MonitorError;

    static constexpr int kTimerSeconds = 5;
    static constexpr std::uint32_t kMaxKernelCacheSize = 1000000;

    // Builds the queue from the configuration and the broker client when
    // "middlewareaddress" is set; computes the engine scan mask into the
    // configuration. Throws Monitor::Error code 5 when "kernelcachesize" or
    // "filecachesize" is above its limit.
    Monitor(SmartPtr<MonitorConfig> config, SmartPtr<QivLog> log,
            SmartPtr<EngineServiceHolder> engine_service, ModuleHolder module);
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // --- The queue's operations ---
    bool check_needed(const std::string& path, int op, const struct stat* st) override;
    bool action_needed(const CheckResult& result) override;
    void start_check(const std::string& path, std::uint16_t& check_id,
                     std::time_t& start_time) override;
    void cancel_check(const std::string& path, std::uint16_t check_id) override;
    void start_sign_check(const std::string& path) override;
    void send_sign_answer(std::uint16_t id, int answer) override;
    void send_file_answer(const FileRequest& request, int verdict) override;
    void start_action(const std::string& path, const CheckResult& result) override;
    void report_result(const std::string& path, const FileRequest& request,
                       const CheckResult& result) override;

    // --- The monitor's own operations ---
    // Asks for the end of the loop; it ends at the next timer tick.
    virtual void stop();
    // Configures (daemonise, device, engine service and manager, bases,
    // actions process, workers, hooks, timer, the engine's warm-up check),
    // sends "monitor_start", runs the loop and, once it has ended, answers
    // every waiting request.
    // Throws Monitor::Error: code 1 "Cannot load antivirus bases:..." when
    // the bases cannot be loaded, code 0 for the other start failures;
    // errors that leave the running loop pass unchanged.
    virtual void start();
    // Called by start() once configured; empty here.
    virtual void started(const QivEngine_Manager::BasesInfo& info);
    // Pauses the queue and has the bases reloaded after the running checks;
    // then the result cache is emptied and the module told its cache size
    // again (which empties its cache too): every file is checked anew.
    virtual void reload_bases();
    virtual void daemonise() = 0;
    virtual void on_file_request(std::uint32_t uid, std::uint32_t pid, std::uint16_t queue_id,
                                 const std::string& path, int op);
    virtual void on_sign_request(std::uint16_t id, const std::string& path);
    virtual void on_sign_done(const std::string& path, bool is_signed, bool second_flag);
    virtual void on_action_done(const std::string& path, const ActionRecord& record,
                                bool cancelled);
    virtual void on_check_done(const std::string& path, int check_id, const CheckResult& result,
                               bool bypass);
    // Called after a successful bases reload; empty here.
    virtual void bases_reloaded();

    // Stop with the configuration's restart flag set.
    void restart();
    // A device record arrived cut short: the time-out line, then a stop
    // with the restart flag set.
    virtual void device_timed_out();
    // "monitor_error" with the text, when a broker client exists.
    void send_error(const std::string& text);

    // Loop hooks and timer (called by the loop adapters).
    void before_poll();
    void after_poll();
    bool on_timer(int timer_id);
    void do_bases_reload();

    // Whether a bases reload waits.
    bool bases_reload_pending() const { return bases_reload_pending_; }
    bool stop_requested() const { return stop_requested_; }
    int next_check_id() const { return next_check_id_; }
    const SmartPtr<MonitorConfig>& config() const { return config_; }
    const SmartPtr<QivLog>& logger() const { return log_; }
    const std::shared_ptr<Net::Manager>& loop() const { return loop_; }
    // The broker client; null without "middlewareaddress".
    const std::shared_ptr<MiddleCommand>& broker() const { return broker_; }
    QivEngine_Manager* engine_manager() const { return engine_.get(); }
    // The bases information of the last successful load.
    const QivEngine_Manager::BasesInfo& bases_info() const { return bases_info_; }
    Actions_Server* actions_server_object() const { return actions_server_.get(); }

protected:
    // Whether the [monitor.actions] entry of the result code is not empty.
    bool action_configured(int code) const;
    // Creates the actions process and its client.
    void start_actions_server();
    // Where the next check's id is taken from (modulo 65536); for
    // subclasses that replay a state, such as tests of the id wrap.
    void set_next_check_id(int id) { next_check_id_ = id % 65536; }
    // Sends an event with no values (or the given ones) to the broker.
    void send_event(const std::string& name, std::vector<ipc::Value> values = {});

private:
    void init();
    void configure();
    // The next check id the engine does not hold.
    std::uint16_t take_check_id();
    // The engine's first check opens its connection, and the engine server
    // starts the process serving it: some milliseconds the first open after
    // the start would wait for. A check of a small file of the daemon's own
    // (in a private folder of the temporary folder) takes that cost at the
    // start, and its answer is awaited for at most kWarmUpMs; its result is
    // dropped and the file removed (end_warm_up).
    void warm_up_engine();
    static constexpr int kWarmUpMs = 2000;
    void end_warm_up();
    void release_workers();
    // Logs, sends "monitor_error" and restarts: the error policy.
    void fail(std::uint32_t level, const std::string& text);
    bool debug_on() const;

    QivEngine_Manager::BasesInfo bases_info_;
    std::unique_ptr<Actions_Server> actions_server_;
    std::shared_ptr<Net::Manager> loop_;
    actions_client_async* actions_client_ = nullptr;
    std::unique_ptr<QivEngine_Manager> engine_;
    std::shared_ptr<FdWorker<actions_client_async>> actions_worker_;
    std::shared_ptr<FdWorker<QivEngine_Manager>> engine_worker_;
    std::unique_ptr<Monitor_Module_Adapter<Monitor_Module>> module_adapter_;
    std::shared_ptr<FdWorker<Monitor_Module_Adapter<Monitor_Module>>> device_worker_;
    std::shared_ptr<PollCallback<Monitor>> poll_hooks_;
    std::shared_ptr<MiddleCommand> broker_;
    std::shared_ptr<Event<Monitor>> timer_;
    bool stop_requested_ = false;
    int next_check_id_ = 0;
    ModuleHolder module_;
    SmartPtr<EngineServiceHolder> engine_service_;
    bool bases_reload_pending_ = false;
    SmartPtr<MonitorConfig> config_;
    SmartPtr<QivLog> log_;
    std::string warm_up_path_;
};

#endif  // QIV_MONITOR_MONITOR_H
