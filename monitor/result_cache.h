// ResultCache: the monitor's in-memory table of recent check results, so
// that a file opened again is answered without a new check.
//
// The table has a fixed number of slots (the "filecachesize" setting, 1
// when it is 0, and then the cache is disabled). A slot holds a path, its
// hash (MD5 or CRC-32, the fast key), the identity of the checked file
// (device, inode, size, change time) and the result. A lookup hits only
// when hash, path and identity all match, so two paths with one checksum
// keep two results and a file replaced under the same path misses.
// When full, the slot inserted longest ago is replaced (among equally old
// ones the last); a hit does not refresh its slot. Slots are found through
// an index, so lookups, inserts and removals cost the same at any size.
//
// Time stamps are seconds of Net::clock(). Held through
// SmartPtr<ResultCache>; single-threaded. Not copyable.
#ifndef QIV_MONITOR_RESULT_CACHE_H
#define QIV_MONITOR_RESULT_CACHE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/hash.h"
#include "smartptr.h"

// The outcome of one check. `first` is carried unchanged; `code` is one of
// the monitor's result codes.
struct CheckResult {
    int first = 0;
    int code = 0;
    std::vector<std::string> warnings;
    std::vector<std::string> viruses;
    std::vector<std::string> suspicious;
    std::vector<std::string> cured;

    bool operator==(const CheckResult&) const = default;
};

// Which file a path named when it was looked at.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::time_t change_sec = 0;
    long change_nsec = 0;

    bool operator==(const FileIdentity&) const = default;

    // stat(2) of the path; `known` stays false when it fails.
    static FileIdentity of_path(const std::string& path);
    // What a stat(2) of the file told.
    static FileIdentity of_stat(const struct stat& st);
};

class ResultCache : public VRSmartObject {
public:
    // Enabled when size is not 0. The key hash is MD5 for type 0, CRC-32
    // for type 1; any other type disables the cache.
    ResultCache(std::uint32_t size, int hash_type);
    ~ResultCache() override;
    ResultCache(const ResultCache&) = delete;
    ResultCache& operator=(const ResultCache&) = delete;

    bool is_enabled() const { return enabled_; }
    int hash_type() const { return hash_type_; }
    std::size_t slot_count() const { return slots_.size(); }

    // The stored result of the path when its slot was filled for the same
    // file (`file` known and equal); null otherwise. The caller may change
    // the result in place; the slot's time stamp stays.
    CheckResult* lookup(const std::string& path, const FileIdentity& file);

    // Stores the result for the path with the time stamp now, in the path's
    // own slot, else the first empty one, else the oldest. `hash` is a
    // finished hash of the cache's type over the path (kept by reference);
    // null makes the cache hash the path itself.
    void insert(SmartPtr<Hash> hash, const std::string& path, const FileIdentity& file,
                const CheckResult& result);

    // Empties the path's slot, if any.
    void remove(const std::string& path);

    // Empties every slot (new bases: no result stands any more).
    void clear();

    // Sets the time stamp of the path's slot to now.
    void touch(const std::string& path);

    // The slot holding the path, or -1 (for tests and diagnostics).
    long slot_of(const std::string& path);

private:
    struct Slot {
        std::time_t stamp = 0;
        SmartPtr<Hash> hash;
        std::string path;
        FileIdentity file;
        std::unique_ptr<CheckResult> result;
    };

    long find(const Hash& hash, const std::string& path) const;
    void unindex(std::uint32_t slot);
    bool older(std::uint32_t a, std::uint32_t b) const;
    void heap_swap(std::size_t i, std::size_t j);
    void heap_up(std::size_t i);
    void heap_down(std::size_t i);
    void heap_push(std::uint32_t slot);
    void heap_erase(std::uint32_t slot);
    void heap_fix(std::uint32_t slot);

    bool enabled_;
    int hash_type_;
    SmartPtr<Hash> key_hash_;
    std::vector<Slot> slots_;
    // hash key -> slots with that key
    std::unordered_multimap<std::uint64_t, std::uint32_t> index_;
    // Empty slots, lowest index on top.
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> empty_;
    // Filled slots, oldest (then highest index) on top; heap_pos_ is each
    // slot's place in it, -1 when absent.
    std::vector<std::uint32_t> heap_;
    std::vector<std::int32_t> heap_pos_;
};

#endif  // QIV_MONITOR_RESULT_CACHE_H
