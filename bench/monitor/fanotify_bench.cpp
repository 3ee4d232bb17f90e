// Per-open latency (p50, p99) and opens per second of a 64 KiB file in a
// marked folder, in one run on the same files, with 1 and with 8 readers
// (threads of this process, each opening the files in turn):
//   unmarked    no fanotify group at all
//   floor       a bare fanotify listener that allows every open at once
//   floor threads  the same with 1, 2, 4 or 8 threads answering, taking
//               turns at the group as the stand-in's threads do
//   floor groups   1, 4 or 8 bare groups, each marking its share of the
//               files (inode marks), a thread each: every answer written to
//               a group wakes each opener waiting on that group, so the
//               openers of one group cost each answer more as they grow
//   uncached    qivmon-sim's fanotify back end; every open is a device
//               request that a device client answers after reading the
//               whole file (as a check would)
//   cached      the same, the client answering from its cache of allowed
//               paths (filled before the timing)
//   daemon      the daemon qivmonitor on the demo bases behind the back end:
//               uncached (FileCacheSize=0, every open checked by the engine:
//               the cost of a first open) and cached (known files, answered
//               from its result cache, filled first); cached:2 also has
//               the module's cache (KernelCacheSize) kept by the stand-in;
//               first_us is the very first open after the daemon's start;
//               NewProcess: every open checked, each by a new process (the
//               first open of a process the stand-in has not met)
//   spread      200 files in 8 folders below one marked folder: the bare
//               listener (one group, one thread) and the daemon with the
//               module's cache (known files), the stand-in's folders shared
//               out over 1, 4 or 8 content groups (groups 0: its default)
//   engine      the engine's own check of the same files, unmarked: the
//               engine service as the daemon starts it, the demo bases, one
//               synchronous check after another through the engine manager
//               with the daemon's default options (check_us: p50 and p99)
// The client is the tests' own (monitor/tests/fanotify_client.h): it shows
// what the stand-in costs without the daemon. Needs root and FUSE; skipped
// otherwise. Each benchmark runs once (Iterations(1)): it starts its
// listener, stand-in or daemon once and makes its opens itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef QIV_FANOTIFY_BENCH_DAEMON
#include "clients/engine_manager.h"
#include "daemon_env.h"
#include "services/engine_error.h"
#include "services/manager_service.h"
#include "wrapper/av_engine.h"
#endif
#include "fanotify_client.h"
#include "qivtest/temp_dir.h"
#include "sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 64;
constexpr std::size_t kFileSize = 64 * 1024;

// The files, made once for the whole run.
struct Files {
    qivtest::TempDir dir{"fanbench"};
    std::string folder = dir.file("files");
    std::vector<std::string> paths;
    Files() {
        ::mkdir(folder.c_str(), 0755);
        const std::string block(kFileSize, 'q');
        for (int i = 0; i < kFiles; ++i) {
            paths.push_back(folder + "/file" + std::to_string(i) + ".bin");
            qivtest::write_text(paths.back(), block);
        }
    }
};

Files& files() {
    static Files f;
    return f;
}

// 200 files of the same size shared out over 8 folders below one.
constexpr int kSpreadFiles = 200;
constexpr int kSpreadFolders = 8;
struct SpreadFiles {
    qivtest::TempDir dir{"fanspread"};
    std::string top = dir.file("spread");
    std::vector<std::string> folders, paths;
    SpreadFiles() {
        ::mkdir(top.c_str(), 0755);
        for (int f = 0; f < kSpreadFolders; ++f) {
            folders.push_back(top + "/d" + std::to_string(f));
            ::mkdir(folders.back().c_str(), 0755);
        }
        const std::string block(kFileSize, 'q');
        for (int i = 0; i < kSpreadFiles; ++i) {
            paths.push_back(folders[static_cast<std::size_t>(i % kSpreadFolders)] + "/file" +
                            std::to_string(i) + ".bin");
            qivtest::write_text(paths.back(), block);
        }
    }
};

SpreadFiles& spread() {
    static SpreadFiles f;
    return f;
}

