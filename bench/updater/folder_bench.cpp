// A 128 MiB file copied from a folder source by the updater's folder
// transport (blocks of 100 KiB through the transfer session, each reported
// to the progress) and by cp, the floor. Both read a source in the page
// cache and write a new target beside it in a temporary folder.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "qivtest/temp_dir.h"
#include "transport/transfer_session.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"

extern char** environ;

namespace {

constexpr size_t kSize = 128u << 20;

struct Folder {
    Folder() : dir("folder-bench") {
        std::string data(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) data[i] = char((i * 2654435761u) >> 7);
        qivtest::write_text(dir / "f.vrz", data);
    }
    qivtest::TempDir dir;
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_NetSmbCopy(benchmark::State& state) {
    Folder& f = folder();
    const std::string target = f.dir / "out/";
    mkdir(target.c_str(), 0755);
    for (auto _ : state) {
        unlink((target + "f.vrz").c_str());
        updtest::TestCallbacks callbacks;
        updtest::RecordingJournal journal;
        VRUPD::TransferSession session(&callbacks, &journal, nullptr);
        session.setTargetFolder(target);
        session.setSource(VRUPD::Url(f.dir.path() + "/"), false);
        VRUPD::FileRecord record("f.vrz", "/", VRUPD::kFileTypeBase, false, 0);
        record.size = int32_t(kSize);
        session.setFile(record);
        if (session.getFile() != 0) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_NetSmbCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpCopy(benchmark::State& state) {
    Folder& f = folder();
    const std::string source = f.dir / "f.vrz";
    const std::string target = f.dir / "cp.vrz";
    for (auto _ : state) {
        unlink(target.c_str());
        const char* argv[] = {"/bin/cp", source.c_str(), target.c_str(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char**>(argv), environ) !=
                0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_CpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
