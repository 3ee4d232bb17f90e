/*
 * Keeps fixed-length records by content key in a hash table that processes share through a named
 * memory mapping, the working copy, and writes it back to a scrambled file with a digest.
 * SfdbDatabase checks arguments and forwards to one SfdbTable, which locks a companion file around
 * table operations and calls follow_growth() before it relies on the shared header. load() joins
 * an existing working copy or fills one from the file, create() supplies an empty table when that
 * fails, and save() replaces the file. Buckets hold entries in key order; a full one is split by
 * grow() or thinned by evict().
 */
#include "vcache/sfdb.h"

#include "vcache/md5.h"
#include "winapi/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <vector>

namespace VCache {

using namespace sfdb_header;

namespace {

constexpr const char* kLockSuffix = "_Lock";
// These bits go into the header's flags field: load() obeys the flags it finds in the file, save()
// those in flags_.
constexpr std::uint32_t kFlagDigest = 1;
constexpr std::uint32_t kFlagScrambled = 2;
constexpr std::uint32_t kSaveFlags = kFlagDigest | kFlagScrambled;
// Allows 4096 buckets at most. valid_header() tests it before any shift by the bit count, which
// keeps those shifts in range.
constexpr std::uint32_t kMaxHashBits = 12;
constexpr std::size_t kMaxTablePath = 8192;
// today() reads the clock once in this many requests, so after midnight up to 255 requests can
// still get the old day.
constexpr int kDayRefresh = 256;
constexpr int kEvictions = 10;

std::uint32_t rd32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void wr32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Key order: the second word, then the first, both unsigned.
int compare_keys(const std::uint8_t* a, const std::uint8_t* b) {
    // Bytewise comparison would order these little-endian words differently. The second word has
    // to come first because bucket_of() takes its top bits: entries of one bucket then lie in the
    // order in which grow() splits them.
    std::uint32_t a1 = rd32(a + 4), b1 = rd32(b + 4);
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    std::uint32_t a0 = rd32(a), b0 = rd32(b);
    if (a0 != b0) return a0 < b0 ? -1 : 1;
    return 0;
}

std::uint32_t page_size() {
    DWORD p = 0;
    GetPageSize(&p);
    return p;
}

std::uint32_t header_area_size() {
    std::uint32_t page = page_size();
    // Rounds the header up to whole pages so that the buckets start on a page boundary; with
    // 4096-byte pages, a header of 1 to 4096 bytes takes one page.
    return (kSfdbHeaderSize + page - 1) / page * page;
}

// Scrambles one block in place with the running key.
void scramble_block(std::uint8_t* p, std::size_t len, std::uint32_t* key, bool encode) {
    // Both directions advance k with the scrambled word, which lets decoding follow encoding. With
    // key 5 and first word 3, the output is 6, k becomes (5 + 6) ^ 6 = 13, and the key left for
    // the next block is (3 + 5) ^ 3 = 11. Bytes after the last whole word pass unchanged.
    std::uint32_t k0 = *key, k = *key;
    std::uint32_t first = len >= 4 ? rd32(p) : 0;
    for (std::size_t i = 0; i + 4 <= len; i += 4) {
        std::uint32_t w = rd32(p + i);
        std::uint32_t c = encode ? w ^ k : w;
        std::uint32_t plain = encode ? w : w ^ k;
        // The key for the next block is built from the plain first word, which decoding knows only
        // from here on.
        if (!encode && i == 0) first = plain;
        wr32(p + i, encode ? c : plain);
        k = (k + c) ^ c;
    }
    *key = (first + k0) ^ first;
}

}  // namespace

// The database folder must not let another user plant or swap files.
bool sfdb_folder_is_safe(const std::string& path) {
    // Only the folder that directly holds the file is examined: "vcache.db" gives ".",
    // "/vcache.db" gives "/", and "/a/b/vcache.db" gives "/a/b".
    std::string dir = path;
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.resize(slash);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The owner must be the effective user or root, since an owner can change the permission bits
    // tested next.
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    // 022 is the write permission of group and others. A shared folder with mode 1777 is refused
    // as well, whatever its sticky bit says.
    return (st.st_mode & 022) == 0;
}

// Gives 0 for 1 January of year 1: that date counts as month 10 of the March-based year 0, so doy
// is (153 * 10 + 2) / 5 = 306, and the final subtraction takes it to 0. The arguments are not
// checked for range.
std::uint32_t day_number(int year, int month, int day) {
    // Days since 0001-01-01 via the civil-from-days algorithm on a March-based year.
    std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to land in the 400-year
    // era below them.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t mp = (month + 9) % 12;
    // Counting from March puts the leap day at the end of the year, so month starts follow one
    // formula: April, mp 1, begins at day (153 + 2) / 5 = 31.
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days_since_0000_03_01 = era * 146097 + doe;
    // 0001-01-01 lies 306 days after 0000-03-01.
    return static_cast<std::uint32_t>(days_since_0000_03_01 - 306);
}

// The name depends on the path text alone, so processes meet at one working copy only when they
// spell the path alike.
std::string sfdb_working_copy_name(const std::string& path) {
    std::uint8_t d[16];
    md5_digest(path.data(), path.size(), d);
    // Folds the 16 digest bytes into 32 bits. The name is then 4 letters and 8 hex digits, which
    // with the terminator takes 13 of the 16 bytes.
    std::uint32_t x = rd32(d) ^ rd32(d + 4) ^ rd32(d + 8) ^ rd32(d + 12);
    char name[16];
    snprintf(name, sizeof name, "SFDB%08X", x);
    return name;
}

// Table state of one process and database: the lock file and the view of the
// working copy.
class SfdbTable {
public:
    SfdbTable(std::string path, std::uint32_t max_size, std::function<std::uint32_t()> days)
        : path_(std::move(path)), max_size_(max_size), days_(std::move(days)) {}
    // After close() there is nothing left to do here. The step matters for a table dropped without
    // it, and is harmless for one that never opened anything, as in current_day_number().
    ~SfdbTable() {
        detach();
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    std::uint32_t load();
    std::uint32_t create(std::uint32_t tag, std::uint32_t key_length, std::uint32_t data_length);
    std::uint32_t header_field(std::uint32_t off, std::uint32_t* value);
    std::uint32_t get(const std::uint8_t* key, void* data);
    std::uint32_t put(const std::uint8_t* key, const void* data);
    std::uint32_t remove(const std::uint8_t* key);
    std::uint32_t save();
    void close();
    std::uint32_t today();
    bool attached() const { return view_ != nullptr; }
    // The record length the caller's buffers have; a shared header that
    // claims another one is refused.
    void expect_data_length(std::uint32_t n) { expected_data_ = n; }
    // Needs an attached view. Each call reads the shared mapping anew, so a value stays stable
    // only while the lock is held.
    std::uint32_t field(std::uint32_t off) const { return rd32(view_ + off); }

private:
    bool lock(short type);
    void unlock() { lock(F_UNLCK); }
    bool open_lock_file();
    void detach();
    std::uint32_t attach();
    std::uint32_t create_working_copy(const std::uint8_t* header);
    // Maps the whole working copy of an open mapping after checking its header.
    bool map_checked();
    bool valid_header(const std::uint8_t* h, std::uint64_t mapped) const;
    // kSfdbOk when the view is attached, follows the header and the header is sound.
    std::uint32_t follow_growth();
    void set_field(std::uint32_t off, std::uint32_t v) { wr32(view_ + off, v); }
    // The pointer is valid until the view is mapped again, so take it anew after follow_growth()
    // or grow().
    std::uint8_t* bucket(std::uint32_t i) {
        return view_ + field(kAreaSize) + static_cast<std::size_t>(i) * field(kBucketSize);
    }
    // A bucket is a 4-byte count followed by its entries. Each entry holds the key, the data, the
    // day of last use and a hit count, the last two taking 4 bytes each.
    std::uint8_t* entry(std::uint8_t* bucket, std::uint32_t i) {
        return bucket + 4 + static_cast<std::size_t>(i) * field(kEntrySize);
    }
    // The bucket number is the top bits of the key's second word: with 3 bits the mask is
    // 0xE0000000, and a word of 0xA0000000 gives 0xA0000000 >> 29 = 5. With 0 bits there is one
    // bucket, and the shift by 32, which is undefined, must not run.
    std::uint32_t bucket_of(const std::uint8_t* key) const {
        std::uint32_t bits = field(kHashBits);
        return bits ? (rd32(key + 4) & field(kHashMask)) >> (32 - bits) : 0;
    }
    // Count of a bucket, checked against the entries per bucket.
    bool bucket_count(std::uint8_t* b, std::uint32_t* count) {
        *count = rd32(b);
        // Callers must stop on false: a larger count would send entry() beyond the bucket's page.
        return *count <= field(kEntriesPerBucket);
    }
    bool search(std::uint8_t* b, std::uint32_t count, const std::uint8_t* key,
                std::uint32_t* index);
    std::uint32_t evict(std::uint8_t* b);
    std::uint32_t grow();
    void digest(std::uint8_t out[16]);

    std::string path_;
    // Limits the size of a table that load() accepts from a file and the size grow() may reach.
    std::uint32_t max_size_;
    std::function<std::uint32_t()> days_;
    int lock_fd_ = -1;
    std::string name_;
    // Reserves kSfdbMaxSize bytes when created, so growing needs only a larger view of the same
    // mapping.
    HANDLE mapping_ = nullptr;
    std::uint8_t* view_ = nullptr;
    // Size of this process's view. A different total in the shared header tells follow_growth()
    // that another process has grown the table.
    std::size_t mapped_ = 0;
    std::uint32_t flags_ = kSaveFlags;
    // Runs on from block to block, so a file can be decoded only in the order it was written: each
    // bucket's count, then its records.
    std::uint32_t scramble_key_ = 0;
    std::uint32_t day_ = 0;
    std::uint32_t day_requests_ = 0;
    // Tells load() that the buckets already hold live entries and must not be filled from the
    // file.
    bool existed_ = false;
    // 0 turns the record-length check in follow_growth() off, as it is while a database is still
    // being opened.
    std::uint32_t expected_data_ = 0;  // the last create_working_copy joined an existing copy
};

bool SfdbTable::lock(short type) {
    if (lock_fd_ < 0) return false;
    // Zeroed start and length make the lock cover the whole file, and open-file-description locks
    // require a process id of 0 in this structure.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    // Open-file-description locks: a second database object of this process
    // on the same file neither shares nor silently drops the first one's lock.
    while (fcntl(lock_fd_, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0) {
        if (errno != EINTR) return false;
    }
    // Locks are not counted. A second lock() on the descriptor just changes the type and one
    // unlock() releases it, so a method that holds the lock must not call another that locks.
    return true;
}

bool SfdbTable::open_lock_file() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    std::string lock_path = path_ + kLockSuffix;
    // O_NOFOLLOW makes a symbolic link fail here. The checks below look at the opened descriptor
    // rather than the path, so they describe the very file that will be locked.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (lock_fd_ < 0) return false;
    struct stat st {};
    if (fstat(lock_fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    return true;
}

std::uint32_t SfdbTable::today() {
    // A supplied day source is asked on each call and bypasses the cached day.
    if (days_) return days_();
    if (day_requests_++ % kDayRefresh == 0) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        day_ = day_number(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    return day_;
}

// Accepts a header only if its derived fields agree with each other and with this machine's page
// size. For 3 hash bits the mask must be 0xE0000000 and the bucket count 8; for 28-byte entries in
// a 4096-byte page the entries per bucket must be 4092 / 28 = 146. The other methods index the
// view by these fields without further bounds checks, so a new field they rely on belongs here
// too.
bool SfdbTable::valid_header(const std::uint8_t* h, std::uint64_t mapped) const {
    std::uint32_t bits = rd32(h + kHashBits);
    if (rd32(h + kMagic) != kSfdbMagic || rd32(h + kVersion) != kSfdbVersion || bits > kMaxHashBits)
        return false;
    // 0 bits is treated apart because a shift by 32 is undefined.
    std::uint32_t mask = bits ? ~0u << (32 - bits) : 0;
    std::uint32_t count = 1u << bits;
    std::uint32_t page = page_size();
    std::uint32_t area = header_area_size();
    std::uint32_t key = rd32(h + kKeyLength), data = rd32(h + kDataLength),
                  entry = rd32(h + kEntrySize);
    if (rd32(h + kHashMask) != mask || rd32(h + kBucketCount) != count ||
        rd32(h + kBucketSize) != page || rd32(h + kAreaSize) != area || rd32(h + kFour) != 4 ||
        key != kSfdbKeyLength || data == 0 || data % 4 || data > page || entry != key + data + 8 ||
        rd32(h + kEntriesPerBucket) != (page - 4) / entry || (page - 4) / entry == 0)
        return false;
    // Summed in 64 bits so that a large page size cannot wrap the total before it is compared.
    std::uint64_t total = area + static_cast<std::uint64_t>(count) * page;
    return rd32(h + kTotalSize) == total && total <= kSfdbMaxSize && total <= mapped;
}

// Can be called in any state. The attach count is shared, and lowering it is a read followed by a
// write, so the lock should be held while a view is attached.
void SfdbTable::detach() {
    if (view_) {
        set_field(kAttachCount, field(kAttachCount) - 1);
        FlushViewOfFile(view_, 0);
        UnmapViewOfFile(view_);
        view_ = nullptr;
        mapped_ = 0;
    }
    if (mapping_) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
}

// Learns the table's size from a small view of the header, then maps that much. The local copy
// keeps the size from changing between the check and its use. The attach count and, on failure,
// the open mapping are left to the caller.
bool SfdbTable::map_checked() {
    auto* head = static_cast<std::uint8_t*>(
        MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kSfdbHeaderSize));
    if (!head) return false;
    std::uint8_t h[kSfdbHeaderSize];
    std::memcpy(h, head, sizeof h);
    UnmapViewOfFile(head);
    if (!valid_header(h, kSfdbMaxSize)) return false;
    std::uint32_t total = rd32(h + kTotalSize);
    auto* v = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!v) return false;
    // Checked again on the view itself: it is what every later access reads.
    if (!valid_header(v, total)) {
        UnmapViewOfFile(v);
        return false;
    }
    view_ = v;
    mapped_ = total;
    return true;
}

// Joins a working copy that already exists and never creates one. Failure is the normal answer for
// the first process, after which load() reads the file or create() starts afresh.
std::uint32_t SfdbTable::attach() {
    detach();
    name_ = sfdb_working_copy_name(path_);
    mapping_ = OpenFileMapping(FILE_MAP_ALL_ACCESS, 0, name_.c_str());
    if (!mapping_) return kSfdbIoError;
    if (!map_checked()) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
        return kSfdbIoError;
    }
    set_field(kAttachCount, field(kAttachCount) + 1);
    return kSfdbOk;
}

std::uint32_t SfdbTable::create_working_copy(const std::uint8_t* header) {
    detach();
    existed_ = false;
    name_ = sfdb_working_copy_name(path_);
    // The full maximum is reserved although only the header's total is mapped at first.
    mapping_ = CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSfdbMaxSize,
                                 name_.c_str());
    if (!mapping_) return kSfdbIoError;
    // The last error tells a new mapping from an existing one, so no other call may come between
    // it and CreateFileMapping().
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!map_checked()) {
            CloseHandle(mapping_);
            mapping_ = nullptr;
            return kSfdbIoError;
        }
        // When joining, the header passed in is ignored; the one in the working copy counts.
        set_field(kAttachCount, field(kAttachCount) + 1);
        existed_ = true;
        return kSfdbOk;
    }
    std::uint32_t total = rd32(header + kTotalSize);
    view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!view_) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
        return kSfdbIoError;
    }
    mapped_ = total;
    // Only the header is written. load() then fills the buckets, while create() depends on a new
    // mapping reading as zeros, which makes its one bucket empty.
    std::memcpy(view_, header, kSfdbHeaderSize);
    set_field(kAttachCount, 1);
    return kSfdbOk;
}