// Allows every open the group holds, a read of events at a time, until
// the eventfd stop_fd is written.
void allow_until_stopped(int group, int stop_fd) {
    alignas(fanotify_event_metadata) char buf[16384];
    for (;;) {
        pollfd fds[2] = {{group, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents != 0) return;
        const ssize_t n = ::read(group, buf, sizeof buf);
        auto* e = reinterpret_cast<fanotify_event_metadata*>(buf);
        for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
            fanotify_response r{e->fd, FAN_ALLOW};
            (void)::write(group, &r, sizeof r);
            ::close(e->fd);
        }
    }
}

// A bare content group on the folders that allows every open at once.
class BareListener {
public:
    explicit BareListener(const std::vector<std::string>& folders) {
        group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (group_ < 0) return;
        for (const std::string& folder : folders)
            if (::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                folder.c_str()) != 0)
                return;
        thread_ = std::thread([this] { run(); });
    }
    ~BareListener() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)::write(stop_fd_, &one, sizeof one);
            thread_.join();
        }
        if (group_ >= 0) ::close(group_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }
    bool ok() const { return thread_.joinable(); }

private:
    void run() { allow_until_stopped(group_, stop_fd_); }
    int group_ = -1, stop_fd_ = -1;
    std::thread thread_;
};

// The same with `threads` answering threads, taking turns as the stand-in's
// do: one at a time waits for the group and reads up to `batch` events, then
// answers them beside the others while the next one reads. What the kernel
// lets any listener reach: every answer written to a group wakes each
// process of the group waiting for one.
class ThreadedListener {
public:
    ThreadedListener(const std::string& folder, int threads, int batch) : batch_(batch) {
        group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        if (group_ < 0 || stop_fd_ < 0 ||
            ::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                            folder.c_str()) != 0)
            return;
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ThreadedListener() {
        if (!threads_.empty()) {
            stop_ = true;
            const uint64_t one = 1;
            (void)::write(stop_fd_, &one, sizeof one);
            for (std::thread& t : threads_) t.join();
        }
        if (group_ >= 0) ::close(group_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }
    bool ok() const { return !threads_.empty(); }

private:
    void run() {
        std::vector<fanotify_event_metadata> buf(static_cast<std::size_t>(batch_));
        for (;;) {
            ssize_t n;
            {
                std::lock_guard turn(turn_);
                for (;;) {
                    if (stop_) return;
                    n = ::read(group_, buf.data(), buf.size() * sizeof buf[0]);
                    if (n > 0) break;
                    pollfd fds[2] = {{group_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                    ::poll(fds, 2, -1);
                }
            }
            auto* e = buf.data();
            for (ssize_t left = n; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
                fanotify_response r{e->fd, FAN_ALLOW};
                (void)::write(group_, &r, sizeof r);
                ::close(e->fd);
            }
        }
    }
    int group_ = -1, stop_fd_ = -1;
    int batch_;
    std::mutex turn_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Bare listeners on `groups` fanotify groups, each marking its share of the
// files themselves (inode marks, no folder mark), one thread per group: the
// openers of files of different groups wait on different groups.
class ShardedListener {
public:
    ShardedListener(const std::vector<std::string>& paths, int groups) {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        for (int g = 0; g < groups; ++g) {
            const int fd =
                ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
            if (fd < 0) return;
            groups_.push_back(fd);
        }
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (::fanotify_mark(groups_[i % groups_.size()], FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD,
                                paths[i].c_str()) != 0)
                return;
        for (int fd : groups_) threads_.emplace_back([this, fd] { run(fd); });
    }
    ~ShardedListener() {
        if (!threads_.empty()) {
            const uint64_t one = 1;
            (void)::write(stop_fd_, &one, sizeof one);
            for (std::thread& t : threads_) t.join();
        }
        for (int fd : groups_) ::close(fd);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }
    bool ok() const { return !threads_.empty(); }

private:
    void run(int group) { allow_until_stopped(group, stop_fd_); }
    std::vector<int> groups_;
    int stop_fd_ = -1;
    std::vector<std::thread> threads_;
};

// Opens the files (by default files()) `per_reader` times in each of
// `readers` threads at once and sets p50_us, p99_us (over every open) and
// opens_per_s (all threads).
void measure(benchmark::State& state, int readers, int per_reader,
             const std::vector<std::string>* files_to_open = nullptr) {
    const auto& paths = files_to_open != nullptr ? *files_to_open : files().paths;
    std::vector<std::vector<double>> took(static_cast<std::size_t>(readers));
    std::atomic<bool> failed{false};
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&, r] {
                std::vector<double>& us = took[static_cast<std::size_t>(r)];
                us.reserve(static_cast<std::size_t>(per_reader));
                for (int i = 0; i < per_reader; ++i) {
                    const std::string& path =
                        paths[static_cast<std::size_t>(i + r * 7) % paths.size()];
                    const auto t0 = Clock::now();
                    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    const auto t1 = Clock::now();
                    if (fd < 0) {
                        failed = true;
                        return;
                    }
                    ::close(fd);
                    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            });
        }
        for (std::thread& t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (failed) return state.SkipWithError("open failed");
    std::vector<double> us;
    for (const auto& t : took) us.insert(us.end(), t.begin(), t.end());
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["opens_per_s"] = static_cast<double>(us.size()) / seconds;
}

// Each of `count` opens made by a new process (forked, one after the
// other): the first open of a process the stand-in has not met yet. Sets
// p50_us and p99_us of the opens alone.
void measure_new_processes(benchmark::State& state, int count) {
    const auto& paths = files().paths;
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            int pipe_fds[2];
            if (::pipe(pipe_fds) != 0) return state.SkipWithError("no pipe");
            const pid_t child = ::fork();
            if (child == 0) {
                const auto t0 = Clock::now();
                const int fd = ::open(paths[static_cast<std::size_t>(i) % paths.size()].c_str(),
                                      O_RDONLY | O_CLOEXEC);
                double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
                if (fd < 0) took = -1;
                (void)!::write(pipe_fds[1], &took, sizeof took);
                ::_exit(0);
            }
            ::close(pipe_fds[1]);
            double took = -1;
            const bool read = ::read(pipe_fds[0], &took, sizeof took) == sizeof took;
            ::close(pipe_fds[0]);
            ::waitpid(child, nullptr, 0);
            if (!read || took < 0) return state.SkipWithError("open failed");
            us.push_back(took);
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Opens every file (by default files()) once (fills caches); the time of
// the first open.
double open_all(const std::vector<std::string>* files_to_open = nullptr) {
    double first = -1;
    for (const std::string& p : files_to_open != nullptr ? *files_to_open : files().paths) {
        const auto t0 = Clock::now();
        ::close(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (first < 0) first = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    return first;
}

int readers_of(const benchmark::State& state) {
    return static_cast<int>(state.range(1));
}

// The count `key=N` in an answer of the stand-in (0 when not listed).
long long count_of(const std::string& answer, const std::string& key) {
    const std::string text = " " + answer;
    const auto at = text.find(" " + key + "=");
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + key.size() + 2);
}

// The count `key` of the stand-in's "fan" answer.
long long fan_count(SimDevice& sim, const std::string& key) {
    return count_of(sim.command("fan"), key);
}

// The device's reads and writes between two answers of the stand-in's
// "io" command: records per read and per write of the daemon.
void count_io(benchmark::State& state, const std::string& before, const std::string& after) {
    const auto delta = [&](const char* key) {
        return static_cast<double>(count_of(after, key) - count_of(before, key));
    };
    const double reads = delta("reads");
    const double writes = delta("writes");
    if (reads > 0) state.counters["records_per_read"] = delta("records-read") / reads;
    if (writes > 0) state.counters["records_per_write"] = delta("records-written") / writes;
}

bool root(benchmark::State& state) {
    if (::geteuid() == 0) return true;
    state.SkipWithError("fanotify needs root");
    return false;
}

void BM_OpenUnmarked(benchmark::State& state) {
    files();
    measure(state, readers_of(state), static_cast<int>(state.range(0)));
}

void BM_OpenFloor(benchmark::State& state) {
    if (!root(state)) return;
    BareListener listener({files().folder});
    if (!listener.ok()) return state.SkipWithError("fanotify refused");
    measure(state, readers_of(state), static_cast<int>(state.range(0)));
}

void BM_OpenFloorSpread(benchmark::State& state) {
    if (!root(state)) return;
    BareListener listener(spread().folders);
    if (!listener.ok()) return state.SkipWithError("fanotify refused");
    const int readers = static_cast<int>(state.range(0));
    measure(state, readers, 20000 / readers, &spread().paths);
}

void BM_OpenFloorThreads(benchmark::State& state) {
    if (!root(state)) return;
    ThreadedListener listener(files().folder, static_cast<int>(state.range(0)), 4);
    if (!listener.ok()) return state.SkipWithError("fanotify refused");
    const int readers = readers_of(state);
    measure(state, readers, 20000 / readers);
}

void BM_OpenFloorGroups(benchmark::State& state) {
    if (!root(state)) return;
    ShardedListener listener(files().paths, static_cast<int>(state.range(0)));
    if (!listener.ok()) return state.SkipWithError("fanotify refused");
    const int readers = readers_of(state);
    measure(state, readers, 20000 / readers);
}

void BM_OpenStandIn(benchmark::State& state) {
    if (!root(state)) return;
    const bool cached = state.range(0) != 0;
    SimDevice sim({"--fanotify", files().folder, "--timeout-ms", "30000"});
    if (!sim.ok()) return state.SkipWithError(sim.why().c_str());
    FanotifyClientOptions o;
    o.read_files = true;
    o.cache = cached;
    FanotifyClient client(sim.device(), o);
    if (!client.ok()) return state.SkipWithError("device client did not start");
    open_all();
    measure(state, readers_of(state), 20000);
}

#ifdef QIV_FANOTIFY_BENCH_DAEMON
// Starts the daemon on the demo bases behind a stand-in that marks `folder`
// (with `sim_extra` added to its options), the monitor's options given and
// the report as shipped: problems only, no line per clean open. False,
// with the benchmark skipped, when something does not start.
bool start_daemon(benchmark::State& state, DaemonEnv& env, const std::string& folder,
                  const std::vector<std::string>& sim_extra,
                  const std::vector<std::pair<std::string, std::string>>& options) {
    if (!env.ok()) {
        state.SkipWithError(env.why().c_str());
        return false;
    }
    std::vector<std::string> args{"--fanotify", folder, "--timeout-ms", "60000"};
    args.insert(args.end(), sim_extra.begin(), sim_extra.end());
    env.sim = std::make_unique<SimDevice>(args);
    if (!env.sim->ok()) {
        state.SkipWithError(env.sim->why().c_str());
        return false;
    }
    env.keys["monitor.options"]["IncludeDirs"] = folder;
    for (const auto& [key, value] : options) env.keys["monitor.options"][key] = value;
    env.keys["monitor.report"].erase("ReportLevel");
    env.keys["monitor.report"].erase("ShowOK");
    env.write_config();
    qivtest::RunResult r;
    if (env.start(&r) <= 0) {
        state.SkipWithError(("qivmonitor: " + r.err).c_str());
        return false;
    }
    return true;
}

void BM_OpenDaemon(benchmark::State& state) {
    if (!root(state)) return;
    const int cached = static_cast<int>(state.range(0));
    DaemonEnv env(QIV_MONITOR_PATH, QIV_DEMO_DIR);
    std::vector<std::pair<std::string, std::string>> options;
    if (cached == 0) options.emplace_back("FileCacheSize", "0");
    if (cached == 2) options.emplace_back("KernelCacheSize", "10000");
    if (!start_daemon(state, env, files().folder, {}, options)) return;
    state.counters["first_us"] = open_all();
    const std::string io_before = env.sim->command("io");
    measure(state, readers_of(state), (cached ? 20000 : 2000) / readers_of(state));
    count_io(state, io_before, env.sim->command("io"));
    env.stop(env.daemon_pid());
}

// Known files in 8 folders, the module's cache (module:1) or the daemon's
// result cache only (module:0, the default configuration); the stand-in's
// content groups as given (0: its default).
void BM_OpenDaemonSpread(benchmark::State& state) {
    if (!root(state)) return;
    const int groups = static_cast<int>(state.range(0));
    const bool module = state.range(2) != 0;
    DaemonEnv env(QIV_MONITOR_PATH, QIV_DEMO_DIR);
    std::vector<std::string> sim_extra;
    if (groups > 0) sim_extra = {"--fanotify-groups", std::to_string(groups)};
    std::vector<std::pair<std::string, std::string>> options;
    if (module) options.emplace_back("KernelCacheSize", "10000");
    if (!start_daemon(state, env, spread().top, sim_extra, options)) return;
    state.counters["first_us"] = open_all(&spread().paths);
    const int readers = readers_of(state);
    const long long requests = fan_count(*env.sim, "requests");
    const std::string io_before = env.sim->command("io");
    measure(state, readers, 20000 / readers, &spread().paths);
    // Opens that were not answered from the module's cache.
    state.counters["requests"] = static_cast<double>(fan_count(*env.sim, "requests") - requests);
    count_io(state, io_before, env.sim->command("io"));
    env.stop(env.daemon_pid());
}

// Every open checked, each made by a new process.
void BM_OpenDaemonNewProcess(benchmark::State& state) {
    if (!root(state)) return;
    DaemonEnv env(QIV_MONITOR_PATH, QIV_DEMO_DIR);
    if (!start_daemon(state, env, files().folder, {}, {{"FileCacheSize", "0"}})) return;
    open_all();
    measure_new_processes(state, 1000);
    env.stop(env.daemon_pid());
}

void BM_EngineCheck(benchmark::State& state) {
    std::string key = qivtest::read_text(std::string(QIV_DEMO_DIR) + "/trusted.key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    QivAvEngine::set_trusted_key(key);
    EngineManagerService service;
    std::vector<double> us;
    try {
        service.start();
        QivEngine_Manager engine(service, 0, 0, std::string(QIV_DEMO_DIR) + "/bases");
        engine.start();
        engine.load_bases(0);
        // The daemon's options with its default settings (engine_scan_mask).
        constexpr uint32_t options = 0x1FC2;
        for (auto _ : state) {
            for (int i = 0; i < 2000; ++i) {
                const std::string& path = files().paths[static_cast<std::size_t>(i) % kFiles];
                CheckOutcome outcome;
                const auto t0 = Clock::now();
                engine.check_file_sync(path, &outcome, options, 0);
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    } catch (const QivEngineError& e) {
        return state.SkipWithError(("engine: " + e.text()).c_str());
    }
    std::sort(us.begin(), us.end());
    state.counters["check_p50_us"] = us[us.size() / 2];
    state.counters["check_p99_us"] = us[us.size() * 99 / 100];
}
#endif

// Opens per reader and readers.
BENCHMARK(BM_OpenUnmarked)
    ->ArgNames({"opens", "readers"})
    ->Args({20000, 1})
    ->Args({5000, 8})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenFloor)
    ->ArgNames({"opens", "readers"})
    ->Args({20000, 1})
    ->Args({5000, 8})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenFloorThreads)
    ->ArgNames({"threads", "readers"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenFloorGroups)
    ->ArgNames({"groups", "readers"})
    ->ArgsProduct({{1, 4, 8}, {1, 8}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenFloorSpread)
    ->ArgNames({"readers"})
    ->Args({1})
    ->Args({8})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenStandIn)
    ->ArgNames({"cached", "readers"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime();
#ifdef QIV_FANOTIFY_BENCH_DAEMON
BENCHMARK(BM_OpenDaemon)
    ->ArgNames({"cached", "readers"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenDaemonSpread)
    ->ArgNames({"groups", "readers", "module"})
    ->ArgsProduct({{0, 1, 4, 8}, {1, 8}, {1}})
    ->ArgsProduct({{0}, {1, 8}, {0}})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_OpenDaemonNewProcess)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EngineCheck)->Iterations(1)->UseRealTime();
#endif

}  // namespace
