// The connector measured from outside: the real broker, the plug-in loaded
// by the test agent, and figures printed. No figure is checked against a
// limit.
//
//   conn_bench [--quick]
//
//  1. GetRtpState through the plug-in ("monitor-status" to the broker and
//     back): p50 and p99 of one call, with 1 and with 8 agent threads
//     calling at once (the plug-in has one request in flight at a time);
//  2. `mwctl monitor-status` run as mw1: p50 and p99 of the whole program
//     run (start, connect, ask, print, exit), for comparison.
//
// Needs root: the plug-in is root's console; mwctl runs as mw1 (the group
// "vrusers" and the user are created when missing).
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent_host.h"
#include "broker_env.h"
#include "vrconn.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile_ms(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
    return v[i];
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, const std::vector<double>& ms, double wall_s) {
    std::printf("%-34s %7zu calls  p50 %8.3f ms  p99 %8.3f ms  %9.0f calls/s\n", what, ms.size(),
                percentile_ms(ms, 0.5), percentile_ms(ms, 0.99),
                wall_s > 0 ? static_cast<double>(ms.size()) / wall_s : 0.0);
}

// `threads` agent threads, `calls` GetRtpState each.
void rtp_state(VRCONN::AppSynchronizer* app, int threads, int calls, bool print = true) {
    std::vector<std::vector<double>> each(static_cast<std::size_t>(threads));
    int failed = 0;
    const auto t0 = Clock::now();
    std::vector<std::thread> agents;
    for (int t = 0; t < threads; ++t) {
        agents.emplace_back([&, t] {
            auto& mine = each[static_cast<std::size_t>(t)];
            for (int i = 0; i < calls; ++i) {
                VRCONN::AppRtpState state = 0;
                int error = 0;
                const auto c0 = Clock::now();
                if (agenttest::error_of([&] { app->GetRtpState(state, error); }) != 0) ++failed;
                mine.push_back(ms_since(c0));
            }
        });
    }
    for (auto& a : agents) a.join();
    const double wall = ms_since(t0) / 1000;
    std::vector<double> all;
    for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
    const std::string what =
        "GetRtpState, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
    if (print) report(what.c_str(), all, wall);
    if (failed) std::printf("  %d calls failed\n", failed);
}

void mwctl_status(mwtest::BrokerEnv& env, int runs) {
    const passwd* pw = ::getpwnam("mw1");
    const std::vector<std::string> argv = {
        "/usr/bin/setpriv", "--reuid=mw1",   "--regid=" + std::to_string(pw ? pw->pw_gid : 0),
        "--init-groups",    MWCTL_PATH,      "-s",
        env.socket(),       "monitor-status"};
    std::vector<double> ms;
    int failed = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
        const auto c0 = Clock::now();
        const auto r = mwtest::run_program(argv, env.env(), env.dir.file("mwctl"));
        ms.push_back(ms_since(c0));
        if (r.code != 0) ++failed;
    }
    report("mwctl monitor-status as mw1", ms, ms_since(t0) / 1000);
    if (failed) std::printf("  %d runs failed\n", failed);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (::geteuid() != 0 || !mwtest::ensure_test_users()) {
        std::fprintf(stderr, "conn_bench: needs root (the broker, the test users)\n");
        return 2;
    }
    mwtest::BrokerEnv env;
    if (!env.start()) {
        std::fprintf(stderr, "conn_bench: the broker did not start\n%s", env.err().c_str());
        return 1;
    }
    ::setenv("QIV_APPSETUP_PATH", env.dir.file("applications.setup").c_str(), 1);
    agenttest::AgentHost host;
    if (!host.load(AGENTLINK_PATH)) {
        std::fprintf(stderr, "conn_bench: %s\n", host.error().c_str());
        return 1;
    }
    host.init();
    VRERR::Error* error = nullptr;
    VRCONN::Connector* connector = host.create(&error);
    if (connector == nullptr) {
        std::fprintf(stderr, "conn_bench: no connector\n");
        return 1;
    }
    VRCONN::AppSynchronizer* app = nullptr;
    connector->CreateAppSynchronizer(&app);

    const int calls = quick ? 500 : 5000;
    rtp_state(app, 1, 200, false);  // warm-up
    std::printf("# %d calls per thread\n", calls);
    rtp_state(app, 1, calls);
    rtp_state(app, 8, calls);
    mwctl_status(env, quick ? 50 : 300);

    app->Release();
    connector->Release();
    host.deinit();
    host.unload();
    return 0;
}
