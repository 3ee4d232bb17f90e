// Loading and applying binary difference files, with the preparation of the
// old file and the squeezing and packing of the result.
#include "engine/binary_difference.h"

#include <algorithm>
#include <cstring>

#include "engine/avc_base.h"
#include "engine/byte_fields.h"
#include "engine/checksums.h"
#include "engine/encoders.h"
#include "engine/lz_pack.h"
#include "engine/packed_files.h"
#include "engine/update_result.h"
#include "support/local_file.h"

namespace VRUPD {
namespace {

constexpr uint32_t kDiffHeaderSize = 48;
constexpr uint32_t kTrailerSize = 64;
// The 16 fixed bytes and the first 4-byte entry of the size list at kBundleEntries, so a buffer
// that passes a check against this size can have its first entry read.
constexpr uint32_t kBundleHeaderSize = 20;
constexpr uint32_t kTableHeaderSize = 16;
// Ends the size list of a bundle, so no listed difference can have this value as its size.
constexpr uint32_t kBundleEnd = 0xFFFFFFFFu;

// DIFF header fields.
constexpr size_t kDiffCrc = 4;
constexpr size_t kDiffSize = 8;
constexpr size_t kDiffVersion = 12;
constexpr size_t kDiffFlags = 14;
constexpr size_t kOldFingerprint = 16;
constexpr size_t kNewFingerprint = 24;
constexpr size_t kOldSize = 32;
constexpr size_t kNewSize = 36;
constexpr size_t kTableSize = 40;
constexpr size_t kTableCrc = 44;
// The trailer, present only with kFlagTrailer, sits right behind the fixed header and pushes the
// payload from 48 to 112.
constexpr size_t kTrailer = 48;

// The flags are independent bits: each selects one step of applyDifferenceAt, and they may be
// combined.
constexpr uint16_t kFlagPackAvc = 1;
constexpr uint16_t kFlagRestoreAvc = 2;
constexpr uint16_t kFlagLzmaTable = 4;
constexpr uint16_t kFlagTrailer = 8;

// BDIF header fields.
constexpr size_t kBundleCrc = 4;
constexpr size_t kBundleVersion = 8;
constexpr size_t kLoadedSize = 12;
constexpr size_t kBundleEntries = 16;

// SQZU header fields.
constexpr size_t kSqzVersion = 4;
constexpr size_t kSqzHeaderSize = 8;
constexpr size_t kSqzUnpackedSize = 12;
constexpr size_t kSqzPackedSize = 16;
constexpr size_t kSqzCrc = 20;
constexpr uint32_t kSqzMinHeader = 24;

// Starts from all ones and inverts the result, the usual CRC-32 convention; every CRC of the DIFF,
// BDIF, table and SQZU data goes through here, so a change to it rejects existing files. The
// length is cut to 32 bits, so it must fit them.
uint32_t standardCrc(const uint8_t* bytes, uint64_t length) {
    return ~crc32(bytes, static_cast<uint32_t>(length), 0xFFFFFFFFu);
}

// Reads up to `want` bytes of one block of the table, advancing through it.
struct BlockReader {
    const uint8_t* at;
    uint64_t left;

