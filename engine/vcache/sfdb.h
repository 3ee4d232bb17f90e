// Cache database: fixed-size records under 64-bit keys in one file, shared by
// every process that opens the same file.
//
// While processes use a database its table lives in a working copy: a named
// shared mapping of the Windows-style layer (in the layer's private shared
// folder) whose name derives from the database path. Lookups and updates act
// on the working copy under the lock file (database path + "_Lock", an OFD
// record lock: shared for reading, exclusive for changes); the whole table is
// written back to the file, scrambled and with a digest, on save and close.
// The table starts with one bucket of one page and doubles when a bucket
// fills, up to 4096 buckets; then the least recently used entries of a full
// bucket are evicted. A missing or damaged file gives an empty table.
//
// The database file's folder must be owned by the effective user or root and
// closed to writing by group and others; the lock file is never removed while
// the database may be in use. Objects are for one thread; processes share.
#ifndef QIV_VCACHE_SFDB_H
#define QIV_VCACHE_SFDB_H

#include "vcache/content_hash.h"

#include <cstdint>
#include <functional>
#include <string>

namespace VCache {

constexpr std::uint32_t kSfdbOk = 0;
constexpr std::uint32_t kSfdbReplaced = 0x00010001;
constexpr std::uint32_t kSfdbIoError = 0x80000040;
constexpr std::uint32_t kSfdbBadVersion = 0x80000042;
constexpr std::uint32_t kSfdbBadRecordSize = 0x80000046;
constexpr std::uint32_t kSfdbBadMagic = 0x8000004A;
constexpr std::uint32_t kSfdbFull = 0x8000004B;
constexpr std::uint32_t kSfdbNotFound = 0x8000004C;
constexpr std::uint32_t kSfdbNotAttached = 0x800000C2;
constexpr std::uint32_t kSfdbBadDataLength = 0x800000C3;
constexpr std::uint32_t kSfdbMismatch = 0x800000D1;
// A lock call that fails.
constexpr std::uint32_t kSfdbLockFailed = 0xFFFFFFFF;

constexpr std::uint32_t kSfdbMagic = 0x42444653;
constexpr std::uint32_t kSfdbVersion = 0x00010000;
constexpr std::uint32_t kSfdbHeaderSize = 80;
constexpr std::uint32_t kSfdbKeyLength = 8;
constexpr std::uint32_t kSfdbMaxSize = 0x1001000;
constexpr std::size_t kSfdbMaxPath = 259;

// Header field offsets (little-endian u32 each, the digest 16 bytes).
namespace sfdb_header {
constexpr std::uint32_t kMagic = 0, kVersion = 4, kDigest = 8, kHashBits = 24, kHashMask = 28,
                        kBucketCount = 32, kAreaSize = 36, kTotalSize = 40, kBucketSize = 44,
                        kFour = 48, kTag = 52, kKeyLength = 56, kDataLength = 60, kEntrySize = 64,
                        kEntriesPerBucket = 68, kAttachCount = 72, kFlags = 76;
}

// Days from 1 January of year 1 (proleptic Gregorian) to the given date
// (1 January 2007 is 732676).
std::uint32_t day_number(int year, int month, int day);

// Name of the working copy of a database path: "SFDB%08X" of the xor of the
// four little-endian words of the MD5 of the path.
std::string sfdb_working_copy_name(const std::string& path);

// Whether the folder of a database path is fit to hold the database and its
// lock file: a folder owned by the effective user or root that neither group
// nor others may write to.
bool sfdb_folder_is_safe(const std::string& path);

class SfdbTable;

class SfdbDatabase {
public:
    SfdbDatabase();
    ~SfdbDatabase();  // detaches without saving when still open
    SfdbDatabase(const SfdbDatabase&) = delete;
    SfdbDatabase& operator=(const SfdbDatabase&) = delete;

    // Opens (loads or creates) the database. data_length must be a multiple
    // of 4. Returns kSfdbOk or a failure status; on failure nothing is open.
    std::uint32_t open(const std::string& path, std::uint32_t data_length, std::uint32_t tag);
    bool is_open() const;

    // Computes the file's content key into key (8 bytes) and reads its record
    // into record; a key without a record leaves record as it was and is
    // success. kHashNotSupported for a file without a key.
    std::uint32_t find_file(const ContentHashFile& file, std::uint8_t* key, void* record,
                            std::uint32_t record_length);
    // Reads the record of key; kSfdbNotFound when absent.
    std::uint32_t get(const std::uint8_t* key, void* record, std::uint32_t record_length);
    // Stores a record: kSfdbOk for a new key, kSfdbReplaced for an existing one.
    std::uint32_t put(const std::uint8_t* key, const void* record, std::uint32_t record_length);
    // Removes a record; kSfdbNotFound when absent.
    std::uint32_t erase(const std::uint8_t* key);
    // Writes the table to the database file (temporary file + rename).
    std::uint32_t save();
    // Saves and detaches. Returns the save's status; the database is closed
    // in any case.
    std::uint32_t close();

    // Current day number as the table stamps entries with. By default the
    // local date, refreshed every 256 requests; tests may give their own
    // source (asked on every request) before open.
    std::uint32_t current_day_number();
    void set_day_source(std::function<std::uint32_t()> source);
    // Lowers the maximum size of the working copy (whole pages, at least two),
    // so that tests reach the growth limit with few entries. Before open.
    void set_max_size(std::uint32_t bytes);
    // Bucket count of the working copy (0 when not open).
    std::uint32_t bucket_count();

private:
    SfdbTable* table_;
    std::string path_;
    std::uint32_t data_length_ = 0;
    std::uint32_t tag_ = 0;
    std::function<std::uint32_t()> day_source_;
    std::uint32_t max_size_ = kSfdbMaxSize;
};

}  // namespace VCache

#endif
