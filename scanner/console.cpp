/*
 * Runs a console scan from set-up to exit code and reports it to the log, the terminal and, if
 * connected, the broker. init has to come first: it stores the config and log used everywhere
 * else, opens the broker connection and loads the engine. run then opens the result lists and
 * walks the paths, during which the scan callbacks announce files, read broker commands and write
 * list lines. What stops the scan is only noted at that moment; run looks at it after the walk and
 * either throws or turns the statistics into an exit code.
 */
#include "scanner/console.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "files/escape_name.h"
#include "files/monitor_device.h"
#include "log/qivlog.h"
#include "scanner/read_ahead.h"
#include "scanner/scan_result.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"

using namespace scan_result;

namespace {

// Only the flag is set here, because little else may be done inside a signal handler. The printing
// and sending happen later in beat(), which ordinary code calls and which clears the flag again.
void on_alarm(int) {
    beat_due = 1;
}

// Tells the on-access monitor not to check the files this process opens.
// Whatever happens (no device, no right) changes nothing.
void markTrustedProcess() {
    (void)qivio::mark_trusted_process(qivio::monitor_device_path());
}

// write may take only part of the text: if 4 of 10 bytes go out, the loop tries again with the
// other 6. An interrupted call is repeated. On false, the start of the text may already be in the
// file.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Numbers other than 1 and 2 all count as the standard set, so an unknown value still gives a
// printable name.
const char* bases_set_name(int32_t set) {
    switch (set) {
        case 1:
            return "extended";
        case 2:
            return "paranoid";
        default:
            return "standard";
    }
}

}  // namespace

// A report that names no file falls back to command_file, the path last given to perform. Kinds
// other than moved, executed and removed leave no line, and without a log nothing happens.
void log_action_report(QivLog* log, const QivActions::Report& r, const std::string& command_file) {
    if (log == nullptr) return;
    const std::string file = escape_name(r.file.empty() ? command_file : r.file);
    switch (r.kind) {
        case QivActions::Report::kMoved:
            log->write_level(true, 4, "File %s was moved to %s", file.c_str(),
                             escape_name(r.destination).c_str());
            break;
        case QivActions::Report::kExecuted:
            log->write_level(true, 4, "Command %s for file %s was executed with code %d",
                             escape_name(r.command).c_str(), file.c_str(), r.exit_code);
            break;
        case QivActions::Report::kRemoved:
            log->write_level(true, 4, "File %s was removed", file.c_str());
            break;
        default:
            break;
    }
}

void QivActions_Object_console::report(const Report& record) {
    log_action_report(log_, record, command_file_);
}
void QivActions_Container_console::report(const Report& record) {
    log_action_report(log_, record, command_file_);
}

void QivActions_Object_console::perform(const std::string& templ, const std::string& path,
                                        const std::vector<ActionEntry>& entries,
                                        const std::string& container_type) {
    // Stored before the base class starts work, so that a report made along the way already finds
    // the path of the current file.
    command_file_ = path;
    QivActions_Object::perform(templ, path, entries, container_type);
}

void QivActions_Container_console::perform(const std::string& templ, const std::string& path,
                                           const std::vector<ActionEntry>& entries,
                                           const std::string& container_type) {
    command_file_ = path;
    QivActions_Container::perform(templ, path, entries, container_type);
}

namespace {
// A scan gives a beat per file, so a walk over small files would set the
// alarm thousands of times a second. It is set again only once a second has
// passed since it was last set: the next beat may then fall due up to a
// second early, never late.
class AlarmBeatTimer : public BeatTimer {
public:
    // With arm(2) called at 0.0 s the alarm is due at 2.0 s. A call at 0.9 s is skipped and leaves
    // it there, while one at 1.1 s moves it to 3.1 s. The steady clock keeps changes of the system
    // time out of this.
    void arm(unsigned seconds) override {
        const auto now = std::chrono::steady_clock::now();
        if (armed_ && now - last_ < std::chrono::seconds(1)) return;
        alarm(seconds);
        armed_ = true;
        last_ = now;
    }
    void cancel() override {
        alarm(0);
        // Lets the next arm set the alarm at once, even within the same second; otherwise it would
        // be skipped with no alarm pending.
        armed_ = false;
    }

private:
    bool armed_ = false;
    // Has a meaning only while armed_ is true.
    std::chrono::steady_clock::time_point last_;
};
}  // namespace

// With a null timer, init makes the alarm-based one and installs the SIGALRM handler. A timer
// passed in here leaves the signal alone.
QivScanner_console::QivScanner_console(ScanEngineFactory factory,
                                       std::shared_ptr<ScanSystem> system,
                                       std::shared_ptr<BeatTimer> timer)
    : QivScanner(std::move(factory), std::move(system)), timer_(std::move(timer)) {}

