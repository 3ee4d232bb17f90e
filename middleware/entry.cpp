#include "middleware/entry.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "middleware/child_process.h"
#include "middleware/event_routes.h"
#include "middleware/global_cfg.h"
#include "middleware/listen_socket.h"
#include "middleware/manager.h"
#include "middleware/monitor_methods.h"
#include "middleware/my_dispatcher.h"
#include "middleware/ods_methods.h"
#include "middleware/root_stop.h"
#include "middleware/scanner_events.h"
#include "middleware/sched_methods.h"
#include "middleware/sentinels.h"
#include "middleware/statistics.h"
#include "middleware/string_to_file_saver.h"
#include "middleware/test_seams.h"
#include "middleware/texts.h"
#include "middleware/unix_client.h"
#include "middleware/updater_methods.h"
#include "middleware/users_group.h"

namespace mw {

namespace {

constexpr int kBacklog = 100;
constexpr mode_t kSocketMode = 0770;

int stream_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Methods of the entry itself; the other parts of the broker add their own.
struct MethodEntry {
    const char* name;
    Access access;
    void (*add)(MyDispatcher&, const char*, Access);
};
template <class T>
void add_method(MyDispatcher& d, const char* name, Access access) {
    d.add_method<T>(name, access);
}
const MethodEntry kMethods[] = {
    {text::kRootStop, Access::RootOnly, &add_method<RootStopMe>},
};

void onSignal(int) {
    Manager::instance().request_stop();
}

// Installed before the socket exists: a signal that comes as soon as the
// broker answers must already run the exit sequence.
void setupStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait of the loop ends at once
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void setupSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

// The file the broker bound its socket to, known by device and inode.
struct BoundFile {
    dev_t device = 0;
    ino_t inode = 0;
};

// Removes the socket file at `address` only while it is still the one the
// broker bound: another broker may have bound the path since this one's file
// was removed or replaced, and its socket is not this broker's to remove.
void removeOwnSocket(const std::string& address, const BoundFile& bound) {
    struct stat st;
    if (::lstat(address.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    if (st.st_dev != bound.device || st.st_ino != bound.inode) return;
    ::unlink(address.c_str());
}

BoundFile openListeningSocket(const std::string& address) {
    const sockaddr_un sa = socket_address(address);
    auto* listener = new ListenUnixSocket(Manager::instance(), -1);
    std::unique_ptr<ListenUnixSocket> hold(listener);
    const int fd = stream_socket();
    if (fd < 0) throw std::runtime_error(std::string(text::kOpenSocket) + address);
    listener->adopt(fd);
    listener->setNonBlocking(true);
    // The socket file is made no wider than its final mode, so that nobody
    // outside the group can connect in the moment before chmod.
    const mode_t old_mask = ::umask(0007);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::umask(old_mask);
    if (bound != 0) throw std::runtime_error(std::string(text::kBind) + address);
    // Nobody can reach the file yet (listen comes last), so this is the file
    // the bind made.
    struct stat st;
    if (::lstat(address.c_str(), &st) != 0) {
        throw std::runtime_error(std::string(text::kBind) + address);
    }
    const BoundFile file{st.st_dev, st.st_ino};
    // Owner and mode are final before anyone can connect (listen below).
    if (::chmod(address.c_str(), kSocketMode) != 0) {
        throw std::runtime_error("Failed to set the mode of " + address);
    }
    // Only root can give the file to root and the users' group; a broker
    // started by another user keeps its own ids on the file.
    if (::geteuid() == 0 && ::chown(address.c_str(), 0, getUsersGroupId(0)) != 0) {
        throw std::runtime_error("Failed to set the owner of " + address);
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::listen(fd, kBacklog);
    Manager::instance().addListener(hold.release());
    Manager::instance().set_callback(&MyDispatcher::instance());
    return file;
}

}  // namespace

bool probeRunningInstance(const std::string& address) {
    if (address.empty()) return false;  // nothing can answer there
    const sockaddr_un sa = socket_address(address);
    Closer s{stream_socket()};
    if (s.fd < 0) throw std::runtime_error(std::string(text::kOpenSocket) + address);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return true;
    // Only a socket nobody listens on is a leftover of an earlier broker;
    // any other file there is not ours to remove.
    struct stat st;
    if (errno == ECONNREFUSED && ::lstat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        ::unlink(address.c_str());
    }
    return false;
}

void stopRunningDaemon(const std::string& address) {
    if (address.empty()) return;
    const sockaddr_un sa = socket_address(address);
    Closer s{stream_socket()};
    if (s.fd < 0) return;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        throw std::runtime_error(text::kNotStarted);
    }
    std::string frame;
    ipc::response_to_protocol(ipc::Response(ipc::Response::RT_REQUEST, text::kRootStop, ""), frame);
    if (!send_all(s.fd, frame)) {
        throw std::runtime_error("failed to send the stop request to middleware");
    }
    // The broker ends without answering; a refusal comes back as an answer
    // with its error, which ends the wait.
    ipc::NAHelper reader;
    for (;;) {
        pollfd p{s.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        char buf[4096];
        const ssize_t got = ::read(s.fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        if (!reader.put(buf, static_cast<int>(got))) continue;
        ipc::Response answer;
        reader.get(answer);
        if (!answer.error.empty()) throw std::runtime_error(answer.error);
    }
    // The broker hangs up by ending; a broker that only closed this
    // connection (the request was refused) still answers.
    if (probeRunningInstance(address)) {
        throw std::runtime_error("middleware refused to stop");
    }
}

void checkRequiredPaths() {
    const struct {
        const std::string* value;
        const char* label;
    } paths[] = {{&ScannerExe, "qivscanner"},
                 {&RenewixExe, "renewix"},
                 {&MonitorInitdScript, "monitor start/stop script"},
                 {&AVBasesTestPath, "avbasetest programm"}};
    for (const auto& p : paths) {
        if (p.value->empty()) {
            throw std::runtime_error(std::string(text::kPathNotSetPrefix) + p.label +
                                     text::kPathNotSetSuffix);
        }
        if ((*p.value)[0] != '/') {
            throw std::runtime_error(std::string(text::kPathNotSetPrefix) + p.label +
                                     " is not absolute in configuration file");
        }
    }
}

void registerProtocol(MyDispatcher& dispatcher) {
    for (const MethodEntry& m : kMethods) m.add(dispatcher, m.name, m.access);
    registerOdsMethods(dispatcher);
    registerSchedMethods(dispatcher);
    registerUpdaterMethods(dispatcher);
    registerMonitorMethods(dispatcher);
    // Event handlers of the broker's own (those of the statistics are
    // registered before, when the statistics are first used).
    registerScannerEvents(dispatcher);
    dispatcher.add_event_family<MonitorEvents>(kMonitorEventsFamily);
    dispatcher.add_event_family<UpdaterEvents>(kUpdaterEventsFamily);
    dispatcher.add_sentinel(std::make_shared<PermissionsChecker>());
    dispatcher.add_sentinel(std::make_shared<MonitorEventsChecker>());
}

namespace {

// Handles the options; returns true when they end the program.
bool handleOptions(int argc, char** argv) {
    if (argc < 2) return false;
    bool end_after = true;
    GlobalCfg cfg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stop") {
            stopRunningDaemon(cfg.MiddlewareAddress);
        } else if (arg == "--status") {
            if (!probeRunningInstance(cfg.MiddlewareAddress))
                throw std::runtime_error(text::kNotRun);
        } else if (arg == "-h") {
            std::cout << text::kBanner << "\n" << text::kUsage << std::endl;
        } else if (arg == "-v") {
            std::cout << text::kBanner << std::endl;
        } else if (arg == text::kNoDaemon) {
            end_after = false;
        } else {
            throw std::runtime_error(text::kUnknownParam + arg);
        }
    }
    return end_after;
}

int run(int argc, char** argv, qivio::DaemonStart& start) {
    seams::install_clock();
    if (handleOptions(argc, argv)) return 0;
    MyDispatcher& dispatcher = MyDispatcher::instance();
    // Its handlers run ahead of the task handlers registered below.
    Statistics& statistics = Statistics::instance();
    // The next update time comes from the schedule's updater entries.
    statistics.sources.scheduledEntries = [] {
        std::vector<ScheduledEntry> entries;
        MyDispatcher::instance().scheduler.forEach([&entries](const Scheduler::Action& a) {
            entries.push_back({a.next, a.info});
        });
        return entries;
    };
    // The bases' counts and times as the broker last read them.
    statistics.sources.signaturesExtended = [] {
        return MyDispatcher::instance().signaturesExtended;
    };
    statistics.sources.basesTime = [] { return MyDispatcher::instance().basesTime; };
    statistics.sources.lastUpdateTime = [] { return MyDispatcher::instance().lastUpdateTime; };
    checkRequiredPaths();
    const std::string address = dispatcher.cfg.MiddlewareAddress;
    if (address.empty()) throw std::runtime_error(text::kNoAddress);
    if (dispatcher.cfg.BasesPath.empty()) throw std::runtime_error(text::kNoBasesPath);
    if (probeRunningInstance(address)) throw std::runtime_error(text::kAnotherRunning);
    // Saves cut short by a kill of an earlier run leave their temporary files.
    StringToFileSaver::removeLeftovers(dispatcher.schedulePath());
    StringToFileSaver::removeLeftovers(statistics.path());
    registerProtocol(dispatcher);
    Manager& manager = Manager::instance();
    setupStopSignals();
    const BoundFile socketFile = openListeningSocket(address);
    if (argc < 2 || std::string(argv[1]) != text::kNoDaemon) daemonize(start);
    dispatcher.loadBasesInfo();
    dispatcher.startSignaturesReader();
    setupSignals();
    start.report(0);
    manager.run();

    std::cout << text::kNormalExiting << std::endl;
    manager.complete_pending();
    // The changes of the last moments, which no heartbeat has written.
    statistics.flushAtExit();
    removeOwnSocket(address, socketFile);
    dispatcher.removeTempFiles();
    std::cout << text::kExiting << std::endl;
    return 0;
}

}  // namespace

int middleware_main(int argc, char** argv) {
    qivio::DaemonStart start;
    try {
        return run(argc, argv, start);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        // A daemon's standard error is "/dev/null": the starting process,
        // still waiting, writes the text.
        start.report(1, e.what());
        return 1;
    }
}

}  // namespace mw
