// The file signature policy on downloaded files: 1000 files of 64 KiB each
// checked by the MD5 their records give, and by signature 6 (their hashes,
// with their names, listed in a registry of a prepared set). Files per second
// are the items per second. The signature 6 check includes the checker's
// pause of twice 1 ms per file.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/checksums.h"
#include "engine/file_record.h"
#include "engine/file_signatures.h"
#include "qivtest/temp_dir.h"
#include "support/signature6.h"
#include "updtest/callbacks.h"
#include "zern/zern.h"

namespace {

constexpr int kFiles = 1000;

std::vector<uint8_t> fixture(const std::string& name) {
    std::string text = qivtest::read_text(std::string(POLICY_FIXTURES) + "/" + name);
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct Files {
    Files() : dir("policy_bench") {
        const auto content = fixture("content.bin");
        uint8_t md5[16];
        VRUPD::calcMD5(content.data(), uint32_t(content.size()), md5);
        for (int i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "file%04d.bin", i);
            qivtest::write_text(dir.file(name), std::string(content.begin(), content.end()));
            paths.push_back(dir.file(name));
            VRUPD::FileRecord r(name, "bases/", VRUPD::kFileTypeBase, false, 0);
            records.push_back(r);
            r.md5.assign(md5, md5 + 16);
            md5Records.push_back(r);
        }
    }
    qivtest::TempDir dir;
    std::vector<std::string> paths;
    std::vector<VRUPD::FileRecord> records;
    std::vector<VRUPD::FileRecord> md5Records;
};

Files& files() {
    static Files f;
    return f;
}

void run(benchmark::State& state, bool byMd5) {
    Files& f = files();
    const auto keys = fixture("first.keys");
    ZERN_SetFirstLevelKeys(keys.data(), keys.size());
    updtest::TestCallbacks callbacks;
    VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(nullptr);
    for (const char* r : {"base.reg", "second.reg", "typed.reg"}) checker.addRegistry(fixture(r));
    int failures = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFiles; ++i) {
            STRING note;
            if (!VRUPD::checkDownloadedFileSignature(f.paths[i],
                                                     byMd5 ? f.md5Records[i] : f.records[i],
                                                     checker, note, 0, callbacks, nullptr))
                ++failures;
        }
    }
    checker.release();
    ZERN_SetFirstLevelKeys(nullptr, 0);
    if (failures) state.SkipWithError("a file failed its check");
    state.SetItemsProcessed(int64_t(state.iterations()) * kFiles);
}

void BM_DownloadedByMd5(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(BM_DownloadedByMd5)->Unit(benchmark::kMillisecond);

void BM_DownloadedBySignature6(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_DownloadedBySignature6)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