QivScanner_console::~QivScanner_console() {
    // The alarm is cancelled before the old handler comes back. In the other order a late SIGALRM
    // could meet the default action, which ends the process.
    if (timer_) timer_->cancel();
    if (alarm_installed_) sigaction(SIGALRM, &old_alarm_, nullptr);
    for (ListFile* list : {&virus_list_, &infected_, &suspicious_, &warning_, &corrupted_}) {
        if (list->fd >= 0) close(list->fd);
    }
}

void QivScanner_console::init(ScannerConfig* config, QivLog* log, QivActions_Object* object_actions,
                              QivActions_Container* container_actions) {
    config_ = config;
    log_ = log;
    // Makes the first beat() act at once. That call also arms the timer, which init itself never
    // does.
    beat_due = 1;
    if (!timer_) {
        timer_ = std::make_shared<AlarmBeatTimer>();
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        // Restarted, so that the beat never cuts a read of a file or a list short.
        sa.sa_flags = SA_RESTART;
        // Noted only on success, since the destructor may restore old_alarm_ only if it was
        // filled.
        if (sigaction(SIGALRM, &sa, &old_alarm_) == 0) alarm_installed_ = true;
    }
    line_.setup(config, log);

    markTrustedProcess();

    if (!config->broker_address.empty()) connect(config->broker_address);

    // The list has to be open before load below, because writeVirusName adds its lines while the
    // engine loads.
    if (!config->virus_list_file.empty()) {
        virus_count_ = 0;
        createListFile(virus_list_, config->virus_list_file);
        char resolved[PATH_MAX];
        // realpath needs an existing file, so the path is resolved only after the list was
        // created. The absolute form then replaces the configured one, for the engine settings as
        // well as for messages.
        if (realpath(config->virus_list_file.c_str(), resolved) == nullptr)
            throw Error{"Cannot resolve " + config->virus_list_file + " : " + strerror(errno), 30};
        virus_list_.path = resolved;
        config->virus_list_file = resolved;
        log_->write_level(true, 3, "Generation of viruses list has been started");
        if (!config->quiet) std::printf("Generation of viruses list has been started\n");
    }

    // Changes go into a copy, so config->settings keeps the values it came with.
    ScanSettings settings = config->settings;
    settings.virus_list_file = config->virus_list_file;
    settings.read_ahead = default_read_ahead();
    try {
        load(settings, object_actions, container_actions);
    } catch (const QivScanner::Error& e) {
        if (!config->quiet) std::fputs("\r", stderr);
        // Keeps missing bases (50) and faulty bases (55) apart from every other load failure (30).
        int code = e.kind == QivScanner::Error::kBasesNotFound ? 50
                   : e.kind == QivScanner::Error::kBasesError  ? 55
                                                               : 30;
        throw Error{e.message(), code};
    }

    // run scans this directory when it is given neither paths nor a list file. If getcwd fails,
    // workdir_ stays as it was.
    char cwd[8000];
    if (getcwd(cwd, sizeof cwd) != nullptr) workdir_ = cwd;

    if (!config->virus_list_file.empty()) {
        // The count was raised by writeVirusName during load, so it is final only now.
        log_->write_level(true, 3, "Finished, %d records has been saved",
                          static_cast<int>(virus_count_));
        if (!config->quiet) std::printf("Finished, %u records has been saved\n", virus_count_);
    }
    std::fflush(stdout);
}

