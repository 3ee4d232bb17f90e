// One update committed by the file transaction: 2000 product files of
// 100 KiB replaced by their new versions, each written beside its place,
// synced and renamed over it, the old one linked into the rollback folder.
// The transaction's own pause of 2 ms before each changed file is part of
// the time. Folders in a temporary folder on the disk of $TMPDIR.
#include <string>

#include <benchmark/benchmark.h>

#include "engine/file_transaction.h"
#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

namespace {

constexpr int kFiles = 2000;
constexpr size_t kSize = 100 * 1024;

void BM_FileTransaction(benchmark::State& state) {
    qivtest::TempDir dir("transaction-bench");
    const std::string product = dir / "product/bases/";
    const std::string incoming = dir / "new/bases/";
    VRUPD::createFolderRecursively(product, nullptr);
    VRUPD::createFolderRecursively(incoming, nullptr);
    VRUPD::FileRecordList list;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "base" + std::to_string(i) + ".avc";
        qivtest::write_text(product + name, std::string(kSize, char('a' + i % 26)));
        qivtest::write_text(incoming + name, std::string(kSize, char('A' + i % 26)));
        VRUPD::FileRecord r(STRING(name), STRING("bases/"), VRUPD::kFileTypeBase, false, 0);
        r.transaction = {VRUPD::kModified, STRING(product), STRING(incoming)};
        list.push_back(r);
    }
    for (auto _ : state) {
        updtest::TestCallbacks callbacks;
        updtest::RecordingJournal journal;
        VRUPD::FileTransaction transaction(STRING(dir / "rollback/"), callbacks, journal, false);
        if (transaction.run(list) != 0) state.SkipWithError("transaction failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kSize));
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_FileTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
