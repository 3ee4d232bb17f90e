// The engine wrapper with the demo bases: the time to load them, files per
// second over many small clean files and bytes per second over one large
// clean file. These are the base line later work must beat.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "wrapper/av_engine.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSmallFiles = 2000;
constexpr size_t kSmallSize = 4096;
constexpr size_t kLargeSize = size_t{256} << 20;

std::string read_key() {
    std::ifstream in(std::string(QIV_DEMO_DIR) + "/trusted.key");
    std::string key;
    std::getline(in, key);
    return key;
}

// One engine for the whole run (one per process), loaded once, and a
// private folder for the generated files.
struct Setup {
    Setup() {
        QivAvEngine::set_trusted_key(read_key());
        engine.load_bases(bases, nullptr, nullptr, 0);
        std::string pattern = (fs::temp_directory_path() / "qivbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    // Text that no record of the demo bases matches, varied per file.
    static std::string clean_bytes(size_t size, uint32_t seed) {
        std::string out(size, ' ');
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            out[i] = static_cast<char>('a' + (x >> 16) % 26);
            if (i % 64 == 63) out[i] = '\n';
        }
        return out;
    }
    const std::vector<std::string>& small_files() {
        if (small.empty()) {
            for (int i = 0; i < kSmallFiles; ++i) {
                small.push_back(folder + "/clean" + std::to_string(i) + ".txt");
                std::ofstream(small.back(), std::ios::binary)
                    << clean_bytes(kSmallSize, static_cast<uint32_t>(i));
            }
        }
        return small;
    }
    const std::string& large_file() {
        if (large.empty()) {
            large = folder + "/large.bin";
            std::ofstream out(large, std::ios::binary);
            const std::string chunk = clean_bytes(1 << 20, 7);
            for (size_t done = 0; done < kLargeSize; done += chunk.size()) out << chunk;
        }
        return large;
    }

    std::string bases = std::string(QIV_DEMO_DIR) + "/bases";
    QivAvEngine engine;
    std::string folder;
    std::vector<std::string> small;
    std::string large;
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_LoadDemoBases(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) s.engine.load_bases(s.bases, nullptr, nullptr, 0);
}
BENCHMARK(BM_LoadDemoBases)->Unit(benchmark::kMillisecond);

void BM_CleanSmallFiles(benchmark::State& state) {
    Setup& s = setup();
    const std::vector<std::string>& files = s.small_files();
    for (auto _ : state) {
        for (const std::string& f : files) {
            if (s.engine.check_file(f.c_str(), 0, nullptr) != 0)
                state.SkipWithError("clean file reported");
        }
    }
    state.SetItemsProcessed(state.iterations() * kSmallFiles);
    state.SetBytesProcessed(state.iterations() * kSmallFiles * static_cast<int64_t>(kSmallSize));
}
BENCHMARK(BM_CleanSmallFiles)->Unit(benchmark::kMillisecond);

void BM_CleanLargeFile(benchmark::State& state) {
    Setup& s = setup();
    const std::string& file = s.large_file();
    for (auto _ : state) {
        if (s.engine.check_file(file.c_str(), 0, nullptr) != 0)
            state.SkipWithError("clean file reported");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_CleanLargeFile)->Unit(benchmark::kMillisecond);

}  // namespace