// Failures of the base scanner and of the actions leave as this class's own Error with code 30, so
// a caller has one type to catch. List files are opened before any scanning; an old list is thus
// replaced even when this run finds nothing.
int QivScanner_console::run() {
    bool list_failed = false;
    try {
        if (!config_->list_infected.empty()) createListFile(infected_, config_->list_infected);
        if (!config_->list_suspicious.empty())
            createListFile(suspicious_, config_->list_suspicious);
        if (!config_->list_warning.empty()) createListFile(warning_, config_->list_warning);
        if (!config_->list_corrupted.empty()) createListFile(corrupted_, config_->list_corrupted);

        EngineBasesInfo info = basesInfo();
        log_->write_level(
            true, 3,
            "There are %d records loaded, the latest update %02d-%02d-%04d, using %s bases set",
            static_cast<int>(info.records), info.day, info.month, info.year,
            bases_set_name(settings_.bases_set));
        if (!config_->quiet)
            std::printf("There are %d records loaded, the latest update %02d-%02d-%04d\n",
                        static_cast<int>(info.records), info.day, info.month, info.year);
        std::fflush(stdout);
        logSettings();

        const bool no_paths = config_->path_args.empty() && config_->path_list_file.empty();
        if (connected()) {
            // The start event carries totals, so the same paths are walked once beforehand by a
            // separate scanner that only counts. Its statistics stay apart from stats_. The extra
            // walk is made only when a broker is there to receive the numbers.
            QivScanner counter;
            counter.prepareCounting(settings_);
            if (no_paths) counter.scanPath(workdir_);
            for (const std::string& path : config_->path_args) counter.scanPath(path);
            if (!config_->path_list_file.empty()) counter.scanList(config_->path_list_file);
            const ScanStatistics& c = counter.statistics();
            send_event(scanner_text::kEvStart,
                       {{"dirs", ipc::Value(static_cast<int>(c.folders))},
                        {"files", ipc::Value(static_cast<int>(c.files))},
                        {"total_size", ipc::Value(static_cast<long long>(c.total_size))}});
        }
        // While this is set, beat() sends no event. It is cleared only after the start event, so
        // that one goes out first.
        beats_held_ = false;

        if (no_paths) scanPath(workdir_);
        // Two ways of stopping are told apart. A stop command sets stop_requested without a
        // reason: the remaining paths are skipped, but the finish event and summary still follow.
        // A lost connection or a bad frame also leaves a reason, which becomes an Error after the
        // walk.
        if (stop_reason_.empty()) {
            for (const std::string& path : config_->path_args) {
                if (stop_requested) break;
                scanPath(path);
            }
        }
        if (stop_reason_.empty() && !stop_requested && !config_->path_list_file.empty())
            list_failed = !scanList(config_->path_list_file);
    } catch (const QivScanner::Error& e) {
        throw Error{e.detail, 30};
    } catch (const QivActions::Error& e) {
        throw Error{e.detail, 30};
    }
    if (!stop_reason_.empty()) throw Error{stop_reason_, 30};
    // Reached only when no reason was recorded, so a run that ends in an Error sends no finish
    // event.
    if (connected()) send_event(scanner_text::kEvFinish);
    finishTiming();
    printSummary();
    // The paths the run was given could not even be read.
    if (list_failed) return scanner_text::kExitFatal;
    const ScanStatistics& s = stats_;
    // The first match wins, so the order ranks the results. With 3 infected, 2 cured and 1 warning
    // the answer is infected; with all 3 cured the warning decides; without the warning and with
    // no other findings it is cured.
    if (s.infected > 0 && s.infected != s.cured) return scanner_text::kExitInfected;
    if (s.warnings > 0) return scanner_text::kExitWarnings;
    if (s.suspicious > 0) return scanner_text::kExitSuspicious;
    // A file that could not be checked is not a clean file.
    if (s.corrupted > 0 || s.errors > 0) return scanner_text::kExitCorrupted;
    if (s.protected_ > 0) return scanner_text::kExitProtected;
    if (s.cured > 0) return scanner_text::kExitCured;
    return scanner_text::kExitOk;
}

void QivScanner_console::logSettings() {
    if (!config_->quiet) {
        for (const std::string& file : config_->config_files) {
            std::printf("Config file: %s\n", file.c_str());
            log_->write_level(true, 3, "Config file: %s", file.c_str());
        }
        std::fflush(stdout);
    }
    // The first condition is the one under which run scans the working directory. When only a list
    // file is given, no scan path is logged, just the name of the list.
    if (config_->path_args.empty() && config_->path_list_file.empty()) {
        log_->write_level(true, 3, "The scan path: %s", workdir_.c_str());
    } else if (!config_->path_args.empty()) {
        std::string joined;
        for (const std::string& p : config_->path_args) joined += p + " ";
        log_->write_level(true, 3, "The scan path: %s", joined.c_str());
    }
    if (!config_->path_list_file.empty())
        log_->write_level(true, 3, "The file containing the list of files to scan: %s",
                          config_->path_list_file.c_str());
    if (config_->quiet) log_->write_level(true, 3, "Silent mode is on");
}

// The arguments have to follow kSummaryFormat in order and type, hence the casts. The time is
// split into hours, minutes and seconds: 3725 gives 1, then 62 % 60 = 2, then 5.
void QivScanner_console::printSummary() {
    const ScanStatistics& s = stats_;
    log_->write_level(
        true, 3, scanner_text::kSummaryFormat, static_cast<int>(s.files),
        static_cast<int>(s.folders), static_cast<int>(s.archives), static_cast<int>(s.packed),
        static_cast<int>(s.infected), static_cast<int>(s.warnings), static_cast<int>(s.suspicious),
        static_cast<int>(s.cured), static_cast<int>(s.cure_failed), static_cast<int>(s.corrupted),
        static_cast<int>(s.protected_), static_cast<int>(s.errors),
        static_cast<int>(s.scan_time / 3600), static_cast<int>(s.scan_time / 60 % 60),
        static_cast<int>(s.scan_time % 60), s.speed / 1024);
}

