// Writing and reading broker messages: a typical event of about 300 bytes,
// and a message carrying a 1 MiB binary.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc/helper.h"

namespace {

// One struct value with four named fields forms the whole payload; insert takes the value first
// and the field name second.
ipc::Response typical_event() {
    ipc::Response r(ipc::Response::RT_EVENT, "scanner_scan_done", "");
    ipc::Value st{ipc::TypeTrait<ipc::Value::Struct>()};
    st.insert(ipc::Value("/srv/share/report.docx"), "file");
    st.insert(ipc::Value(4), "res");
    st.insert(ipc::Value(1765000000L), "time");
    st.insert(ipc::Value("EICAR"), "virus");
    r.values.push_back(st);
    return r;
}

ipc::Response binary_message() {
    std::vector<unsigned char> bytes(1u << 20);
    // The multiplier is odd, so the low byte runs through all 256 values before repeating: 7, 138,
    // 13 (269 - 256) and so on. The payload therefore includes zero bytes and control characters.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    ipc::Response r(ipc::Response::RT_ANSWER, "blob", "");
    r.values.push_back(ipc::Value(ipc::Binary(std::move(bytes))));
    return r;
}

// A receiver that does almost nothing, so the read figures are mostly the helper's own work.
struct Count : ipc::HelperAction {
    int n = 0;
    void execute(ipc::Response) override { ++n; }
};

// The string is kept across iterations so its storage can be reused. The byte rate applies the
// final frame size to every iteration, which relies on each call leaving exactly one frame in the
// string.
void write_frame(benchmark::State& state, const ipc::Response& r) {
    std::string frame;
    for (auto _ : state) {
        ipc::response_to_protocol(r, frame);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

// The frame is built once, outside the timed loop. One helper takes every copy in turn, so each
// put has to consume its frame completely before the next arrives.
void read_frame(benchmark::State& state, const ipc::Response& r) {
    std::string frame;
    ipc::response_to_protocol(r, frame);
    Count count;
    ipc::Helper helper(&count);
    for (auto _ : state) {
        if (!helper.put(frame.data(), static_cast<int>(frame.size())))
            state.SkipWithError("frame did not parse");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_WriteTypicalEvent(benchmark::State& state) {
    write_frame(state, typical_event());
}
void BM_ReadTypicalEvent(benchmark::State& state) {
    read_frame(state, typical_event());
}
void BM_WriteOneMiBBinary(benchmark::State& state) {
    // The temporary message is built before the loop and lives until the call returns, so the
    // reference stays valid and filling the 1 MiB is not timed.
    write_frame(state, binary_message());
}
void BM_ReadOneMiBBinary(benchmark::State& state) {
    read_frame(state, binary_message());
}

BENCHMARK(BM_WriteTypicalEvent);
BENCHMARK(BM_ReadTypicalEvent);
BENCHMARK(BM_WriteOneMiBBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOneMiBBinary)->Unit(benchmark::kMillisecond);

}  // namespace
