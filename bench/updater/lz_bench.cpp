// The updater's LZ packer and unpacker on 1 MiB of three kinds of data:
// base-like blocks (records, names, code-like bytes, zero padding), text, and
// one repeated byte (the longest chains: the search has no length limit).
// Counters: packed size as a share of the input.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/lz_pack.h"

namespace {

constexpr size_t kSize = 1u << 20;

// rng() % 18 picks from this table, so adding or removing a word changes the text and base-like
// data, and the figures with it.
const char* const kWords[] = {"update", "base",   "file",     "signature", "index", "record",
                              "source", "proxy",  "rollback", "the",       "of",    "and",
                              "packed", "differ", "Trojan",   "Win32",     "in",    "is"};

// Appends exactly n bytes. Whole words are added until the target is reached or passed, then
// resize cuts the excess, so the last word may be incomplete but no padding is ever added.
void appendText(std::mt19937& rng, std::vector<uint8_t>& out, size_t n) {
    const size_t end = out.size() + n;
    while (out.size() < end) {
        const std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(end);
}

// The fixed seed gives the same block sequence on each run, which keeps results comparable.
std::vector<uint8_t> baseLike() {
    std::mt19937 rng(42);
    std::vector<uint8_t> out;
    while (out.size() < kSize) {
        switch (rng() % 4) {
            case 0:
                // Gives 4 to 39 records of 8 bytes. A v of 0x11223344 becomes 44 33 00 00 22 00 00
                // 00; its top byte is dropped.
                for (unsigned i = 4 + rng() % 36; i > 0; --i) {
                    const uint32_t v = rng();
                    out.insert(out.end(),
                               {uint8_t(v), uint8_t(v >> 8), 0, 0, uint8_t(v >> 16), 0, 0, 0});
                }
                break;
            case 1:
                appendText(rng, out, 8 + rng() % 32);
                out.push_back(0);
                break;
            case 2:
                // The length, 16 to 599, is drawn once in the initialiser, before the bytes
                // themselves.
                for (unsigned i = 16 + rng() % 584; i > 0; --i) out.push_back(uint8_t(rng()));
                break;
            default:
                out.insert(out.end(), 1 + rng() % 299, 0);
        }
    }
    // The last block can run past kSize, so it is cut to keep the input size exact.
    out.resize(kSize);
    return out;
}

std::vector<uint8_t> text() {
    std::mt19937 rng(7);
    std::vector<uint8_t> out;
    appendText(rng, out, kSize);
    return out;
}

std::vector<uint8_t> oneByte() {
    return std::vector<uint8_t>(kSize, 0x90);
}

void pack(benchmark::State& state, std::vector<uint8_t> (*make)()) {
    const std::vector<uint8_t> in = make();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear() keeps the capacity, so later iterations can reuse the buffer grown by the first.
        out.clear();
        benchmark::DoNotOptimize(VRUPD::lzPack(in.data(), static_cast<uint32_t>(in.size()), out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // Uses the output of the last iteration: 262144 bytes packed from 1048576 give 25.
    state.counters["packed%"] = 100.0 * static_cast<double>(out.size()) / in.size();
}

void unpack(benchmark::State& state, std::vector<uint8_t> (*make)()) {
    const std::vector<uint8_t> in = make();
    std::vector<uint8_t> stream;
    // Packing happens once, before the timed loop, so only unpacking is measured.
    VRUPD::lzPack(in.data(), static_cast<uint32_t>(in.size()), stream);
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        const int n = VRUPD::lzUnpack(stream, out.data(), static_cast<uint32_t>(out.size()));
        // The cast turns a negative result into a huge size, so it also counts as a mismatch.
        if (static_cast<size_t>(n) != in.size()) state.SkipWithError("unpacked size differs");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts unpacked bytes, as pack does, so both rates refer to the same data size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK_CAPTURE(pack, base_like, baseLike)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pack, text, text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pack, one_byte, oneByte)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, base_like, baseLike)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, text, text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpack, one_byte, oneByte)->Unit(benchmark::kMillisecond);

}  // namespace