bool QivScanner_console::scanFile(const std::string& path, uint64_t size, bool is_folder) {
    // Answers belong to one file. Without this reset, a "remove" given for the previous file would
    // still be set when scanDone looks at it for this one.
    cure_answer_ = false;
    remove_answer_ = false;
    if (!isIncluded(path)) {
        log_->write_level(true, 9, "The path %s will not be checked", escape_name(path).c_str());
        return false;
    }
    // Makes the next beat() act without waiting for the alarm. Excluded paths have already
    // returned and do not cause a beat.
    beat_due = 1;
    if (is_folder) return true;
    if (connected()) {
        // Broker commands are read before the file is announced, so a pause takes hold here and
        // blocks until it is lifted or the scanner is stopped.
        waitWhilePaused();
        send_event(scanner_text::kEvScanFile, {{"t", ipc::Value(static_cast<long>(time(nullptr)))},
                                               {"file", ipc::Value(path)},
                                               {"size", ipc::Value(static_cast<long long>(size))}});
    }
    line_.currentFile(path);
    return true;
}

// Passes the result on as it came, for the broker and the terminal alike; scanDone, by contrast,
// sends a classified code.
void QivScanner_console::progress(const std::string& object, uint32_t kind,
                                  const std::string& virus, uint32_t result) {
    if (connected()) {
        waitWhilePaused();
        send_event(scanner_text::kEvProgress, {{"t", ipc::Value(static_cast<long>(time(nullptr)))},
                                               {"object", ipc::Value(object)},
                                               {"type", ipc::Value(static_cast<int>(kind))},
                                               {"res", ipc::Value(static_cast<int>(result))},
                                               {"virus", ipc::Value(virus)}});
    }
    line_.objectResult(object, kind, virus, result);
}

// Commands are read here too, so a pause can take effect between the objects of a large container
// and need not wait for the next file.
void QivScanner_console::scanObject(const std::string& object, uint32_t kind,
                                    const std::string& name) {
    if (connected()) {
        waitWhilePaused();
        send_event(scanner_text::kEvScanObject,
                   {{"t", ipc::Value(static_cast<long>(time(nullptr)))},
                    {"object", ipc::Value(object)},
                    {"type", ipc::Value(static_cast<int>(kind))},
                    {"info", ipc::Value(name)}});
    }
    line_.containerObject(object, kind, name);
}

// Settles one finished file in a fixed order: ask the broker, remove if told to, send the result,
// print it, apply the configured action, write the list line. If the action returns false, the
// method ends there and no list line is written.
bool QivScanner_console::scanDone(const std::string& path, uint32_t bits) {
    // A file marked both archive and packed counts as an archive; with neither mark the kind is
    // passed on unchanged.
    const uint32_t kind = (file_kind() & kArchive)  ? kArchive
                          : (file_kind() & kPacked) ? kPacked
                                                    : file_kind();
    // This copy is for the broker and may turn into kCodeRemoved below, while bits keeps the
    // scan's own verdict.
    uint32_t code = classify(bits);
    bool removed = false;
    if (connected()) {
        // The returned cure answer is not needed for these two results; what counts is
        // remove_answer_, which the same reply fills in.
        if (code == kCodeSuspicion || code == kCodeWarning) (void)askCure();
        // The answer may also stem from a question asked earlier about this same file. Clean and
        // cured files are kept even if removal was requested.
        if (remove_answer_ && code != kCodeOk && code != kCodeCured) {
            // Only the file that was checked is removed, not whatever the
            // name holds by now.
            struct stat st;
            // lstat looks at the name itself, so a link put in place of the file does not pass for
            // it. If lstat fails, unlink is still tried, and its error is the one reported.
            if (lstat(path.c_str(), &st) == 0 &&
                (st.st_dev != checked_id().dev || st.st_ino != checked_id().ino)) {
                sendError("Cannot remove " + path + " : " + strerror(ESTALE));
            } else if (unlink(path.c_str()) != 0) {
                sendError("Cannot remove " + path + " : " + strerror(errno));
            } else {
                code = kCodeRemoved;
                // Keeps applyAction below from being run on a path that no longer exists.
                removed = true;
            }
        }
        // A partly cured file is reported as infected, both here and on the terminal line below.
        send_event(scanner_text::kEvScanDone,
                   {{"t", ipc::Value(static_cast<long>(time(nullptr)))},
                    {"file", ipc::Value(path)},
                    {"res", ipc::Value(static_cast<int>(code == kCodePartlyCured ? kCodeInfected
                                                                                 : code))}});
    }
    line_.fileResult(classify(bits) == kCodePartlyCured ? static_cast<uint32_t>(kInfected) : bits,
                     kind);
    // A file the broker had removed is gone: no action, but its list line.
    if (!removed && !applyAction(path, bits)) return false;
    // Classified again from bits, because code may say "removed" by now and the file would then be
    // missing from its list. The path written is the scanned one, even if an action has moved the
    // file.
    switch (classify(bits)) {
        case kCodeWarning:
            appendListLine(warning_, path);
            break;
        case kCodeSuspicion:
            appendListLine(suspicious_, path);
            break;
        case kCodeCorrupted:
            appendListLine(corrupted_, path);
            break;
        // The threat is still in place, so the file joins the infected list, with an extra log
        // line for the cause.
        case kCodeCureIoError:
            log_->write_level(true, 3, "%s: I/O error on cure operation",
                              escape_name(path).c_str());
            appendListLine(infected_, path);
            break;
        case kCodeInfected:
        case kCodePartlyCured:
        case kCodeCureFailed:
            appendListLine(infected_, path);
            break;
        default:
            break;
    }
    return true;
}

