// Monitor_Module: the daemon's session with the kernel module. It keeps a
// second daemon out with a locked pid file, loads the module when it is
// missing, checks the module's protocol version and that no other daemon is
// registered, re-creates the device node, opens the device, writes the pid,
// installs the record handlers, tells the module its cache size, reads the
// records waiting at each readable event through its device session
// (DeviceSession), and
// at the end unregisters, closes and removes the pid file.
//
// Paths come from module_settings.h. The 10-second wait for the pid-file
// lock, the 5-second pause of the stop and the time-out of the loading
// command are seconds of Net::clock() (Net::Clock::poll_wait_ms), which
// tests replace to shorten them.
//
// One per daemon process, held by SmartPtr; single-threaded. Not copyable.
#ifndef QIV_MONITOR_MONITOR_MODULE_H
#define QIV_MONITOR_MONITOR_MODULE_H

#include <string>

#include "monitor/device_record.h"
#include "monitor/device_session.h"
#include "monitor/monitor_config.h"
#include "smartptr.h"

// What read_module_info finds in the module list and the proc file.
struct module_info {
    bool loaded = false;
    int version = 0;
    int major = 0;
    int minor = 0;
    int registered = 0;
    int extra[3] = {0, 0, 0};
    bool proc_read = false;  // the proc file gave its first two lines
};

// Fills info from the module list and, when the module is listed, from its
// proc file. Clears loaded, registered and the last extra number first.
void read_module_info(module_info& info);

class Monitor_Module : public VRSmartObject {
public:
    static constexpr int kLockWaitSeconds = 10;
    static constexpr int kStopPauseSeconds = 5;
    static constexpr int kLoadTimeoutSeconds = 60;

    explicit Monitor_Module(SmartPtr<MonitorConfig> config);
    ~Monitor_Module() override;
    Monitor_Module(const Monitor_Module&) = delete;
    Monitor_Module& operator=(const Monitor_Module&) = delete;

    // The handlers open_device installs (file requests and sign-check
    // requests of the monitor core). Empty ones leave their type unhandled.
    void set_request_handlers(decltype(qivdev::RecordHandlers::file_request) file_request,
                              decltype(qivdev::RecordHandlers::sign_request) sign_request);

    // Locks the pid file, loads and checks the module and, for the default
    // device path, re-creates the node (mode 0600). Does nothing when
    // started. Throws MonitorError (code 0) with the failing step's text.
    void start();

    // Opens the device on the first call (then writes the pid and installs
    // the handlers) and sends the cache size on every call. Returns the
    // device descriptor; throws MonitorError when it cannot be opened.
    int open_device();

    // One read of the device session, every whole record it hands out
    // dispatched, their answers written together; without `ready` (the
    // device is not known to be readable) a wait of at most 100 microseconds
    // first. kGoOn, or kTimedOut when a record arrived cut short (the caller
    // reloads). Throws MonitorError "Qivmonitor module error" when the device
    // ended or failed.
    qivdev::PollResult process_input(bool ready = false);

    // Sends the cache size of the configuration (the module empties its
    // cache of allowed files at every such request).
    void send_cache_size();

    // Unregisters and closes the device, if open.
    void close_device();

    // Ends the session: close_device, the pause, then the pid file is
    // removed unless a waiting daemon took its lock. Nothing when not started.
    void stop();

    // Runs a program (path and arguments separated by blanks) with execve,
    // standard descriptors on /dev/null, for at most kLoadTimeoutSeconds;
    // returns its exit status, 255 when it could not run, was killed or
    // timed out.
    static int run_shell(const std::string& command);

    bool started() const { return started_; }
    int device_descriptor() const { return device_fd_; }
    // The device session: answers go out through it.
    qivdev::DeviceSession& session() { return session_; }

private:
    int device_fd_ = -1;
    bool started_ = false;
    bool pid_written_ = false;
    int pid_fd_ = -1;
    SmartPtr<MonitorConfig> config_;
    qivdev::DeviceSession session_;
    decltype(qivdev::RecordHandlers::file_request) file_request_;
    decltype(qivdev::RecordHandlers::sign_request) sign_request_;
};

#endif  // QIV_MONITOR_MONITOR_MODULE_H
