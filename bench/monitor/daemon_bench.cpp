// The daemon qivmonitor through the device stand-in's scripted back end, as
// the kernel would drive it: records per second (requests fed as fast as
// the control socket takes them, until every verdict is written) and the
// verdict latency p50/p99 (one request at a time, from the feed until the
// stand-in holds the answer), for
//   - every file a cache hit, with result caches of 2,000 and 2,000,000 slots;
//   - 10,000 distinct files (each checked by the engine) at the default
//     concurrency limit of 10 checks.
// Root only, and /dev/fuse must work; otherwise the benchmarks report an
// error and measure nothing. Run: build/bench/monitor/bench_qivmonitor
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection of its own to the stand-in's control socket, for pipelined
// commands: many lines written at once, their answers read in order.
class ControlLink {
public:
    explicit ControlLink(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ControlLink() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    std::string line() {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // The number of file answers written from index `from` on.
    size_t answers_from(size_t from, size_t* records) {
        send("writes " + std::to_string(from) + "\n");
        std::istringstream in(line().substr(2));
        size_t answers = 0, all = 0;
        for (std::string item; in >> item; ++all) {
            std::uint16_t id;
            int verdict;
            if (DaemonEnv::file_answer(item.substr(item.rfind(':') + 1), &id, &verdict)) ++answers;
        }
        *records = all;
        return answers;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

struct Daemon {
    std::unique_ptr<DaemonEnv> env;
    std::unique_ptr<ControlLink> link;
    pid_t pid = 0;
    size_t seen = 0;  // device writes already accounted for
    std::uint16_t next_id = 1;
    std::string error;

    // Starts a daemon; `configure` adjusts the environment first.
    explicit Daemon(const std::function<void(DaemonEnv&)>& configure) {
        if (::geteuid() != 0) {
            error = "qivmonitor runs as root only";
            return;
        }
        env = std::make_unique<DaemonEnv>(QIV_MONITOR_PATH, QIV_DEMO_DIR);
        if (!env->ok()) {
            error = env->why();
            return;
        }
        env->keys["monitor.report"]["ReportLevel"] = "3";
        configure(*env);
        env->write_config();
        qivtest::RunResult r;
        pid = env->start(&r);
        if (pid <= 0) {
            error = "qivmonitor did not start: " + r.err;
            return;
        }
        link = std::make_unique<ControlLink>(env->sim->dir().file("control.sock"));
        if (!link->ok()) error = "no control connection";
    }
    ~Daemon() {
        if (pid > 0) env->stop(pid);
    }

    std::uint16_t id() {
        const std::uint16_t out = next_id++;
        if (next_id == 0) next_id = 1;
        return out;
    }
    // Waits until `count` more file answers were written.
    void wait_answers(size_t count) {
        size_t got = 0;
        while (got < count) {
            size_t records = 0;
            got += link->answers_from(seen, &records);
            seen += records;
            if (got < count) ::usleep(200);
        }
    }
    // Feeds every path once, pipelined; seconds until all are answered.
    double flood(const std::vector<std::string>& paths) {
        const auto start = Clock::now();
        constexpr size_t kBatch = 256;
        for (size_t i = 0; i < paths.size(); i += kBatch) {
            std::string lines;
            const size_t end = std::min(paths.size(), i + kBatch);
            for (size_t j = i; j < end; ++j) lines += DaemonEnv::feed_line(paths[j], id()) + "\n";
            link->send(lines);
            for (size_t j = i; j < end; ++j) link->line();
        }
        wait_answers(paths.size());
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    // One request at a time; the latency of each in microseconds.
    std::vector<double> one_by_one(const std::vector<std::string>& paths) {
        std::vector<double> out;
        for (const std::string& path : paths) {
            const auto start = Clock::now();
            link->send(DaemonEnv::feed_line(path, id()) + "\n");
            link->line();
            size_t got = 0;
            while (got == 0) {
                size_t records = 0;
                got = link->answers_from(seen, &records);
                seen += records;
            }
            out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        return out;
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[at];
}

void report(benchmark::State& state, size_t records, double seconds,
            const std::vector<double>& latencies) {
    state.counters["records_per_s"] = seconds > 0 ? records / seconds : 0;
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
}

// Files named in the daemon's folder, made on demand.
std::vector<std::string> make_files(DaemonEnv& env, const std::string& stem, size_t count,
                                    size_t size) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string content = "file " + std::to_string(i) + "\n";
        content.resize(std::max(size, content.size()), 'x');
        out.push_back(env.dir.write("files/" + stem + std::to_string(i), content));
    }
    return out;
}

void BM_CacheHit(benchmark::State& state) {
    const std::string slots = std::to_string(state.range(0));
    Daemon d([&](DaemonEnv& env) { env.keys["monitor.options"]["FileCacheSize"] = slots; });
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const std::vector<std::string> one = {d.env->clean};
    d.flood(one);  // checked once; every later request is a cache hit
    for (auto _ : state) {
        const std::vector<std::string> paths(5000, d.env->clean);
        const double seconds = d.flood(paths);
        report(state, paths.size(), seconds,
               d.one_by_one(std::vector<std::string>(1000, d.env->clean)));
    }
}
BENCHMARK(BM_CacheHit)
    ->Arg(2000)
    ->Arg(2000000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_DistinctFilesAtTheLimit(benchmark::State& state) {
    Daemon d([](DaemonEnv&) {});
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const std::vector<std::string> paths = make_files(*d.env, "f", 10000, 0);
    const std::vector<std::string> single = make_files(*d.env, "g", 300, 0);
    for (auto _ : state) {
        const double seconds = d.flood(paths);
        report(state, paths.size(), seconds, d.one_by_one(single));
    }
}
BENCHMARK(BM_DistinctFilesAtTheLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
