// Asynchronous checks through the engine manager client, delivered from a
// poll loop as the monitor delivers them: the real engine-manager service and
// engine servers over the demo bases. Arguments: the connection limit (0: no
// limit) and whether the file is answered from the file status cache (an
// empty file, which has a content key) or scanned every time (a text file,
// which has none).
#include <poll.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clients/engine_manager.h"
#include "qivtest/temp_dir.h"
#include "services/engine_error.h"
#include "services/manager_service.h"
#include "wrapper/av_engine.h"

namespace {

std::string trusted_key() {
    std::ifstream in(std::string(QIV_DEMO_DIR) + "/trusted.key");
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

class Registrations : public QivPoll {
public:
    void add(pollfd* record) override { fds.push_back(*record); }
    std::vector<pollfd> fds;
};

int g_delivered = 0;
int g_failed = 0;

void BM_AsyncChecks(benchmark::State& state) {
    const unsigned limit = static_cast<unsigned>(state.range(0));
    const bool cached = state.range(1) != 0;
    const int window = limit == 0 ? 100 : static_cast<int>(limit);
    constexpr int kBatch = 100;

    qivtest::TempDir dir("qivclients-bench");
    setenv("TMP", dir.path().c_str(), 1);
    setenv("QIV_MONITOR_DEVICE", dir.file("no-device").c_str(), 1);
    QivAvEngine::set_trusted_key(trusted_key());
    EngineManagerService service;
    service.start();
    const std::string file = dir.file(cached ? "empty" : "clean.txt");
    qivtest::write_text(file, cached ? "" : "plain text, scanned every time\n");
    {
        QivEngine_Manager manager(service, 0, limit, std::string(QIV_DEMO_DIR) + "/bases");
        manager.set_result_handler([](const std::string&, int, const CheckOutcome&, bool failed) {
            ++g_delivered;
            if (failed) ++g_failed;
        });
        if (cached) manager.set_vcache(dir.file("cache.db"), 14, false);
        manager.start();
        manager.load_bases(0);

        for (auto _ : state) {
            g_delivered = 0;
            int sent = 0;
            while (g_delivered < kBatch) {
                while (sent < kBatch && sent - g_delivered < window) {
                    try {
                        manager.check_file(file, sent + 1, 0);
                    } catch (const QivEngineError& error) {
                        if (error.code() != 15) throw;
                        break;  // every connection busy: deliver first
                    }
                    ++sent;
                }
                Registrations poller;
                manager.process_fd_sets(&poller);
                if (poller.fds.empty()) break;
                if (poll(poller.fds.data(), poller.fds.size(), 120000) <= 0) break;
                manager.pending_requests();
            }
            if (g_delivered < kBatch) {
                state.SkipWithError("checks were lost");
                break;
            }
        }
        state.SetItemsProcessed(state.iterations() * kBatch);
        state.counters["failed"] = g_failed;
    }
    service.stop();
    QivAvEngine::set_trusted_key({});
}

BENCHMARK(BM_AsyncChecks)
    ->ArgNames({"limit", "cached"})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
