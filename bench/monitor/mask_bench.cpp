// The shared name-mask matcher on the monitor's loop thread: a typical
// exclude mask against ordinary names, and masks of many stars against
// names of 255 and 10,000 bytes that never match (the case that would cost
// exponential time with backtracking over every star).
#include <string>

#include <benchmark/benchmark.h>

#include "files/mask.h"

namespace {

void BM_TypicalMask(benchmark::State& state) {
    const std::string name = "quarterly-report-2026.docx";
    for (auto _ : state) benchmark::DoNotOptimize(matchMask(name, "*.[lt][om][gp]"));
}
BENCHMARK(BM_TypicalMask);

// Arguments: name length, number of stars.
void BM_ManyStarsNoMatch(benchmark::State& state) {
    const std::string name(static_cast<std::size_t>(state.range(0)), 'a');
    std::string mask;
    for (long i = 0; i < state.range(1); ++i) mask += "*a";
    mask += "*b";
    for (auto _ : state) benchmark::DoNotOptimize(matchMask(name, mask));
    state.SetComplexityN(state.range(0) * state.range(1));
}
BENCHMARK(BM_ManyStarsNoMatch)
    ->Args({255, 8})
    ->Args({255, 64})
    ->Args({10000, 8})
    ->Args({10000, 64});

}  // namespace
