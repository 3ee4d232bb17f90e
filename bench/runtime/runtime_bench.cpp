// Cost of crossing between the host and base code: one host call into a
// trivial guest entry and back, and one guest call to a host function.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "runtime/link_module.h"

namespace {

struct Setup {
    Setup() : env(cpu), pages(cpu), names(env), module(names) {
        pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
        env.pages = &pages;
        name_table_add(
            names, "__host_fn",
            cpu.add_host_function("host_fn", [](const GuestArgs& a) { return a.arg(0) + 1; }),
            nullptr, 0);
        std::ifstream in(std::string(QIV_TEST_MODULES_DIR) + "/bench_calls.obj", std::ios::binary);
        const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        if (engine_link_module(module, image) != 1)
            throw std::runtime_error("bench_calls.obj does not link");
        pages.protect(PageAllocator::flag_exec);
        trivial = name_table_find(names, "_trivial", false);
        call_host = name_table_find(names, "_call_host", false);
    }
    BaseCodeCpu cpu;
    LinkEnv env;
    PageAllocator pages;
    NameTable names;
    LinkModule module;
    uint32_t trivial = 0;
    uint32_t call_host = 0;
};

void BM_HostCallsTrivialGuestEntry(benchmark::State& state) {
    Setup s;
    for (auto _ : state) benchmark::DoNotOptimize(s.cpu.call(s.trivial));
}
BENCHMARK(BM_HostCallsTrivialGuestEntry);

// One host call into a guest entry that calls a host function once; the
// difference to the benchmark above is the guest-to-host call.
void BM_GuestCallsHostFunction(benchmark::State& state) {
    Setup s;
    for (auto _ : state) benchmark::DoNotOptimize(s.cpu.call(s.call_host));
}
BENCHMARK(BM_GuestCallsHostFunction);

}  // namespace
