// QivScanner_console: the scan driver as the command line and the broker see
// it. It prints the progress line and result lines, writes report lines
// through the logger, appends paths to the list files, writes the virus
// list, talks to the broker when started with its address (events,
// commands, pause, the cure question, beats), runs the whole scan and
// computes the result code from the worst result.
//
// List files and the virus-list file are created afresh (never through a
// symbolic link) and kept open for the whole run. One per process (it owns
// the SIGALRM handler while it lives); one thread; not copyable.
#ifndef QIV_SCANNER_CONSOLE_H
#define QIV_SCANNER_CONSOLE_H

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include "actions/object_actions.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "scanner/console_line.h"
#include "scanner/qiv_scanner.h"
#include "scanner/scanner_config.h"

class QivLog;
namespace Net {
class LocalSocket;
}

// The console actions handlers: they log every finished action at level 4.
// The command's report does not name the file, so the handlers remember
// the file of the command they run.
class QivActions_Object_console : public QivActions_Object {
public:
    QivActions_Object_console(QivLog* log, std::string backup_folder)
        : QivActions_Object(std::move(backup_folder)), log_(log) {}
    void report(const Report& record) override;
    void perform(const std::string& templ, const std::string& path,
                 const std::vector<ActionEntry>& entries,
                 const std::string& container_type = {}) override;

private:
    QivLog* log_;
    std::string command_file_;
};

class QivActions_Container_console : public QivActions_Container {
public:
    QivActions_Container_console(QivLog* log, std::string backup_folder)
        : QivActions_Container(std::move(backup_folder)), log_(log) {}
    void report(const Report& record) override;
    void perform(const std::string& templ, const std::string& path,
                 const std::vector<ActionEntry>& entries,
                 const std::string& container_type = {}) override;

private:
    QivLog* log_;
    std::string command_file_;
};

// Logs a finished action as both console handlers do; command_file names
// the file of an executed command.
void log_action_report(QivLog* log, const QivActions::Report& record,
                       const std::string& command_file);

// When the next beat falls due. The default arms alarm(2) and lets SIGALRM
// set beat_due; tests pass their own.
class BeatTimer {
public:
    virtual ~BeatTimer() = default;
    // Called when a beat was given: the next one is due after `seconds`.
    virtual void arm(unsigned seconds) = 0;
    // No beat is due any more (end of the run).
    virtual void cancel() = 0;
};

class QivScanner_console : public QivScanner {
public:
    struct Error {
        std::string message;
        int code = 30;
    };

    // A null timer uses alarm(2) and SIGALRM.
    explicit QivScanner_console(ScanEngineFactory factory,
                                std::shared_ptr<ScanSystem> system = nullptr,
                                std::shared_ptr<BeatTimer> timer = nullptr);
    ~QivScanner_console() override;

    // Connects to the broker when an address is given, prepares the virus
    // list, loads the bases; with a virus-list file the list is complete
    // afterwards. Throws Error with the exit code.
    void init(ScannerConfig* config, QivLog* log, QivActions_Object* object_actions,
              QivActions_Container* container_actions);
    // Runs the scan and returns the result code. Throws Error.
    int run();

    void beat() override;
    bool askCure() override;
    bool scanFile(const std::string& path, uint64_t size, bool is_folder) override;
    // The broker's "scanner_scan_file" event tells each file's size.
    bool sizeWanted() const override { return connected(); }
    void progress(const std::string& object, uint32_t kind, const std::string& virus,
                  uint32_t result) override;
    void scanObject(const std::string& object, uint32_t kind, const std::string& name) override;
    bool scanDone(const std::string& path, uint32_t bits) override;
    bool scanError(const std::string& path, const std::string& text) override;
    void sleep(int flag) override;
    void message(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void writeVirusName(const std::string& name) override;

    void printSummary();
    void logSettings();
    // Sends "scanner_error" with the text when connected.
    void sendError(const std::string& text);
    bool connected() const { return static_cast<bool>(connection_); }
    const std::string& stop_reason() const { return stop_reason_; }

private:
    // A list file created for this run and kept open.
    struct ListFile {
        std::string path;
        int fd = -1;
    };
    void createListFile(ListFile& list, const std::string& path);
    void appendListLine(ListFile& list, const std::string& path);
    void reportProblem(const std::string& text);

    // Broker link.
    void connect(const std::string& address);
    void sendToMiddleware(const ipc::Response& message);
    void send_event(const char* name);
    void send_event(const char* name, ipc::Value::Struct values);
    void pollMiddleware();
    // When a broker making no progress from now on is taken as lost (ms).
    long long broker_deadline() const;
    void handleCommand(const ipc::Response& message);
    void waitWhilePaused();
    void stop_with(const std::string& reason);

    ScannerConfig* config_ = nullptr;
    QivLog* log_ = nullptr;
    std::string workdir_;
    ConsoleLine line_;

    std::shared_ptr<Net::LocalSocket> connection_;
    ipc::NAHelper reader_;
    int last_command_ = -1;
    bool cure_answer_ = false;
    bool remove_answer_ = false;
    bool paused_ = false;
    bool stopped_ = false;
    std::string stop_reason_;
    uint32_t virus_count_ = 0;
    bool beats_held_ = true;
    std::shared_ptr<BeatTimer> timer_;
    struct sigaction old_alarm_ {};
    bool alarm_installed_ = false;

    ListFile virus_list_;
    ListFile infected_, suspicious_, warning_, corrupted_;
};

#endif