// The broker receives the path as it is, the terminal and the log its escaped form. No commands
// are read here, so a pause waits for the next file or object.
bool QivScanner_console::scanError(const std::string& path, const std::string& text) {
    if (connected())
        send_event(scanner_text::kEvScanError, {{"t", ipc::Value(static_cast<long>(time(nullptr)))},
                                                {"file", ipc::Value(path)},
                                                {"error", ipc::Value(text)}});
    const std::string name = escape_name(path);
    if (!config_->quiet) {
        // The progress display shares the terminal, so it is cleared before the message is
        // printed.
        line_.clearLine();
        std::printf("Error on scanning %s : %s\n", name.c_str(), text.c_str());
        std::fflush(stdout);
    }
    log_->write_level(true, 1, "Error on scanning %s %s", name.c_str(), escape_name(text).c_str());
    return true;
}

void QivScanner_console::sleep(int flag) {
    log_->write_level(true, 9, "Sleeping");
    QivScanner::sleep(flag);
}

void QivScanner_console::message(const char* format, ...) {
    // Checked before any formatting, so a message that would not be logged costs almost nothing. A
    // missing log is accepted.
    if (log_ == nullptr || log_->get_level() < 9) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 1023 characters. The result is then logged through "%s", so a
    // percent sign in it is not taken for a format.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_->write_level(true, 9, "%s", escape_name(text).c_str());
}

void QivScanner_console::writeVirusName(const std::string& name) {
    // Counts every name, including one whose write fails; such a failure is reported but does not
    // stop the loading.
    ++virus_count_;
    if (virus_list_.fd >= 0 && !write_all(virus_list_.fd, name + "\n"))
        reportProblem("Error saving to " + virus_list_.path + " : " + strerror(errno));
}

void QivScanner_console::createListFile(ListFile& list, const std::string& path) {
    // Removed and created anew, exclusively and without following a link,
    // then kept open: nobody can swap the file for a link in between.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Error{"Cannot create " + path + " : " + strerror(errno), 30};
    // O_EXCL makes this fail if something took the name after the unlink. The process umask can
    // strip bits from the mode given here, so fchmod sets 0644 again.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0644);
    if (fd < 0) throw Error{"Cannot create " + path + " : " + strerror(errno), 30};
    (void)fchmod(fd, 0644);
    // An earlier descriptor is closed only once the new file is open, so a throw above leaves the
    // list as it was.
    if (list.fd >= 0) close(list.fd);
    list.fd = fd;
    list.path = path;
}

void QivScanner_console::appendListLine(ListFile& list, const std::string& path) {
    // A list that was not configured has no descriptor, so scanDone can call this for any result
    // without checking first.
    if (list.fd < 0 || path.empty()) return;
    if (!write_all(list.fd, escape_name(path) + "\n"))
        reportProblem("Error saving to " + list.path + " : " + strerror(errno));
}

// For problems that do not end the scan. Quiet mode silences the terminal only; the log gets the
// text either way. Needs config_ and log_, which init sets.
void QivScanner_console::reportProblem(const std::string& text) {
    if (!config_->quiet) {
        std::fputs(text.c_str(), stderr);
        std::fputs("\n", stderr);
    }
    log_->write_level(true, 0, "%s", text.c_str());
}
