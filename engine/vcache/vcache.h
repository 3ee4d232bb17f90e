// File status cache: remembers files already found clean, so that they need
// not be scanned again while the bases and scan options allow it.
//
// Records live in the cache database (sfdb.h) under the file's content key
// (content_hash.h). A record holds when the file was first stored, the bases
// of its last clean check and that check's scan options, and the file's
// size, modification and status-change times and inode as they were when
// its key was taken: a record is only trusted for the very same unchanged
// file.
//
// What the engine gives the cache (the engine wrapper feeds these): the scan
// option word of its checks (`scan_options`, a set of option bits: a record
// covers a check when its options include every bit asked for now) and the
// date of its bases (`BasesDate`, from the bases information of the loaded
// set). One object per process, for one thread; failures throw VCache::Error,
// which callers treat as "not cached" (scan the file).
#ifndef QIV_VCACHE_VCACHE_H
#define QIV_VCACHE_VCACHE_H

#include "vcache/content_hash.h"
#include "vcache/sfdb.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace VCache {

struct BasesDate {
    std::uint8_t day;
    std::uint8_t month;  // 1 to 12
    std::uint16_t year;
};

// The text of an error code and its value (lower-case hexadecimal).
std::string vcache_error_text(std::uint32_t code, std::int32_t value);

class Error {
public:
    enum Code : std::uint32_t {
        kCreateDb = 0,
        kGetInfo = 1,
        kUpdate = 2,
        kOpenFile = 3,
        kNotSupported = 4,
    };
    Error(std::uint32_t code, std::int32_t value) : code_(code), value_(value) {}
    std::uint32_t code() const { return code_; }
    std::int32_t value() const { return value_; }
    std::string text() const { return vcache_error_text(code_, value_); }

private:
    std::uint32_t code_;
    std::int32_t value_;
};

// The 44-byte record data (little-endian): first stored, bases, options
// (u32 each), then size, modification time (ns), status-change time (ns)
// and inode (u64 each) of the file when its key was taken.
struct VcacheRecord {
    std::uint32_t first_stored = 0;
    std::uint32_t bases = 0;
    std::uint32_t options = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;
    std::uint64_t inode = 0;
};
constexpr std::uint32_t kVcacheRecordSize = 44;
constexpr std::uint32_t kVcacheTag = 1;

class Vcache {
public:
    // Nothing is opened yet; the database is opened at the first lookup.
    Vcache(std::string db_path, std::uint32_t scan_options, BasesDate bases_date,
           std::int16_t day_limit);
    // Saves and closes the database when it is open.
    virtual ~Vcache();
    Vcache(const Vcache&) = delete;
    Vcache& operator=(const Vcache&) = delete;

    // Opens `path` read-only and looks it up. `found` tells whether the file
    // has a key (type supported); the result whether it has a record that
    // still describes this file. Throws Error 0 (database), 1 (key or record
    // unreadable), 3 (file cannot be opened).
    bool lookup(const std::string& path, bool& found, bool mail = false);
    // The same on a descriptor the caller scans (not closed, position kept);
    // `name` is the path that goes into the key.
    bool lookup_fd(int fd, const std::string& name, bool& found, bool mail = false);
    // Whether the file of the last lookup must be scanned.
    bool check_needed() const;
    // Records a clean check of the file of the last lookup. Returns the
    // database status (0, or 0x00010001 when a record was replaced); throws
    // Error 4 without a key, Error 2 when the database refuses.
    std::uint32_t update();
    // Forgets the file of the last lookup; throws Error 4 without a key,
    // Error 2 when the database refuses (also for a key without record).
    std::uint32_t remove();

    std::uint32_t bases_time() const { return bases_time_; }
    const VcacheRecord& record() const { return record_; }

private:
    void open_database();
    bool lookup_open_file(int fd, const std::string& name, bool& found, bool mail);

    std::uint32_t scan_options_;
    std::uint32_t bases_time_;
    std::int16_t day_limit_;
    SfdbDatabase db_;
    std::uint8_t key_[kContentKeySize] = {};
    VcacheRecord record_;
    VcacheRecord current_;  // the file's status at the last lookup
    bool valid_ = false;
    bool open_ = false;
    std::string db_path_;
};

}  // namespace VCache

#endif
