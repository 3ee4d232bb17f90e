// The broker under load, measured from outside: it starts the real
// `middleware` program and the stand-in `mw-loadscan`, talks to the broker
// over its socket as consoles of test users, and prints figures. No figure is
// checked against a limit.
//
//   mw_bench [--quick] [flow] [scanners] [memory] [connections]
//
// (every part unless some are named; --quick sends fewer events)
//
// MW_BENCH_CONSOLE_QUEUE_LIMIT sets the broker's ConsoleQueueLimit for part 1.
//
//  1. events per second reaching the consoles, and the latency from the
//     sender to the console (p50, p99), with 20 and with 50 stand-in
//     monitors whose events go to the consoles of root, mw1 and mw2; then the
//     same with stand-in scanners of on-demand tasks of mw1 and mw2, where
//     the broker starts scanners;
//  2. the broker's peak memory while one console never reads;
//  3. 100 connections at once (consoles of 50 test users and 50 stand-in
//     monitors), each asking "get-statistics": how many are answered;
//  4. the broker's descriptors before and after 10 000 connects and
//     disconnects;
//  5. its CPU time while descriptors are exhausted.
//
// Needs root: it creates the group "vrusers" and the users mw1, mw2 and
// mwb01 to mwb50 (system users without home) when they are missing, and
// lowers the broker's open-files limit with prlimit.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker_env.h"
#include "peer_client.h"
#include "proc_probe.h"
#include "task_values.h"

