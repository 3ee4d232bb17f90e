// The monitor's result cache at 2,000 and 2,000,000 slots (lookups of
// cached paths, inserts that replace the oldest slot), with MD5 and CRC-32
// keys, and the request queue when every file is a cache hit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "monitor/queue.h"
#include "monitor/result_cache.h"

namespace {

// The number i goes into the file name whole, so different i give different paths even when they
// share a project folder: 1000 gives project3/file1000.doc, and 3 gives project3/file3.doc.
std::string path_of(long i) {
    char text[96];
    std::snprintf(text, sizeof text, "/srv/share/project%ld/reports/file%ld.doc", i % 997, i);
    return text;
}

// One fixed identity serves both inserts and lookups, so entries differ by path alone and no file
// has to exist on disk.
FileIdentity identity() {
    FileIdentity id;
    id.known = true;
    id.inode = 42;
    id.size = 1000;
    return id;
}

// One full cache at a time (the large ones take much memory).
struct FullCache {
    int type = -1;
    long slots = 0;
    SmartPtr<ResultCache> cache;
    // Number of the first path not yet inserted. BM_CacheInsert moves it on, and BM_CacheLookup
    // counts back from it to find paths still held.
    long next = 0;

    // Refills only when the type or size changes. The library calls a benchmark repeatedly with
    // growing iteration counts, and those calls share one filled cache.
    ResultCache& get(int t, long n) {
        if (t != type || n != slots) {
            // Drops the old cache before the new one is built, so two large caches never exist
            // together.
            cache.reset();
            cache = new ResultCache(static_cast<std::uint32_t>(n), t);
            CheckResult r;
            for (long i = 0; i < n; ++i) cache->insert(nullptr, path_of(i), identity(), r);
            type = t;
            slots = n;
            next = n;
        }
        return *cache;
    }
};

FullCache& full_cache() {
    static FullCache c;
    return c;
}

void BM_CacheLookup(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const long slots = state.range(1);
    ResultCache& cache = full_cache().get(type, slots);
    // Paths of the newest slots (all present), looked up in turn.
    std::vector<std::string> paths;
    const long first = full_cache().next - slots;
    // 7919 is prime and divides neither slot count, so the 1000 offsets are distinct and
    // scattered: with 2,000 slots, i = 1 gives 1919 and i = 2 gives 1838.
    for (long i = 0; i < 1000; ++i) paths.push_back(path_of(first + (i * 7919) % slots));
    const FileIdentity id = identity();
    std::size_t k = 0;
    for (auto _ : state) {
        CheckResult* r = cache.lookup(paths[k], id);
        if (!r) state.SkipWithError("miss");
        // Keeps the compiler from discarding a lookup whose result is otherwise unused.
        benchmark::DoNotOptimize(r);
        if (++k == paths.size()) k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CacheInsert(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const long slots = state.range(1);
    FullCache& fc = full_cache();
    ResultCache& cache = fc.get(type, slots);
    const FileIdentity id = identity();
    CheckResult r;
    r.code = 1;
    r.viruses.push_back("EICAR-Test-File");
    std::vector<std::string> paths;
    // Paths are formatted ahead in batches, which keeps string building out of the timed inserts.
    for (long i = 0; i < 4096; ++i) paths.push_back(path_of(fc.next + i));
    std::size_t k = 0;
    for (auto _ : state) {
        // A new path each time: the oldest slot is replaced.
        cache.insert(nullptr, paths[k], id, r);
        if (++k == paths.size()) {
            k = 0;
            // Must move before the batch is rebuilt. Repeating the same 4096 paths would meet
            // entries that a cache of 2,000,000 slots still holds.
            fc.next += static_cast<long>(paths.size());
            state.PauseTiming();
            for (long i = 0; i < static_cast<long>(paths.size()); ++i)
                paths[i] = path_of(fc.next + i);
            state.ResumeTiming();
        }
    }
    // Counts the unfinished batch: after 5000 inserts the loop added 4096 and k is 904, so the
    // next run starts at unused paths.
    fc.next += static_cast<long>(k);
    state.SetItemsProcessed(state.iterations());
}

// A queue whose core does nothing: every file is served from the cache.
class HitQueue : public Queue {
public:
    using Queue::Queue;
    long answers = 0;
    bool check_needed(const std::string&, int, const struct stat*) override { return true; }
    bool action_needed(const CheckResult&) override { return false; }
    void start_check(const std::string&, std::uint16_t& id, std::time_t&) override { id = 1; }
    void cancel_check(const std::string&, std::uint16_t) override {}
    void start_sign_check(const std::string&) override {}
    void send_sign_answer(std::uint16_t, int) override {}
    // Counting answers lets the benchmark prove afterwards that each request was served.
    void send_file_answer(const FileRequest&, int) override { ++answers; }
    void start_action(const std::string&, const CheckResult&) override {}
    void report_result(const std::string&, const FileRequest&, const CheckResult&) override {}
};

void BM_QueueCacheHits(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/qivbench-XXXXXX";
    if (!::mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::vector<std::string> files;
    for (int i = 0; i < 256; ++i) {
        files.push_back(std::string(dir) + "/file" + std::to_string(i));
        if (FILE* f = std::fopen(files.back().c_str(), "w")) {
            std::fputs("data", f);
            std::fclose(f);
        }
    }
    SmartPtr<QivLog> log(new QivLog());
    SmartPtr<HitQueue> queue(new HitQueue(log, 10, 2000, type));
    // Identities come from the files on disk, so the files must be written first.
    for (const std::string& f : files)
        queue->cache().insert(nullptr, f, FileIdentity::of_path(f), CheckResult());
    FileRequest request;
    std::size_t k = 0;
    for (auto _ : state) {
        request.queue_id = static_cast<std::uint16_t>(k);
        queue->add_file_request(request, files[k]);
        if (++k == files.size()) k = 0;
    }
    // Checked straight after the loop, so an answer has to be given within add_file_request itself
    // to count.
    if (queue->answers != static_cast<long>(state.iterations()))
        state.SkipWithError("not all hits");
    state.SetItemsProcessed(state.iterations());
    // Files go first, since rmdir removes only an empty folder.
    for (const std::string& f : files) ::unlink(f.c_str());
    ::rmdir(dir);
}

// Both sizes run for one key type before the other type starts, so each new pair of arguments
// makes get() rebuild the cache.
void cache_args(benchmark::internal::Benchmark* b) {
    for (int type : {0, 1})
        for (long slots : {2000L, 2000000L}) b->Args({type, slots});
    b->ArgNames({"crc32", "slots"});
}

}  // namespace

BENCHMARK(BM_CacheLookup)->Apply(cache_args);
BENCHMARK(BM_CacheInsert)->Apply(cache_args);
BENCHMARK(BM_QueueCacheHits)->Arg(0)->Arg(1)->ArgName("crc32");
