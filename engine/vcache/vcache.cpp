/*
 * Decides whether a file must be scanned, using a record stored under a key taken from its
 * content. A lookup opens the database if needed, notes the file's status, has the database
 * compute the key and fetch the record, and drops a record whose status differs. check_needed(),
 * update() and remove() then work on the key and record left by that lookup, guarded by valid_.
 * The destructor saves the database.
 */
#include "vcache/vcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace VCache {
namespace {

constexpr const char* kMailName = "tmp-mail";
constexpr std::int64_t kSecondsPerDay = 86400;

// Writing byte by byte fixes the order whatever the machine's own is, and needs no alignment; the
// 64-bit fields start at offset 12, which is not a multiple of 8.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
// The casts come before the shifts, because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t get32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) {
    return get32(p) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// Three 4-byte and four 8-byte fields make 12 + 32 = 44 bytes, which is kVcacheRecordSize.
// decode() reads the same offsets, so the two must change together.
void encode(const VcacheRecord& r, std::uint8_t* out) {
    put32(out, r.first_stored);
    put32(out + 4, r.bases);
    put32(out + 8, r.options);
    put64(out + 12, r.size);
    put64(out + 20, r.mtime_ns);
    put64(out + 28, r.ctime_ns);
    put64(out + 36, r.inode);
}

VcacheRecord decode(const std::uint8_t* in) {
    VcacheRecord r;
    r.first_stored = get32(in);
    r.bases = get32(in + 4);
    r.options = get32(in + 8);
    r.size = get64(in + 12);
    r.mtime_ns = get64(in + 20);
    r.ctime_ns = get64(in + 28);
    r.inode = get64(in + 36);
    return r;
}

// Compares only the file's status; dates and options describe the check and may differ for an
// unchanged file.
bool same_file(const VcacheRecord& a, const VcacheRecord& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns &&
           a.inode == b.inode;
}

std::uint64_t ns(const struct timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint32_t local_midnight(BasesDate d) {
    time_t now = time(nullptr);
    struct tm cur {};
    localtime_r(&now, &cur);
    struct tm tm {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    // Uses today's daylight-saving flag instead of each date's own, so dates converted under the
    // same flag lie whole days apart. 1 March and 21 March differ by 20 * 86400 = 1728000 seconds
    // even if clocks change between them, and the division in check_needed() comes out exact.
    tm.tm_isdst = cur.tm_isdst;
    return static_cast<std::uint32_t>(mktime(&tm));
}

}  // namespace

std::string vcache_error_text(std::uint32_t code, std::int32_t value) {
    char hex[16];
    snprintf(hex, sizeof hex, "%x", static_cast<std::uint32_t>(value));
    switch (code) {
        case Error::kCreateDb:
            return std::string("Can't create vcache db file err_no=") + hex;
        case Error::kGetInfo:
            return std::string("Error getting file info from vcache db file err_no=") + hex;
        case Error::kUpdate:
            return std::string("Error updating file info in vcache db file err_no=") + hex;
        case Error::kOpenFile:
            return "Error opening file";
        case Error::kNotSupported:
            return "This file type is not supported";
        default:
            return "Unknown vcache error";
    }
}

Vcache::Vcache(std::string db_path, std::uint32_t scan_options, BasesDate bases_date,
               std::int16_t day_limit)
    : scan_options_(scan_options),
      bases_time_(local_midnight(bases_date)),
      day_limit_(day_limit),
      db_path_(std::move(db_path)) {}

Vcache::~Vcache() {
    // open_ is set only after a successful open, so a cache that was never used, or whose database
    // was refused, has nothing to close.
    if (open_) db_.close();
}

void Vcache::open_database() {
    // Comes first so that no file is created in a folder that is then refused.
    if (!sfdb_folder_is_safe(db_path_))
        throw Error(Error::kCreateDb, static_cast<std::int32_t>(kSfdbIoError));
    struct stat st {};
    // lstat does not follow a link, so a link at this path is seen as something other than a
    // regular file and is refused below.
    if (lstat(db_path_.c_str(), &st) != 0) {
        int fd =
            ::open(db_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) throw Error(Error::kCreateDb, -1);
        ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
        throw Error(Error::kCreateDb, -1);
    }
    std::uint32_t status = db_.open(db_path_, kVcacheRecordSize, kVcacheTag);
    if (status != kSfdbOk) throw Error(Error::kCreateDb, static_cast<std::int32_t>(status));
    open_ = true;
}

bool Vcache::lookup(const std::string& path, bool& found, bool mail) {
    // Both are reset before anything can throw. After a failed lookup, check_needed() answers true
    // and update() throws, so an earlier file's key is not used by mistake.
    found = false;
    valid_ = false;
    if (!open_) open_database();
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw Error(Error::kOpenFile, 0);
    try {
        bool result = lookup_open_file(fd, path, found, mail);
        ::close(fd);
        return result;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool Vcache::lookup_fd(int fd, const std::string& name, bool& found, bool mail) {
    found = false;
    valid_ = false;
    if (!open_) open_database();
    return lookup_open_file(fd, name, found, mail);
}

bool Vcache::lookup_open_file(int fd, const std::string& name, bool& found, bool mail) {
    struct stat st {};
    if (fstat(fd, &st) != 0) throw Error(Error::kOpenFile, 0);
    // Devices, FIFOs and folders have no content key: they are always scanned.
    if (!S_ISREG(st.st_mode)) return false;
    // The status is taken before the content is read for the key. A write that comes later changes
    // the file's times, so they no longer match what update() stores and the next lookup discards
    // the record.
    current_ = VcacheRecord{};
    current_.size = static_cast<std::uint64_t>(st.st_size);
    current_.mtime_ns = ns(st.st_mtim);
    current_.ctime_ns = ns(st.st_ctim);
    current_.inode = static_cast<std::uint64_t>(st.st_ino);

    ContentHashFile file;
    file.fd = fd;
    file.length = st.st_size;
    // A fixed name for mail makes the key independent of the path, so the same content under two
    // names shares one key. Other names are cut to kMaxNameLength.
    file.name = mail ? kMailName : name.substr(0, kMaxNameLength);
    // Starts as zeros, so a key without a record decodes to an empty record, which has_record
    // recognises below.
    std::uint8_t raw[kVcacheRecordSize] = {};
    std::uint32_t status = db_.find_file(file, key_, raw, sizeof raw);
    // Tested before the error bit, so an unsupported type is an ordinary answer with found left
    // false, not an exception.
    if (status == kHashNotSupported) return false;
    if (status & 0x80000000u) throw Error(Error::kGetInfo, static_cast<std::int32_t>(status));
    found = true;
    // Set even without a record, because update() needs only the key.
    valid_ = true;
    record_ = decode(raw);
    bool has_record = record_.first_stored || record_.bases || record_.options;
    if (has_record && !same_file(record_, current_)) {
        // The file changed since its record was written (perhaps outside the
        // bytes its key covers): start its history afresh.
        record_ = VcacheRecord{};
        has_record = false;
    }
    return has_record;
}

bool Vcache::check_needed() const {
    if (!valid_) return true;
    // Zero bases mean that there is no record, or that it was dropped because the file changed.
    if (record_.bases == 0) return true;
    if ((record_.options & scan_options_) != scan_options_) return true;
    if (record_.bases == bases_time_) return false;
    std::int32_t span = static_cast<std::int32_t>(record_.bases - record_.first_stored);
    // The division drops part days and the limit itself is not enough: with a limit of 14, a span
    // of 14 days still asks for a scan and 15 days does not. The span measures how long the file
    // has stayed clean under successive bases, not how old the record is.
    if (span / kSecondsPerDay > day_limit_) return false;
    return true;
}

std::uint32_t Vcache::update() {
    if (!valid_) throw Error(Error::kNotSupported, 0);
    // Set only once, so later updates widen the span that check_needed() measures. A changed file
    // starts again with an empty record and a span of zero.
    if (record_.first_stored == 0) record_.first_stored = bases_time_;
    // The date only moves forward; a check with older bases leaves the newer date in place.
    if (record_.bases < bases_time_) record_.bases = bases_time_;
    // Replaces the old options instead of adding to them: after checks with 0x6 and then 0x1 the
    // record covers only 0x1.
    record_.options = scan_options_;
    // These are the values from the lookup, not the file's status now, so they belong to the
    // content the key was computed from.
    record_.size = current_.size;
    record_.mtime_ns = current_.mtime_ns;
    record_.ctime_ns = current_.ctime_ns;
    record_.inode = current_.inode;
    std::uint8_t raw[kVcacheRecordSize];
    encode(record_, raw);
    std::uint32_t status = db_.put(key_, raw, sizeof raw);
    // Only statuses with the top bit set are failures; kSfdbReplaced, 0x00010001, is returned to
    // the caller.
    if (status & 0x80000000u) throw Error(Error::kUpdate, static_cast<std::int32_t>(status));
    return status;
}

std::uint32_t Vcache::remove() {
    if (!valid_) throw Error(Error::kNotSupported, 0);
    std::uint32_t status = db_.erase(key_);
    // A key without a record also ends here, because the database's not-found status carries the
    // error bit.
    if (status & 0x80000000u) throw Error(Error::kUpdate, static_cast<std::int32_t>(status));
    return status;
}

}  // namespace VCache