    // A request beyond the end of the block is cut to what is left, not refused. The caller must
    // compare the returned count with `want` to notice a truncated block.
    uint64_t read(uint8_t* out, uint64_t want) {
        const uint64_t n = std::min(want, left);
        if (n > 0) std::memcpy(out, at, n);
        at += n;
        left -= n;
        return n;
    }
};

// Squeezes an SQZU result back into its SQZE form in place.
bool squeezeBack(std::vector<uint8_t>& r, Log* log) {
    const uint32_t headerSize = loadLe32(r.data() + kSqzHeaderSize);
    const uint32_t unpacked = loadLe32(r.data() + kSqzUnpackedSize);
    const uint32_t packedSize = loadLe32(r.data() + kSqzPackedSize);
    // The header must reach past the CRC field at 20 to 23, which is read from the copied header
    // below. The sum is made in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 16 in 32 bits and pass.
    if (headerSize < kSqzMinHeader || static_cast<uint64_t>(headerSize) + unpacked > r.size()) {
        if (log)
            log->print(
                "Failed to apply difference, SQZU header size %d and size %d do not fit the "
                "result size %d",
                static_cast<int>(headerSize), static_cast<int>(unpacked),
                static_cast<int>(r.size()));
        return false;
    }
    // Only the header and the `unpacked` bytes behind it are carried over; bytes of `r` after them
    // are dropped.
    std::vector<uint8_t> s(r.begin(), r.begin() + headerSize);
    std::memcpy(s.data(), "SQZE", 4);
    std::vector<uint8_t> z;
    const int count = lzPack(r.data() + headerSize, unpacked, z);
    // Comparing with z.size() as well also rejects a negative count, which could otherwise equal a
    // large packedSize once converted to unsigned. After this check packedSize is the true length
    // of the packed data, so the CRC below stays inside `s`.
    if (static_cast<uint32_t>(count) != packedSize || z.size() != static_cast<size_t>(count)) {
        if (log)
            log->print(
                "Failed to apply difference, difference file corrupted, compressed size %d, size "
                "from header %d, result size %d",
                count, static_cast<int>(packedSize), static_cast<int>(z.size()));
        return false;
    }
    s.insert(s.end(), z.begin(), z.end());
    const uint32_t stored = loadLe32(s.data() + kSqzCrc);
    const uint32_t computed = standardCrc(s.data() + headerSize, packedSize);
    if (computed != stored) {
        if (log)
            log->print("Failed to apply difference, CRC %d check failed, expected %d",
                       static_cast<int>(stored), static_cast<int>(computed));
        return false;
    }
    // `r` is replaced only now, so on each failure above it still holds the SQZU form.
    r.swap(s);
    return true;
}

}  // namespace

bool differenceFileExtension(const STRING& path, STRING& extension) {
    std::vector<uint8_t> digest;
    if (!calcFileMD5(path, digest)) return false;
    char chars[4];
    uint32_t count = 0;
    // Three digest bytes are 24 bits, enough for four characters of 6 bits; only the first three
    // characters are used.
    encodeBitsLowFirst(digest.data(), 3, chars, sizeof chars, &count, false);
    std::string text(chars, 3);
    // Folding the case makes names equal that differ only in case, so different digests can share
    // an extension: "aB+" and "Ab+" both become "ab-". Replacing "/" keeps a path separator out of
    // the file name.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    extension = STRING(text);
    return true;
}

bool applyDifferenceFile(const STRING& oldPath, const STRING& differencePath,
                         const STRING& resultPath, Log* log) {
    std::vector<uint8_t> oldBytes;
    std::vector<uint8_t> difference;
    if (!isSuccess(LocalFile(oldPath, nullptr).read(oldBytes)) ||
        !isSuccess(LocalFile(differencePath, nullptr).read(difference)))
        return false;
    std::vector<uint8_t> result;
    if (!applyBinaryDifference(oldBytes, difference, result, log)) return false;
    // Both inputs are fully in memory and the result is complete before the first byte is written,
    // so a failed application leaves the result path untouched.
    const UpdateResult written = LocalFile(resultPath, nullptr).write(result);
    if (isSuccess(written)) return true;
    if (log)
        log->print(
            "Failed to apply difference on '%s', difference file '%s', unable to write to result "
            "file '%s', result '%s'",
            oldPath.c_str(), differencePath.c_str(), resultPath.c_str(),
            updateResultText(written).c_str());
    return false;
}

bool applyBinaryDifference(const std::vector<uint8_t>& oldBytes,
                           const std::vector<uint8_t>& difference, std::vector<uint8_t>& result,
                           Log* log) {
    if (oldBytes.empty() || difference.empty()) {
        if (log)
            log->print(
                "Failed to apply binary difference, invalid parameter original size %d, "
                "difference size %d",
                static_cast<int>(oldBytes.size()), static_cast<int>(difference.size()));
        return false;
    }
    std::vector<uint8_t> prepared;
    // The forms are tried in turn, and a failure here only means that the file is not of that
    // form, although it may leave a trace line. An AVC base without any packed block also fails
    // the first conversion. A failed attempt may leave partial data in `prepared`, which the plain
    // copy replaces.
    if (!unpackAvcForDifference(oldBytes, prepared, log) && !unsqueeze(oldBytes, prepared, log))
        prepared = oldBytes;
    DifferenceSet set(std::move(prepared));
    // One bad difference in a bundle ends the application, even if another one in it fits the old
    // file.
    if (!set.preloadDifference(difference, log)) return false;
    const int index = set.findCompatibleIndex();
    if (index < 0) {
        if (log) log->print("Failed to apply binary difference, compatible index is not found");
        return false;
    }
    return set.applyDifferenceAt(static_cast<uint32_t>(index), result, log);
}

DifferenceSet::DifferenceSet(std::vector<uint8_t> preparedOld)
    : preparedOld_(std::move(preparedOld)) {
    // Must read the member: the parameter has already been moved from. The fingerprint is computed
    // once, so preparedOld_ must not change afterwards.
    md5Fold8(preparedOld_, fingerprint_);
}

bool DifferenceSet::loadDifference(uint32_t index, const uint8_t* bytes, size_t size, Log* log) {
    // Comes first because the checks below read fixed header fields without looking at the size
    // again.
    if (size < kDiffHeaderSize) {
        if (log)
            log->print(
                "Failed to load difference, buffer size %d is not enought to fit difference "
                "header %d",
                static_cast<int>(size), static_cast<int>(kDiffHeaderSize));
        return false;
    }
    if (std::memcmp(bytes, "DIFF", 4) != 0) return false;
    const uint16_t version = loadLe16(bytes + kDiffVersion);
    if (version != 2) {
        if (log)
            log->print("Failed to load difference version %d, expected version %d", version, 2);
        return false;
    }
    const uint32_t differenceSize = loadLe32(bytes + kDiffSize);
    // A buffer longer than the difference is accepted. The lower bound also keeps the CRC length
    // below from wrapping under zero.
    if (differenceSize > size || differenceSize < kDiffHeaderSize) {
        if (log)
            log->print(
                "Failed to load difference, difference buffer size %d, is not expected. Expected "
                "%d",
                static_cast<int>(size), static_cast<int>(differenceSize));
        return false;
    }
    const uint32_t stored = loadLe32(bytes + kDiffCrc);
    // Covers everything behind the CRC field up to the difference size: for a size of 100, the 92
    // bytes from 8 to 99. Surplus bytes of the buffer are not covered, so later code must stop at
    // the difference size.
    const uint32_t computed = standardCrc(bytes + kDiffSize, differenceSize - kDiffSize);
    if (computed != stored) {
        if (log)
            log->print("Failed to load difference, CRC %d check failed, expected %d",
                       static_cast<int>(computed), static_cast<int>(stored));
        return false;
    }
    // Stored only after all checks, which gives the rule the other methods rely on: each entry
    // holds at least the 48 header bytes, and its difference size lies within the entry.
    differences_[index].assign(bytes, bytes + size);
    return true;
}

bool DifferenceSet::preloadDifference(const std::vector<uint8_t>& bytes, Log* log) {
    const uint64_t size = bytes.size();
    // Stricter than loadDifference: a buffer of exactly 48 bytes is refused here. It also covers
    // the reads of the shorter bundle header below.
    if (size <= kDiffHeaderSize) {
        if (log)
            log->print(
                "Failed to preload difference, buffer size %d is not enough to fit binary "
                "difference header (sizes %d, %d)",
                static_cast<int>(size), static_cast<int>(kBundleHeaderSize),
                static_cast<int>(kDiffHeaderSize));
        return false;
    }
    const uint8_t* p = bytes.data();
    if (std::memcmp(p, "DIFF", 4) == 0) return loadDifference(0, bytes, log);
    if (std::memcmp(p, "BDIF", 4) != 0) return false;
    const uint16_t version = loadLe16(p + kBundleVersion);
    if (version != 1) {
        if (log)
            log->print("Failed to preload difference version %d, expected version %d", version, 1);
        return false;
    }
    const uint32_t loaded = loadLe32(p + kLoadedSize);
    // Everything below is bounded by the loaded size, not the buffer size; bytes behind it are
    // ignored.
    if (loaded > size) {
        if (log)
            log->print(
                "Failed to preload difference, buffer size %d is not enough to fit loaded size %d",
                static_cast<int>(size), static_cast<int>(loaded));
        return false;
    }
    // The size list and its end mark must lie within the loaded size.
    if (loaded < kBundleHeaderSize) {
        if (log)
            log->print("Failed to preload difference, loaded size %d is below the bundle header %d",
                       static_cast<int>(loaded), static_cast<int>(kBundleHeaderSize));
        return false;
    }
    const uint32_t stored = loadLe32(p + kBundleCrc);
    // The check against the bundle header size must come before this subtraction: a loaded size of
    // 4 would give 4 - 8 = 4294967292 in unsigned arithmetic and run far past the buffer.
    const uint32_t computed = standardCrc(p + kBundleCrc + 4, loaded - (kBundleCrc + 4));
    if (computed != stored) {
        if (log)
            log->print("Failed to preload difference, CRC %d check failed, expected %d",
                       static_cast<int>(computed), static_cast<int>(stored));
        return false;
    }
    const uint32_t first = loadLe32(p + kBundleEntries);
    // A list that starts with the end mark is an empty bundle and counts as a failure.
    if (first == kBundleEnd) {
        if (log)
            log->print("Failed to preload difference, bind latency check failed %d, expected %d",
                       static_cast<int>(first), -1);
        return false;
    }
    std::vector<uint32_t> sizes;
    uint64_t at = kBundleEntries;
    // The sizes stand one after another from offset 16, and the differences follow the end mark in
    // the same order. With sizes 100 and 60, the entries are at 16 and 20 and the mark at 24; the
    // first difference then spans 28 to 127 and the second 128 to 187.
    for (;;) {
        if (at + 4 > loaded) {
            if (log)
                log->print(
                    "Failed to preload difference, the size list has no end within the loaded "
                    "size %d",
                    static_cast<int>(loaded));
            return false;
        }
        const uint32_t entry = loadLe32(p + at);
        at += 4;
        if (entry == kBundleEnd) break;
        sizes.push_back(entry);
    }
    for (uint32_t k = 0; k < sizes.size(); ++k) {
        // `at` is 64 bits wide, so a huge listed size cannot wrap the sum and pass.
        if (at + sizes[k] > loaded) {
            if (log)
                log->print(
                    "Failed to preload difference, difference %d of size %d lies past the loaded "
                    "size %d",
                    static_cast<int>(k), static_cast<int>(sizes[k]), static_cast<int>(loaded));
            return false;
        }
        // Each difference has its own CRC besides that of the bundle. On a failure the ones loaded
        // before it stay in the set.
        if (!loadDifference(k, p + at, sizes[k], log)) return false;
        at += sizes[k];
    }
    return true;
}

int DifferenceSet::findCompatibleIndex() const {
    // The map is ordered by index, so the first match is the lowest one.
    for (const auto& [index, d] : differences_) {
        if (d.empty()) continue;
        if (loadLe32(d.data() + kOldSize) == preparedOld_.size() &&
            std::memcmp(d.data() + kOldFingerprint, fingerprint_, 8) == 0)
            return static_cast<int>(index);
    }
    return -1;
}

// The table is unpacked and checked, run over the old file, and its output verified against the
// new size and fingerprint. Only then is the output brought to its stored form. `result` is
// extended in the last steps alone, so a failure leaves it as it was.
bool DifferenceSet::applyDifferenceAt(uint32_t index, std::vector<uint8_t>& result, Log* log) {
    const auto found = differences_.find(index);
    if (found == differences_.end()) {
        if (log)
            log->print("Failed to apply difference, index %d out of range 0 - %d",
                       static_cast<int>(index), static_cast<int>(differences_.size()));
        return false;
    }
    const std::vector<uint8_t>& d = found->second;
    const uint32_t differenceSize = loadLe32(d.data() + kDiffSize);
    const uint32_t tableSize = loadLe32(d.data() + kTableSize);
    const uint16_t flags = loadLe16(d.data() + kDiffFlags);
    const uint32_t payloadAt = kDiffHeaderSize + ((flags & kFlagTrailer) ? kTrailerSize : 0);
    // Keeps the payload size below from wrapping: with the trailer flag, a difference of 100 bytes
    // is shorter than its 112-byte header. It also ensures that the trailer copied at the end lies
    // within the difference.
    if (differenceSize < payloadAt) {
        if (log)
            log->print("Failed to apply difference, difference size %d is below its header %d",
                       static_cast<int>(differenceSize), static_cast<int>(payloadAt));
        return false;
    }
    const uint32_t payloadSize = differenceSize - payloadAt;
    std::vector<uint8_t> table;
    if (flags & kFlagLzmaTable) {
        // The table size comes from the file: bounded before it is allocated.
        bool unpacked = tableSize <= kMaxUnpackedSize;
        if (unpacked) {
            // The table gets its full size before the call, since lzmaUnpack is given no separate
            // output size.
            table.assign(tableSize, 0);
            unpacked = lzmaUnpack(d.data() + payloadAt, payloadSize, table);
        }
        if (!unpacked) {
            if (log)
                log->print(
                    "Failed to apply difference, lzma unpack error (size %d, unpack difference "
                    "size %d)",
                    static_cast<int>(payloadSize), static_cast<int>(tableSize));
            return false;
        }
    } else {
        // A stored table may be shorter than the payload, and the rest is ignored; a longer one
        // would read past the difference.
        if (tableSize > payloadSize) {
            if (log)
                log->print(
                    "Failed to apply difference, table size %d does not fit the difference "
                    "payload %d",
                    static_cast<int>(tableSize), static_cast<int>(payloadSize));
            return false;
        }
        table.assign(d.begin() + payloadAt, d.begin() + payloadAt + tableSize);
    }
    const uint32_t storedTableCrc = loadLe32(d.data() + kTableCrc);
    // Taken over the unpacked table, so it also checks the outcome of the LZMA step, which the CRC
    // of the difference cannot do.
    const uint32_t tableCrc = standardCrc(table.data(), table.size());
    if (tableCrc != storedTableCrc) {
        if (log)
            log->print("Failed to apply difference, CRC %d check error, expected %d",
                       static_cast<int>(tableCrc), static_cast<int>(storedTableCrc));
        return false;
    }
    const uint32_t newSize = loadLe32(d.data() + kNewSize);
    std::vector<uint8_t> r;
    if (!applyTable(table, newSize, r, log)) return false;
    uint8_t fingerprint[8];
    md5Fold8(r, fingerprint);
    // The new size and fingerprint describe the new file in its prepared form. This comparison
    // must therefore come before restoring, squeezing and packing, which change the bytes.
    if (r.size() != newSize || std::memcmp(fingerprint, d.data() + kNewFingerprint, 8) != 0) {
        if (log)
            log->print("Failed to apply difference, buffer size %d, code size %d",
                       static_cast<int>(r.size()), static_cast<int>(newSize));
        return false;
    }
    // Must run before packing, because restoring works on unpacked blocks and the packed data has
    // to hold the real field values.
    if ((flags & kFlagRestoreAvc) && !restoreAvcFromDifference(r, log)) return false;
    // The size test guarantees the 24 header bytes that squeezeBack reads unchecked. Anything that
    // is not an SQZU of version 1 passes on unchanged.
    if (r.size() > 24 && std::memcmp(r.data(), "SQZU", 4) == 0 &&
        loadLe32(r.data() + kSqzVersion) == 1 && !squeezeBack(r, log))
        return false;
    if (flags & kFlagPackAvc) {
        if (!packAvcBase(r, result, log)) return false;
    } else {
        result.insert(result.end(), r.begin(), r.end());
    }
    // The trailer goes in as stored, behind the packed data. This is the room that packAvcBase
    // counts in when it sets the file size field 64 above its own length.
    if (flags & kFlagTrailer)
        result.insert(result.end(), d.begin() + kTrailer, d.begin() + kTrailer + kTrailerSize);
    return true;
}

// The table is a 16-byte header and three blocks: control, diff and extra. Each control triple x,
// y, z says: add x diff bytes to old bytes, copy y extra bytes, then move the old position by z.
// With the triple 4, 2, 3 at the start, new bytes 0 to 3 come from old 0 to 3 plus diff, 4 and 5
// from extra, and the next triple starts at new 6 and old 7. A failure can leave `out` partly
// filled.
bool DifferenceSet::applyTable(const std::vector<uint8_t>& table, uint32_t expectedSize,
                               std::vector<uint8_t>& out, Log* log) const {
    if (preparedOld_.empty() || table.empty()) {
        if (log)
            log->print(
                "Failed to apply difference table, invalid argument original size %d, difference "
                "size %d",
                static_cast<int>(preparedOld_.size()), static_cast<int>(table.size()));
        return false;
    }
    if (table.size() < kTableHeaderSize) {
        if (log)
            log->print("Failed to apply difference table, read difference size %d",
                       static_cast<int>(table.size()));
        return false;
    }
    const uint8_t* t = table.data();
    // The numbers of the table are big-endian, unlike those of the DIFF and BDIF headers.
    const uint64_t controlLength = loadBe32(t);
    const uint32_t newSize = loadBe32(t + 4);
    const uint64_t diffLength = loadBe32(t + 8);
    const uint64_t extraLength = loadBe32(t + 12);
    // Three 32-bit lengths summed in 64 bits cannot wrap. Table bytes beyond the sum are ignored.
    if (kTableHeaderSize + controlLength + diffLength + extraLength > table.size()) {
        if (log)
            log->print(
                "Failed to apply difference table, buffer size %d range check error "
                "bzctrllen=%d, bzdatalen=%d, bzextralen=%d",
                static_cast<int>(table.size()), static_cast<int>(controlLength),
                static_cast<int>(diffLength), static_cast<int>(extraLength));
        return false;
    }
    // The new size comes from the file: only the difference's own result
    // size, within the engine's bound, is allocated.
    if (newSize != expectedSize || newSize > kMaxUnpackedSize) {
        if (log)
            log->print(
                "Failed to apply difference table, new size %d differs from the expected size %d "
                "or exceeds the limit %d",
                static_cast<int>(newSize), static_cast<int>(expectedSize),
                static_cast<int>(kMaxUnpackedSize));
        return false;
    }
    // The loop is bounded by newSize and does not write the 16 extra bytes; the final resize cuts
    // them off.
    out.assign(static_cast<size_t>(newSize) + kTableHeaderSize, 0);
    BlockReader control{t + kTableHeaderSize, controlLength};
    // The blocks lie back to back, and each start is derived from the reader before it. All three
    // must be set up before the first read moves `at`.
    BlockReader diff{control.at + controlLength, diffLength};
    BlockReader extra{diff.at + diffLength, extraLength};
    const uint8_t* old = preparedOld_.data();
    const uint64_t oldSize = preparedOld_.size();
    uint64_t n = 0;
    // 32 bits on purpose for the arithmetic below: the old position wraps, which lets it move
    // backwards and even stand before the start of the old file.
    uint32_t o = 0;
    // A new size of 0 gives an empty result without reading a triple. A triple whose x and y are
    // both 0 makes no progress in the output, but the loop still ends, because the control block
    // runs out and the short read fails.
    while (n < newSize) {
        uint32_t triple[3];
        for (uint32_t& v : triple) {
            uint8_t field[4];
            const uint64_t got = control.read(field, 4);
            if (got < 4) {
                if (log)
                    log->print("Failed to apply difference table, read length %d",
                               static_cast<int>(got));
                return false;
            }
            v = loadBe32(field);
        }
        const uint32_t x = triple[0];
        const uint32_t y = triple[1];
        const uint32_t z = triple[2];
        // `n` is 64 bits wide, so a large x cannot wrap the sum. This must precede the read, which
        // writes straight into `out`.
        if (n + x > newSize) {
            if (log)
                log->print(
                    "Failed to apply difference table, size check error new size %d, new position "
                    "%d, control %d",
                    static_cast<int>(newSize), static_cast<int>(n), static_cast<int>(x));
            return false;
        }
        // The diff bytes are placed in the output first and the old bytes are added on top, so no
        // second buffer is needed.
        const uint64_t added = diff.read(out.data() + n, x);
        if (added < x) {
            if (log)
                log->print("Failed to apply difference table, read length %d, control %d",
                           static_cast<int>(added), static_cast<int>(x));
            return false;
        }
        for (uint32_t i = 0; i < x; ++i) {
            const uint32_t from = o + i;
            // The sum is kept modulo 256: diff 0xFF plus old 0x05 gives 0x04, a step of -1. Where
            // the position lies outside the old file the diff byte stays as it is. With `o` at
            // 0xFFFFFFFE, i = 0 and 1 are skipped and i = 2 uses old byte 0.
            if (from < oldSize) out[n + i] = static_cast<uint8_t>(out[n + i] + old[from]);
        }
        n += x;
        o += x;
        // Checked again because `n` has moved by x since the first check.
        if (n + y > newSize) {
            if (log)
                log->print(
                    "Failed to apply difference table, new size %d check failed, new position "
                    "%d, control %d",
                    static_cast<int>(newSize), static_cast<int>(n), static_cast<int>(y));
            return false;
        }
        // Extra bytes are taken over unchanged and do not move the old position.
        const uint64_t copied = extra.read(out.data() + n, y);
        if (copied < y) {
            if (log)
                log->print(
                    "Failed to apply difference table, read length %d differ from expected %d",
                    static_cast<int>(copied), static_cast<int>(y));
            return false;
        }
        n += y;
        // Adding modulo 2^32 makes z act as a signed step: with `o` at 50, z = 0xFFFFFFE2 is -30
        // and leaves it at 20.
        o += z;
    }
    out.resize(newSize);
    return true;
}

}  // namespace VRUPD