namespace {

using Clock = std::chrono::steady_clock;

long long monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

using mwtest::fd_count;
using mwtest::vm_kib;

double cpu_seconds(pid_t pid) {
    return static_cast<double>(mwtest::cpu_ticks(pid)) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int uid_of(const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    return pw == nullptr ? -1 : static_cast<int>(pw->pw_uid);
}

bool ensure_bench_users() {
    if (!mwtest::ensure_test_users()) return false;
    for (int i = 1; i <= 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "mwb%02d", i);
        if (::getpwnam(name) == nullptr) {
            const std::string cmd =
                std::string(
                    "useradd --system --no-create-home --shell /usr/sbin/nologin "
                    "-G vrusers ") +
                name + " >/dev/null 2>&1";
            if (::system(cmd.c_str()) != 0 && ::getpwnam(name) == nullptr) return false;
        }
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A console that reads everything and notes the latency of each per-file
// event carrying "sent_ns".
struct Listener {
    Listener(const std::string& user, const std::string& socket) : peer(user, socket) {}
    void start(const char* event_name, long long expected) {
        worker = std::thread([this, event_name, expected] {
            while (received < expected) {
                auto e = peer.next_event();
                if (!e) break;  // closed by the broker, or quiet for 20 s
                if (e->name != event_name || e->values.empty() || !e->values[0].has_key("sent_ns"))
                    continue;
                const long long now = monotonic_ns();
                latencies.push_back(now - static_cast<long long>(e->values[0]["sent_ns"]));
                last_ns = now;
                ++received;
            }
        });
    }
    void join() {
        if (worker.joinable()) worker.join();
    }
    mwtest::Peer peer;
    std::thread worker;
    std::vector<long long> latencies;
    long long received = 0;
    long long last_ns = 0;
};

double percentile_ms(std::vector<long long> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    return static_cast<double>(v[i]) / 1e6;
}

struct Bench {
    std::string loadscan;

    // Prints events per second and latency for `senders` stand-in monitors
    // (or scanners) sending `files` events each.
    void flow(int senders, long long files, bool scanners) {
        mwtest::BrokerEnv env;
        env.keys["middleware.options"]["ScannerExe"] = loadscan;
        // Room for every stand-in scanner at once (where the broker bounds them).
        env.keys["middleware.options"]["ScannersPerUserLimit"] = "100";
        env.keys["middleware.options"]["ScannersLimit"] = "100";
        // To see what the consoles' queue bound does to the latency.
        if (const char* limit = ::getenv("MW_BENCH_CONSOLE_QUEUE_LIMIT"))
            env.keys["middleware.options"]["ConsoleQueueLimit"] = limit;
        env.write();
        ::setenv("QIV_LOADSCAN_FILES", std::to_string(files).c_str(), 1);
        if (!env.start()) {
            std::cout << "  the broker did not start\n";
            return;
        }
        const char* event = scanners ? "scanner_scan_done" : "monitor_scan_done";
        std::vector<std::unique_ptr<Listener>> consoles;
        for (const char* user : {"root", "mw1", "mw2"}) {
            consoles.push_back(std::make_unique<Listener>(user, env.socket()));
            consoles.back()->peer.call("get-statistics");
        }
        // root sees every monitor event; mw1 and mw2 half each. Scanner
        // events go to the task's owner only.
        const long long total = senders * files;
        const long long expected[] = {scanners ? 0 : total, total / 2, total / 2};
        for (std::size_t i = 0; i < consoles.size(); ++i) consoles[i]->start(event, expected[i]);

        const long long t0 = monotonic_ns();
        const double cpu0 = cpu_seconds(env.pid());
        std::vector<pid_t> children;
        if (scanners) {
            for (int i = 0; i < senders; ++i) {
                consoles[1 + i % 2]->peer.send_raw(mwtest::Peer::frame(mwtest::Peer::message(
                    ipc::Response::RT_REQUEST, "ods-add", {mwtest::params()})));
            }
        } else {
            const std::string uids =
                std::to_string(uid_of("mw1")) + "," + std::to_string(uid_of("mw2"));
            for (int i = 0; i < senders; ++i) {
                children.push_back(spawn({loadscan, "--monitor", uids, "-W", env.socket()},
                                         {"QIV_LOADSCAN_FILES=" + std::to_string(files)}));
            }
        }
        for (pid_t c : children) ::waitpid(c, nullptr, 0);
        long long got = 0, last = t0, want = 0;
        std::vector<long long> all;
        for (std::size_t i = 0; i < consoles.size(); ++i) {
            consoles[i]->join();
            got += consoles[i]->received;
            want += expected[i];
            last = std::max(last, consoles[i]->last_ns);
            all.insert(all.end(), consoles[i]->latencies.begin(), consoles[i]->latencies.end());
        }
        const double seconds = static_cast<double>(last - t0) / 1e9;
        std::printf(
            "  %-9s %2d x %6lld: %8lld of %8lld delivered, %9.0f events/s, "
            "latency p50 %8.2f ms, p99 %8.2f ms, peak memory %6ld KiB, broker CPU %.2f s\n",
            scanners ? "scanners" : "monitors", senders, files, got, want,
            seconds > 0 ? static_cast<double>(got) / seconds : 0.0, percentile_ms(all, 0.5),
            percentile_ms(all, 0.99), vm_kib(env.pid(), "VmHWM"), cpu_seconds(env.pid()) - cpu0);
        if (scanners && got == 0) {
            std::printf("  (no scanner events: this broker starts no scanner runs)\n");
        }
    }

    void never_reading_console(long long files) {
        mwtest::BrokerEnv env;
        if (!env.start()) return;
        mwtest::Peer sleeper("mw1", env.socket());
        mwtest::Peer reader("mw2", env.socket());
        reader.call("get-statistics");
        const long before = vm_kib(env.pid(), "VmRSS");
        std::vector<pid_t> children;
        for (int i = 0; i < 20; ++i) {
            children.push_back(
                spawn({loadscan, "--monitor", std::to_string(uid_of("mw1")), "-W", env.socket()},
                      {"QIV_LOADSCAN_FILES=" + std::to_string(files)}));
        }
        for (pid_t c : children) ::waitpid(c, nullptr, 0);
        // Everything sent has been handled once the statistics count it.
        for (int i = 0; i < 600; ++i) {
            auto a = reader.call("get-statistics");
            if (a && !a->values.empty() &&
                static_cast<long long>(a->values[0]["mon_checked"]) >= 20 * files)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf(
            "  20 x %lld events for a console that never reads: memory %ld KiB before, "
            "peak %ld KiB; the console was %s\n",
            files, before, vm_kib(env.pid(), "VmHWM"),
            sleeper.closed_by_broker() ? "disconnected" : "kept");
    }

    void hundred_connections() {
        mwtest::BrokerEnv env;
        if (!env.start()) return;
        std::vector<std::unique_ptr<mwtest::Peer>> peers;
        for (int i = 1; i <= 50; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "mwb%02d", i);
            peers.push_back(std::make_unique<mwtest::Peer>(name, env.socket()));
        }
        for (int i = 0; i < 50; ++i) {
            peers.push_back(std::make_unique<mwtest::Peer>("root", env.socket()));
            peers.back()->event("monitor_connect");
        }
        const std::string request = mwtest::Peer::frame(
            mwtest::Peer::message(ipc::Response::RT_REQUEST, "get-statistics", {}));
        const auto t0 = Clock::now();
        for (auto& p : peers) p->send_raw(request);
        int answered = 0;
        for (auto& p : peers) {
            auto a = p->next_answer();
            if (a && a->error.empty()) ++answered;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::printf("  100 connections at once: %d answered, all within %.1f ms\n", answered, ms);
    }

    void connects(int count) {
        mwtest::BrokerEnv env;
        if (!env.start()) return;
        {
            mwtest::Peer probe("root", env.socket());
            probe.call("get-statistics");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const int before = fd_count(env.pid());
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            const int s = mwtest::connect_now(env.socket());
            if (s >= 0) ::close(s);
        }
        const auto sent = Clock::now();
        const double seconds = std::chrono::duration<double>(sent - t0).count();
        // Until the broker has closed its side of all of them (at most a minute).
        int after = fd_count(env.pid());
        while (after > before && Clock::now() - sent < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            after = fd_count(env.pid());
        }
        const double settled = std::chrono::duration<double>(Clock::now() - sent).count();
        std::printf(
            "  %d connects and disconnects in %.2f s: %d descriptors before, %d after "
            "(%.2f s later)\n",
            count, seconds, before, after, settled);
    }

    void exhausted(int seconds) {
        mwtest::BrokerEnv env;
        if (!env.start()) return;
        {
            mwtest::Peer probe("root", env.socket());
            probe.call("get-statistics");
        }
        int highest = 0;
        fd_count(env.pid(), &highest);
        const rlimit low{static_cast<rlim_t>(highest + 5), static_cast<rlim_t>(highest + 5)};
        ::prlimit(env.pid(), RLIMIT_NOFILE, &low, nullptr);
        std::vector<std::unique_ptr<mwtest::Peer>> idle;
        for (int i = 0; i < 40; ++i) {
            idle.push_back(std::make_unique<mwtest::Peer>("root", env.socket()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double c0 = cpu_seconds(env.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double used = cpu_seconds(env.pid()) - c0;
        std::printf(
            "  descriptors exhausted for %d s (40 connections waiting): %.2f s of CPU "
            "(%.1f %%)\n",
            seconds, used, 100.0 * used / seconds);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else {
            parts.push_back(a);
        }
    }
    auto wanted = [&parts](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (!ensure_bench_users()) {
        std::cerr << "mw_bench: run it as root (it creates test users)\n";
        return 1;
    }
    Bench b{LOADSCAN_PATH};
    if (wanted("flow")) {
        const long long files = quick ? 500 : 2000;
        std::cout << "events reaching the consoles (root, mw1, mw2):\n";
        for (int senders : {20, 50}) b.flow(senders, files, false);
    }
    if (wanted("scanners")) {
        std::cout << "events of stand-in scanners reaching their owners' consoles:\n";
        for (int senders : {20, 50}) b.flow(senders, quick ? 100 : 500, true);
    }
    if (wanted("memory")) {
        std::cout << "memory:\n";
        b.never_reading_console(quick ? 1000 : 5000);
    }
    if (wanted("connections")) {
        std::cout << "connections:\n";
        b.hundred_connections();
        b.connects(10000);
        b.exhausted(quick ? 2 : 5);
    }
    return 0;
}