std::uint32_t SfdbTable::follow_growth() {
    if (!view_) return kSfdbNotAttached;
    if (field(kTotalSize) == mapped_) {
        // The header is shared with other processes: every access checks the
        // sizes it is about to rely on.
        bool sound = valid_header(view_, mapped_) &&
                     (!expected_data_ || field(kDataLength) == expected_data_);
        return sound ? kSfdbOk : kSfdbIoError;
    }
    // Another process grew the table: map it again at the header's size.
    set_field(kAttachCount, field(kAttachCount) - 1);
    UnmapViewOfFile(view_);
    view_ = nullptr;
    mapped_ = 0;
    // When the new view cannot be had, detach() also closes the mapping, and later operations
    // report kSfdbNotAttached until the database is opened again.
    if (!map_checked()) {
        detach();
        return kSfdbNotAttached;
    }
    set_field(kAttachCount, field(kAttachCount) + 1);
    return kSfdbOk;
}

// Holds the lock from the search for a working copy until the file has been read in, so that other
// processes never join a half-filled table.
std::uint32_t SfdbTable::load() {
    if (!open_lock_file()) return kSfdbIoError;
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    // Also serves the successful returns: it only unlocks and passes the status on.
    auto fail = [this](std::uint32_t status) {
        unlock();
        return status;
    };
    if (path_.size() >= kMaxTablePath) return fail(kSfdbIoError);
    detach();
    // A live working copy takes precedence over the file, since it can hold changes that no save()
    // has written yet.
    if (attach() == kSfdbOk) return fail(kSfdbOk);

    HANDLE f = CreateFile(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    if (f == INVALID_HANDLE_VALUE) return fail(kSfdbIoError);
    auto read_exact = [f](void* buf, std::size_t len) {
        std::size_t done = 0;
        // ReadFile() may give fewer bytes than asked for. A read of 0 bytes means the file ended
        // early and counts as failure.
        while (done < len) {
            DWORD got = 0;
            if (!ReadFile(f, static_cast<std::uint8_t*>(buf) + done, static_cast<DWORD>(len - done),
                          &got, nullptr) ||
                got == 0)
                return false;
            done += got;
        }
        return true;
    };
    std::uint8_t header[kSfdbHeaderSize];
    std::uint32_t status = kSfdbOk;
    if (!read_exact(header, sizeof header))
        status = kSfdbIoError;
    else if (rd32(header + kMagic) != kSfdbMagic)
        status = kSfdbBadMagic;
    else if (rd32(header + kVersion) != kSfdbVersion)
        status = kSfdbBadVersion;
    else if (!valid_header(header, kSfdbMaxSize) || rd32(header + kTotalSize) > max_size_)
        status = kSfdbIoError;
    else
        status = create_working_copy(header);
    if (status != kSfdbOk || existed_) {
        // Joined a working copy that appeared meanwhile: it is newer than the file.
        CloseHandle(f);
        return fail(status);
    }
    bool ok = true;
    std::uint32_t stored_flags = field(kFlags);
    // The first digest word in the header starts the key, just as in save(). The header itself is
    // stored unscrambled, so it is at hand before any bucket is decoded.
    scramble_key_ = rd32(view_ + kDigest);
    // The file leaves out the hit count, the last 4 bytes of an entry: a 28-byte entry takes 24
    // bytes there, and its count starts again at 0.
    std::uint32_t record = field(kEntrySize) - 4;
    for (std::uint32_t i = 0; ok && i < field(kBucketCount); ++i) {
        std::uint8_t* b = bucket(i);
        std::uint8_t count_bytes[4];
        if (!read_exact(count_bytes, 4)) {
            ok = false;
            break;
        }
        if (stored_flags & kFlagScrambled) scramble_block(count_bytes, 4, &scramble_key_, false);
        std::uint32_t count = rd32(count_bytes);
        // Must precede the loop over the entries, which trusts count to stay inside the bucket.
        if (count > field(kEntriesPerBucket)) {
            ok = false;
            break;
        }
        wr32(b, count);
        for (std::uint32_t e = 0; e < count; ++e) {
            std::uint8_t* en = entry(b, e);
            if (!read_exact(en, record)) {
                ok = false;
                break;
            }
            if (stored_flags & kFlagScrambled) scramble_block(en, record, &scramble_key_, false);
            wr32(en + record, 0);
        }
    }
    CloseHandle(f);
    // The digest covers plain records, so it can be compared only once all buckets are decoded.
    if (ok && (stored_flags & kFlagDigest)) {
        std::uint8_t stored[16], computed[16];
        std::memcpy(stored, view_ + kDigest, 16);
        digest(computed);
        std::memcpy(view_ + kDigest, stored, 16);
        ok = std::memcmp(stored, computed, 16) == 0;
    }
    if (!ok) {
        // A damaged file: drop the working copy built from it.
        detach();
        return fail(kSfdbIoError);
    }
    return fail(kSfdbOk);
}

// Joins a working copy or starts an empty table of one bucket. On kSfdbOk the tag and both lengths
// match the arguments, whichever way it came about.
std::uint32_t SfdbTable::create(std::uint32_t tag, std::uint32_t key_length,
                                std::uint32_t data_length) {
    if (lock_fd_ < 0 && !open_lock_file()) return kSfdbIoError;
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    // Another process may have made the working copy since load() released the lock, so it is
    // looked for again under this one.
    std::uint32_t status = attach();
    if (status != kSfdbOk) {
        std::uint8_t h[kSfdbHeaderSize] = {};
        std::uint32_t page = page_size();
        std::uint32_t area = header_area_size();
        // The 8 extra bytes are the day of last use and the hit count.
        std::uint32_t entry = key_length + data_length + 8;
        wr32(h + kMagic, kSfdbMagic);
        wr32(h + kVersion, kSfdbVersion);
        wr32(h + kHashBits, 0);
        wr32(h + kHashMask, 0);
        wr32(h + kBucketCount, 1);
        wr32(h + kAreaSize, area);
        wr32(h + kTotalSize, area + page);
        wr32(h + kBucketSize, page);
        wr32(h + kFour, 4);
        wr32(h + kTag, tag);
        wr32(h + kKeyLength, key_length);
        wr32(h + kDataLength, data_length);
        wr32(h + kEntrySize, entry);
        wr32(h + kEntriesPerBucket, (page - 4) / entry);
        // Catches lengths the table cannot hold, such as a data length of 0 or one so large that
        // no entry fits a page.
        if (!valid_header(h, kSfdbMaxSize)) {
            unlock();
            return kSfdbIoError;
        }
        status = create_working_copy(h);
    }
    if (status == kSfdbOk && (field(kTag) != tag || field(kKeyLength) != key_length ||
                              field(kDataLength) != data_length)) {
        detach();
        status = kSfdbMismatch;
    }
    unlock();
    return status;
}

// *value is written only when the result is kSfdbOk.
std::uint32_t SfdbTable::header_field(std::uint32_t off, std::uint32_t* value) {
    if (!lock(F_RDLCK)) return kSfdbLockFailed;
    std::uint32_t status = follow_growth();
    if (status == kSfdbOk) *value = field(off);
    unlock();
    return status;
}

// Binary search over entries in compare_keys() order. On a miss *index is the place where the key
// belongs: among keys 10, 20 and 30, a search for 25 ends with index 2. An empty bucket gives
// false and 0.
bool SfdbTable::search(std::uint8_t* b, std::uint32_t count, const std::uint8_t* key,
                       std::uint32_t* index) {
    std::uint32_t lo = 0, hi = count;
    while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        int c = compare_keys(entry(b, mid), key);
        if (c == 0) {
            *index = mid;
            return true;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *index = lo;
    return false;
}

// On a miss data is left untouched. On a hit the header's data length decides how much is copied,
// so the buffer must be at least that long.
std::uint32_t SfdbTable::get(const std::uint8_t* key, void* data) {
    // Exclusive: a get also stamps the entry's use day and hit count.
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    std::uint32_t status = follow_growth();
    std::uint32_t count = 0, index = 0;
    if (status == kSfdbOk) {
        status = kSfdbNotFound;
        std::uint8_t* b = bucket(bucket_of(key));
        std::uint32_t data_length = field(kDataLength);
        if (!bucket_count(b, &count)) {
            status = kSfdbIoError;
        } else if (search(b, count, key, &index)) {
            std::uint8_t* e = entry(b, index);
            std::memcpy(data, e + kSfdbKeyLength, data_length);
            wr32(e + kSfdbKeyLength + data_length + 4,
                 rd32(e + kSfdbKeyLength + data_length + 4) + 1);
            wr32(e + kSfdbKeyLength + data_length, today());
            status = kSfdbOk;
        }
    }
    unlock();
    return status;
}

// Makes room in a full bucket by dropping up to kEvictions entries whose day is among the three
// oldest distinct ones. With days 5, 9, 5, 7 and 12 those are 5, 7 and 9, so four entries go and
// 12 stays. If more than ten qualify, the first ten in key order go, not the ten oldest. A bucket
// with entries loses at least one, because the oldest day always belongs to some entry.
std::uint32_t SfdbTable::evict(std::uint8_t* b) {
    std::uint32_t count = 0;
    if (!bucket_count(b, &count)) return kSfdbIoError;
    std::uint32_t day_off = kSfdbKeyLength + field(kDataLength);
    std::uint32_t m1 = 0xFFFFFFFF, m2 = 0xFFFFFFFF, m3 = 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t d = rd32(entry(b, i) + day_off);
        // The three oldest distinct days, wherever they stand in key order.
        if (d < m1) {
            m3 = m2;
            m2 = m1;
            m1 = d;
        } else if (d != m1 && d < m2) {
            m3 = m2;
            m2 = d;
        } else if (d != m1 && d != m2 && d < m3) {
            m3 = d;
        }
    }
    std::uint32_t entry_size = field(kEntrySize);
    int removed = 0;
    // i stays where it is after a removal, because the next entry has moved into its place.
    for (std::uint32_t i = 0; i < count && removed < kEvictions;) {
        std::uint32_t d = rd32(entry(b, i) + day_off);
        if (d == m1 || d == m2 || d == m3) {
            std::memmove(entry(b, i), entry(b, i + 1),
                         static_cast<std::size_t>(count - i - 1) * entry_size);
            --count;
            ++removed;
        } else {
            ++i;
        }
    }
    wr32(b, count);
    return kSfdbOk;
}

// Doubles the number of buckets by using one more key bit. On failure the table and its view are
// as before. On success, pointers into the old view are dead.
std::uint32_t SfdbTable::grow() {
    std::uint32_t bits = field(kHashBits) + 1;
    std::uint32_t old_count = field(kBucketCount);
    std::uint32_t page = field(kBucketSize);
    std::uint64_t total = field(kAreaSize) + static_cast<std::uint64_t>(old_count) * 2 * page;
    if (bits > kMaxHashBits || total > max_size_ || total > kSfdbMaxSize) return kSfdbFull;
    // The larger view is mapped before the old one is released, so a failed mapping costs nothing.
    std::uint8_t* v =
        static_cast<std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!v) return kSfdbIoError;
    UnmapViewOfFile(view_);
    view_ = v;
    mapped_ = total;
    // Adds the next lower bit to the mask: 0xC0000000 becomes 0x60000000 | 0x80000000 =
    // 0xE0000000.
    std::uint32_t mask = (field(kHashMask) >> 1) | 0x80000000u;
    set_field(kHashBits, bits);
    set_field(kHashMask, mask);
    set_field(kBucketCount, old_count * 2);
    set_field(kTotalSize, static_cast<std::uint32_t>(total));
    std::uint32_t entry_size = field(kEntrySize);
    std::vector<std::uint8_t> old(page);
    // Bucket i splits into 2i and 2i + 1, so the walk goes from the last bucket down: with four, 3
    // fills 6 and 7, then 2 fills 4 and 5. Going upward would overwrite buckets not yet read.
    // Bucket 0 is its own target, hence the copy in old.
    for (std::uint32_t i = old_count; i-- > 0;) {
        std::memcpy(old.data(), bucket(i), page);
        std::uint32_t count = std::min(rd32(old.data()), field(kEntriesPerBucket));
        std::uint32_t low = 0;
        // Counts the entries whose new bit is 0. Being in key order, they all come before those
        // whose bit is 1, so a single cut divides the bucket. Of the two 4s in the offset, one
        // skips the count and the other the first key word.
        while (low < count &&
               ((rd32(old.data() + 4 + static_cast<std::size_t>(low) * entry_size + 4) & mask) >>
                (32 - bits)) %
                       2 ==
                   0)
            ++low;
        std::uint8_t* upper = bucket(2 * i + 1);
        std::uint8_t* lower = bucket(2 * i);
        wr32(upper, count - low);
        std::memcpy(upper + 4, old.data() + 4 + static_cast<std::size_t>(low) * entry_size,
                    static_cast<std::size_t>(count - low) * entry_size);
        wr32(lower, low);
        std::memcpy(lower + 4, old.data() + 4, static_cast<std::size_t>(low) * entry_size);
    }
    return kSfdbOk;
}

