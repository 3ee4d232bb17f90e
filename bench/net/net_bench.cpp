// One iteration of the reactor's loop with N registered descriptors of which
// 1% are ready. Ready entries are spread evenly over the main list and
// re-arm themselves, so every iteration rebuilds the poll set, polls and
// dispatches the same way.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/manager.h"
#include "net/null_fd.h"

namespace {

struct Rearm : Net::NullHandler {
    std::weak_ptr<Net::Manager> loop;
    long calls = 0;
    void handle_read(std::weak_ptr<Net::Fd> fd) override {
        ++calls;
        if (auto l = loop.lock()) l->set_mask(fd, Net::POLL_READ);
    }
};

void BM_LoopIteration(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    int ready[2], idle[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(idle, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe2");
        return;
    }
    if (::write(ready[1], "x", 1) != 1) {
        state.SkipWithError("write");
        return;
    }
    auto loop = std::make_shared<Net::Manager>();
    auto handler = std::make_shared<Rearm>();
    handler->loop = loop;
    std::vector<std::shared_ptr<Net::NullFd>> fds;
    fds.reserve(n);
    const int every = n >= 100 ? 100 : n;  // 1% ready (at least one)
    for (int i = 0; i < n; ++i) {
        const bool is_ready = (i % every) == every / 2;
        fds.push_back(Net::NullFd::create(handler, is_ready ? ready[0] : idle[0]));
        loop->set_mask(fds.back(), Net::POLL_READ);
    }
    for (auto _ : state) loop->run(true);
    state.counters["ready_per_iter"] =
        benchmark::Counter(static_cast<double>(handler->calls) / state.iterations());
    fds.clear();
    loop.reset();
    for (int fd : {ready[0], ready[1], idle[0], idle[1]}) ::close(fd);
}

BENCHMARK(BM_LoopIteration)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