// Returns kSfdbReplaced when the key was there and kSfdbOk when it was added, so both mean
// success.
std::uint32_t SfdbTable::put(const std::uint8_t* key, const void* data) {
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    auto done = [this](std::uint32_t status) {
        unlock();
        return status;
    };
    if (std::uint32_t st = follow_growth(); st != kSfdbOk) return done(st);
    std::uint32_t data_length = field(kDataLength);
    std::uint32_t entry_size = field(kEntrySize);
    std::uint8_t* b = bucket(bucket_of(key));
    std::uint32_t count = 0, index = 0;
    if (!bucket_count(b, &count)) return done(kSfdbIoError);
    std::uint32_t status = kSfdbOk;
    if (search(b, count, key, &index)) {
        status = kSfdbReplaced;
    } else {
        // Normally the loop at the end has kept a slot free; a bucket is full here when the table
        // could not grow.
        if (count == field(kEntriesPerBucket)) {
            std::uint32_t e = evict(b);
            if (e != kSfdbOk) return done(e);
            count = rd32(b);
            if (count >= field(kEntriesPerBucket)) return done(kSfdbIoError);
            // Eviction has shifted the entries, so the insertion point must be found again.
            search(b, count, key, &index);
        }
        // Opens a gap at the insertion point, which keeps the bucket sorted for search(). It stays
        // inside the page because count is below the entries per bucket.
        std::memmove(entry(b, index + 1), entry(b, index),
                     static_cast<std::size_t>(count - index) * entry_size);
        std::uint8_t* en = entry(b, index);
        std::memcpy(en, key, kSfdbKeyLength);
        // A new entry ends up with a hit count of 1 through the increment below, while a replaced
        // one counts on.
        wr32(en + kSfdbKeyLength + data_length + 4, 0);
        wr32(b, count + 1);
    }
    std::uint8_t* en = entry(b, index);
    std::memcpy(en + kSfdbKeyLength, data, data_length);
    wr32(en + kSfdbKeyLength + data_length + 4, rd32(en + kSfdbKeyLength + data_length + 4) + 1);
    wr32(en + kSfdbKeyLength + data_length, today());
    // Splits ahead of need, once the bucket is full. It loops because all entries may share the
    // new bit and land in the same half. The bucket is looked up anew each time, since grow()
    // changes both the view and the numbering. If growth fails the record is still stored, and the
    // next new key for this bucket evicts.
    while (rd32(bucket(bucket_of(key))) >= field(kEntriesPerBucket)) {
        if (grow() != kSfdbOk) break;
    }
    return done(status);
}

std::uint32_t SfdbTable::remove(const std::uint8_t* key) {
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    std::uint32_t status = follow_growth();
    if (status == kSfdbOk) {
        status = kSfdbNotFound;
        std::uint8_t* b = bucket(bucket_of(key));
        std::uint32_t count = 0, index = 0;
        if (!bucket_count(b, &count)) {
            status = kSfdbIoError;
        } else if (search(b, count, key, &index)) {
            // Closes the gap to keep the order. Buckets are not merged again, so the table keeps
            // its size.
            std::memmove(entry(b, index), entry(b, index + 1),
                         static_cast<std::size_t>(count - index - 1) * field(kEntrySize));
            wr32(b, count - 1);
            status = kSfdbOk;
        }
    }
    unlock();
    return status;
}

// Covers the header area and the stored part of each entry. The attach count and the digest field
// are zeroed in a copy, and hit counts are left out, so load() can compute the same value from the
// file that save() computed from the shared table.
void SfdbTable::digest(std::uint8_t out[16]) {
    alignas(8) std::uint8_t ctx[kMd5ContextSize];
    md5_begin(ctx, sizeof ctx, kMd5DigestSize, 0);
    std::uint32_t area = field(kAreaSize);
    std::vector<std::uint8_t> head(view_, view_ + area);
    wr32(head.data() + kAttachCount, 0);
    std::memset(head.data() + kDigest, 0, 16);
    md5_add(ctx, head.data(), static_cast<long>(head.size()));
    std::uint32_t record = field(kEntrySize) - 4;
    for (std::uint32_t i = 0; i < field(kBucketCount); ++i) {
        std::uint8_t* b = bucket(i);
        std::uint32_t count = std::min(rd32(b), field(kEntriesPerBucket));
        for (std::uint32_t e = 0; e < count; ++e) md5_add(ctx, entry(b, e), record);
    }
    md5_finish(ctx, out, 16);
}

// Writes the table as it stands in the working copy, including what other processes have put
// there. Hit counts start again at 0 for all of them.
std::uint32_t SfdbTable::save() {
    if (!lock(F_WRLCK)) return kSfdbLockFailed;
    auto done = [this](std::uint32_t status) {
        unlock();
        return status;
    };
    if (std::uint32_t st = follow_growth(); st != kSfdbOk) return done(st);
    if (!FlushViewOfFile(view_, 0)) return done(kSfdbIoError);
    std::uint32_t record = field(kEntrySize) - 4;
    for (std::uint32_t i = 0; i < field(kBucketCount); ++i) {
        std::uint8_t* b = bucket(i);
        std::uint32_t count = 0;
        if (!bucket_count(b, &count)) return done(kSfdbIoError);
        for (std::uint32_t e = 0; e < count; ++e) wr32(entry(b, e) + record, 0);
    }
    // The flags lie in the header that the digest covers, so they must be set before it is
    // computed.
    set_field(kFlags, flags_);
    std::memset(view_ + kDigest, 0, 16);
    if (flags_ & kFlagDigest) {
        std::uint8_t d[16];
        digest(d);
        std::memcpy(view_ + kDigest, d, 16);
    }
    // Depends on the digest just stored, whose first word load() will use as its starting key.
    if (flags_ & kFlagScrambled) scramble_key_ = rd32(view_ + kDigest);

    // Written beside the database and renamed over it, so that readers never
    // see a half-written file.
    std::string temp = path_ + "." + std::to_string(getpid()) + ".tmp";
    // Clears a leftover from an earlier process with the same id, because CREATE_NEW fails if the
    // file exists.
    DeleteFile(temp.c_str());
    HANDLE f =
        CreateFile(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return done(kSfdbIoError);
    // Takes the bare header, not the page-rounded area it occupies in the view; load() reads the
    // same length.
    std::vector<std::uint8_t> out(view_, view_ + kSfdbHeaderSize);
    std::vector<std::uint8_t> block;
    for (std::uint32_t i = 0; i < field(kBucketCount); ++i) {
        std::uint8_t* b = bucket(i);
        std::uint32_t count = rd32(b);
        std::uint8_t count_bytes[4];
        wr32(count_bytes, count);
        if (flags_ & kFlagScrambled) scramble_block(count_bytes, 4, &scramble_key_, true);
        out.insert(out.end(), count_bytes, count_bytes + 4);
        for (std::uint32_t e = 0; e < count; ++e) {
            // Scrambling works on a copy because the view is shared and must stay plain.
            block.assign(entry(b, e), entry(b, e) + record);
            if (flags_ & kFlagScrambled) scramble_block(block.data(), record, &scramble_key_, true);
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    bool ok = true;
    std::size_t written = 0;
    while (ok && written < out.size()) {
        DWORD n = 0;
        ok = WriteFile(f, out.data() + written, static_cast<DWORD>(out.size() - written), &n,
                       nullptr) &&
             n > 0;
        written += n;
    }
    // The contents are flushed before the rename, so the database name does not come to stand for
    // unwritten data.
    ok = ok && FlushFileBuffers(f);
    CloseHandle(f);
    if (!ok || !MoveFile(temp.c_str(), path_.c_str())) {
        DeleteFile(temp.c_str());
        return done(kSfdbIoError);
    }
    return done(kSfdbOk);
}

// Detaches without saving; SfdbDatabase::close() calls save() first. The view is released even if
// the lock cannot be had.
void SfdbTable::close() {
    // The lock file stays: removing it while another process waits on it
    // would let the next opener lock a different file.
    if (lock(F_WRLCK)) {
        detach();
        unlock();
    } else {
        detach();
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

SfdbDatabase::SfdbDatabase() : table_(nullptr) {}

// Does not write the file. Call close() first to keep the changes.
SfdbDatabase::~SfdbDatabase() {
    if (table_) {
        table_->close();
        delete table_;
    }
}

// Tries the file first and falls back to create(), so a missing, damaged or differently laid out
// file is no error by itself, and the next save() may replace it with a new table. A database that
// is already open is saved and closed first. If opening fails, the object stays closed.
std::uint32_t SfdbDatabase::open(const std::string& path, std::uint32_t data_length,
                                 std::uint32_t tag) {
    if (data_length % 4 != 0) return kSfdbBadDataLength;
    if (table_) close();
    if (path.empty() || path.size() > kSfdbMaxPath || !sfdb_folder_is_safe(path))
        return kSfdbIoError;
    auto* t = new SfdbTable(path, max_size_, day_source_);
    std::uint32_t status = t->load();
    if (status == kSfdbOk) {
        std::uint32_t tg = 0, kl = 0, dl = 0;
        if (t->header_field(sfdb_header::kTag, &tg) != kSfdbOk ||
            t->header_field(sfdb_header::kKeyLength, &kl) != kSfdbOk ||
            t->header_field(sfdb_header::kDataLength, &dl) != kSfdbOk || tg != tag ||
            kl != kSfdbKeyLength || dl != data_length)
            status = kSfdbMismatch;
    }
    if (status != kSfdbOk) status = t->create(tag, kSfdbKeyLength, data_length);
    if (status != kSfdbOk) {
        t->close();
        delete t;
        return status;
    }
    // Set only after the length has matched, so that follow_growth() can refuse a shared header
    // that later names another one.
    t->expect_data_length(data_length);
    table_ = t;
    path_ = path;
    data_length_ = data_length;
    tag_ = tag;
    return kSfdbOk;
}

bool SfdbDatabase::is_open() const {
    return table_ != nullptr;
}

// Leaves the computed key in key, ready for a later put(). A file without a record also gives
// kSfdbOk, with record untouched, so a caller who must tell the two apart should preset record or
// call get(). Hashing failures are returned as they are.
std::uint32_t SfdbDatabase::find_file(const ContentHashFile& file, std::uint8_t* key, void* record,
                                      std::uint32_t record_length) {
    if (record_length != data_length_) return kSfdbBadRecordSize;
    if (!table_) return kSfdbNotAttached;
    std::uint32_t status = compute_content_hash(file, key, kContentKeySize);
    if (status != kHashOk) return status;
    status = table_->get(key, record);
    return status == kSfdbNotFound ? kSfdbOk : status;
}

std::uint32_t SfdbDatabase::get(const std::uint8_t* key, void* record,
                                std::uint32_t record_length) {
    if (record_length != data_length_) return kSfdbBadRecordSize;
    if (!table_) return kSfdbNotAttached;
    return table_->get(key, record);
}

std::uint32_t SfdbDatabase::put(const std::uint8_t* key, const void* record,
                                std::uint32_t record_length) {
    if (record_length != data_length_) return kSfdbBadRecordSize;
    if (!table_) return kSfdbNotAttached;
    return table_->put(key, record);
}

std::uint32_t SfdbDatabase::erase(const std::uint8_t* key) {
    if (!table_) return kSfdbNotAttached;
    return table_->remove(key);
}

std::uint32_t SfdbDatabase::save() {
    if (!table_) return kSfdbNotAttached;
    return table_->save();
}

// Returns the result of the save. The table is released either way, so a failed save cannot be
// tried again on this object.
std::uint32_t SfdbDatabase::close() {
    if (!table_) return kSfdbNotAttached;
    std::uint32_t status = table_->save();
    table_->close();
    delete table_;
    table_ = nullptr;
    return status;
}

// Works without an open database too: the temporary table opens no files and serves only to ask
// the day source or the clock.
std::uint32_t SfdbDatabase::current_day_number() {
    if (table_) return table_->today();
    SfdbTable t(path_, max_size_, day_source_);
    return t.today();
}

// The table copies the source when it is made, so an open database keeps the one it had until it
// is opened again.
void SfdbDatabase::set_day_source(std::function<std::uint32_t()> source) {
    day_source_ = std::move(source);
}

// Takes effect at the next open(), like the day source. Once growth reaches the limit, full
// buckets evict old entries instead.
void SfdbDatabase::set_max_size(std::uint32_t bytes) {
    max_size_ = bytes;
}

// 0 means closed or unreadable, since a sound table has at least one bucket.
std::uint32_t SfdbDatabase::bucket_count() {
    std::uint32_t n = 0;
    if (!table_ || table_->header_field(sfdb_header::kBucketCount, &n) != kSfdbOk) return 0;
    return n;
}

}  // namespace VCache
