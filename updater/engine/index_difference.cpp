// Index difference sets: the index date, varints, record headers, single
// differences and the walk over the records of a set.
#include "engine/index_difference.h"

#include <cstring>
#include <optional>

#include "engine/byte_fields.h"
#include "engine/checksums.h"
#include "engine/update_result.h"
#include "support/local_file.h"

namespace VRUPD {
namespace {

// Only the start of an index is searched for its date.
constexpr size_t kDateWindow = 511;
// Includes the opening quote, so the date starts right where the match ends.
constexpr char kDateAttribute[] = "UpdateDate=\"";
constexpr size_t kDateLength = 13;  // "DDMMYYYY HHMM"

// Layout of a set: the magic at 0, the newest date at 4, and from 8 on the records (VRD1) or a
// varint length with an extended header that starts with the MD5 (VRD2).
constexpr size_t kMagicSize = 4;
constexpr size_t kNewestDate = 4;
constexpr size_t kRecords = 8;  // also where the extended header's length sits
constexpr size_t kMinSetSize = 12;
constexpr size_t kMd5Size = 16;
// A record starts with two 4-byte dates, then the varint length of its body, then one kind byte,
// then the body.
constexpr int64_t kMinRecordSize = 16;
constexpr size_t kRecordBodyLength = 8;

// Loading the text the same way as the set's first bytes makes the comparison independent of the
// host's byte order.
const uint32_t kMagicVrd1 = loadLe32(reinterpret_cast<const uint8_t*>("VRD1"));
const uint32_t kMagicVrd2 = loadLe32(reinterpret_cast<const uint8_t*>("VRD2"));

// A field of the date, or 0 when it holds any non-digit.
int64_t dateField(const char* text, size_t length) {
    int64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// uint64_t is not unsigned long long on every platform, and %lld needs exactly that width and
// type.
long long asLong(uint64_t value) {
    return static_cast<long long>(value);
}

// Applies the body of a record, which must end with its ending step.
bool applyBody(const std::vector<uint8_t>& old, const std::vector<uint8_t>& set, uint64_t body,
               uint32_t length, std::vector<uint8_t>& result, Log* log) {
    // applySingleXmlDifference() also succeeds when the bytes simply run out. A record's body has
    // to close with the all-zero step, so a cut one is refused here.
    bool ended = false;
    if (!applySingleXmlDifference(old, set.data() + body, length, result, log, &ended))
        return false;
    if (ended) return true;
    if (log)
        log->print(
            "Failed apply XML difference set, difference at position %lld of %d bytes has no "
            "ending step",
            asLong(body), static_cast<int>(length));
    return false;
}

// The single difference of the incremental record at `matching` (whose body
// starts at `matchingBody`): the body of the last full record, at
// `lastFull`, with the bodies of every record after it up to and including
// the matching one applied in order.
bool composeIncremental(const std::vector<uint8_t>& set, uint64_t lastFull, uint64_t matching,
                        uint64_t matchingBody, std::vector<uint8_t>& composed, Log* log) {
    XmlDifferenceHeader full;
    uint32_t headerLength = 0;
    if (!readXmlDifferenceHeader(set.data() + lastFull, static_cast<int64_t>(set.size() - lastFull),
                                 full, headerLength, log)) {
        if (log)
            log->print("Failed apply XML difference set, unable to read incremental XML header");
        return false;
    }
    const uint64_t fullBody = lastFull + headerLength;
    // The full record was only stepped over by the caller, so its body has to be checked against
    // the set before it is copied.
    if (fullBody + full.bodyLength > set.size()) {
        if (log)
            log->print(
                "Failed apply XML difference set, unable to fit incremental header, difference "
                "size %d, current position %lld, header size %d",
                static_cast<int>(set.size()), asLong(fullBody), static_cast<int>(full.bodyLength));
        return false;
    }
    // The working buffer holds a difference, not index text. With a full record F followed by I1
    // and I2, I1 rewrites the body of F, I2 rewrites that outcome, and the last one is applied to
    // the old index.
    std::vector<uint8_t> w(set.begin() + fullBody, set.begin() + fullBody + full.bodyLength);
    uint64_t position = fullBody + full.bodyLength;
    for (;;) {
        const uint64_t start = position;
        // The walk must land exactly on the matching record. Getting past it means the records do
        // not line up, and the loop would otherwise run on through the set.
        if (start >= matchingBody) {
            if (log)
                log->print(
                    "Failed apply XML incremental difference set, current position %lld exceeded "
                    "difference buffer size %lld",
                    asLong(matchingBody), asLong(start));
            return false;
        }
        XmlDifferenceHeader header;
        if (!readXmlDifferenceHeader(set.data() + start, static_cast<int64_t>(set.size() - start),
                                     header, headerLength, log)) {
            if (log)
                log->print(
                    "Failed apply XML incremental difference set, unable to read XML header");
            return false;
        }
        std::vector<uint8_t> next;
        // These bodies need no size check of their own: the caller stepped over the same records
        // to reach the matching one, so they end before it, and it checked the matching body
        // itself.
        if (!applyBody(w, set, start + headerLength, header.bodyLength, next, log)) return false;
        w.swap(next);
        position = start + headerLength + header.bodyLength;
        // The matching record is applied before the loop ends, as its changes belong to the
        // composed difference.
        if (start == matching) break;
    }
    composed.swap(w);
    return true;
}

}  // namespace

// Finds the date in the index text and turns it into one comparable number; 0 means no usable
// date, which applyXmlDifferenceSet() treats as failure.
uint32_t indexUpdateDate(const std::vector<uint8_t>& index) {
    if (index.empty()) return 0;
    size_t limit = index.size() < kDateWindow ? index.size() : kDateWindow;
    // The text ends at the first zero byte, so an attribute behind one is not found.
    if (const void* nul = std::memchr(index.data(), 0, limit))
        limit = static_cast<size_t>(static_cast<const uint8_t*>(nul) - index.data());
    const std::string text(reinterpret_cast<const char*>(index.data()), limit);
    const size_t at = text.find(kDateAttribute);
    if (at == std::string::npos) return 0;
    const size_t value = at + sizeof kDateAttribute - 1;
    // The length test comes first and counts the closing quote, so the two character tests stay
    // inside the text. Offsets in the value: day 0, month 2, year 4, space 8, hour 9, minute 11,
    // quote 13.
    if (value + kDateLength + 1 > text.size() || text[value + 8] != ' ' ||
        text[value + kDateLength] != '"')
        return 0;
    const char* v = text.data() + value;
    const int64_t day = dateField(v, 2);
    const int64_t month = dateField(v + 2, 2);
    const int64_t year = dateField(v + 4, 4);
    const int64_t hour = dateField(v + 9, 2);
    const int64_t minute = dateField(v + 11, 2);
    // Months count as 31 days and years as 12 such months, so the number orders dates but is not
    // Unix time. "15122026 2130" gives 1296000 + 29462400 + 1799884800 + 75600 + 1800 =
    // 1830720600. The dates in a set are compared with it, so the formula must not change.
    const int64_t computed =
        day * 86400 + (month - 1) * 2678400 + (year - 1970) * 32140800 + hour * 3600 + minute * 60;
    // Modulo 2^32: dates from 2037 on stay above the older ones.
    const uint32_t date = static_cast<uint32_t>(computed);
    return date == 0xFFFFFFFFu ? 0 : date;
}

// Reads 7 bits per byte, lowest group first, while the high bit is set: AC 02 is 44 + 2 * 128 =
// 300 with a count of 2. The outputs are written only on success.
bool readVarint(const uint8_t* bytes, int64_t available, uint32_t& value, int& count,
                int maxBytes) {
    if (available < 0) return false;
    uint64_t v = 0;
    for (int i = 0; i < maxBytes && i < available; ++i) {
        v |= static_cast<uint64_t>(bytes[i] & 0x7F) << (7 * i);
        if ((bytes[i] & 0x80) == 0) {
            // Five bytes carry 35 bits, so a number can exceed 32 bits; the 64-bit sum keeps the
            // excess visible instead of cutting it off.
            if (v > 0xFFFFFFFFu) return false;
            value = static_cast<uint32_t>(v);
            count = i + 1;
            return true;
        }
    }
    // Either the bytes ran out or maxBytes was reached with the high bit still set.
    return false;
}

// Reads the dates, body length and kind of a record. With the length coded as AC 02 the kind is at
// offset 10 and headerLength is 11. Whether the body fits is left to the caller.
bool readXmlDifferenceHeader(const uint8_t* bytes, int64_t available, XmlDifferenceHeader& header,
                             uint32_t& headerLength, Log* log) {
    // The minimum covers header and body together, so a last record with fewer than 16 bytes left
    // is refused even if its header is complete.
    if (available < kMinRecordSize) {
        if (log)
            log->print(
                "Failed to read difference for XML header, buffer size %lld is not enought to fit "
                "XML difference header %d bytes",
                static_cast<long long>(available), static_cast<int>(kMinRecordSize));
        return false;
    }
    const uint32_t first = loadLe32(bytes);
    const uint32_t second = loadLe32(bytes + 4);
    uint32_t length = 0;
    int count = 0;
    if (!readVarint(bytes + kRecordBodyLength, available - kRecordBodyLength, length, count,
                    kMaxBodyLengthBytes)) {
        if (log) log->print("Failed to read difference for XML header, failed to get header size");
        return false;
    }
    // The two dates may be stored in either order; sorting them here lets callers test a plain
    // range.
    header.low = first < second ? first : second;
    header.high = first < second ? second : first;
    header.bodyLength = length;
    header.kind = bytes[kRecordBodyLength + count];
    headerLength = static_cast<uint32_t>(kRecordBodyLength + count + 1);
    return true;
}

// Runs steps of three varints: copy from the old data, skip in it, insert bytes that follow the
// step. With old "ABCDEF", the step 2, 1, 3 "xyz" gives "ABxyz", the step 3, 0, 0 adds "DEF", and
// 0, 0, 0 ends. Output is appended, so `result` has to come in empty.
bool applySingleXmlDifference(const std::vector<uint8_t>& old, const uint8_t* difference,
                              uint64_t differenceLength, std::vector<uint8_t>& result, Log* log,
                              bool* ended) {
    static const char* const kNumberNames[] = {"first", "second", "third"};
    uint64_t oldPosition = 0;
    uint64_t position = 0;
    if (ended) *ended = false;
    for (;;) {
        uint32_t counts[3];
        for (int k = 0; k < 3; ++k) {
            int count = 0;
            // position never passes differenceLength, so the subtraction cannot wrap. An empty
            // difference, or one cut inside a step, fails here.
            if (!readVarint(difference + position,
                            static_cast<int64_t>(differenceLength - position), counts[k], count)) {
                if (log)
                    log->print(
                        "Failed to read single difference for XML header, failed to get header %s "
                        "number",
                        kNumberNames[k]);
                return false;
            }
            position += count;
        }
        const uint32_t copy = counts[0];
        const uint32_t skip = counts[1];
        const uint32_t insert = counts[2];
        if (copy > 0) {
            // The sum is 64-bit, so a huge copy count cannot wrap around and pass.
            if (oldPosition + copy > old.size()) {
                if (log)
                    log->print(
                        "Failed to read single difference for XML header, original buffer %d is "
                        "not enought to fit first chunk %u bytes, current offset %lld",
                        static_cast<int>(old.size()), copy, asLong(oldPosition));
                return false;
            }
            result.insert(result.end(), old.begin() + oldPosition,
                          old.begin() + oldPosition + copy);
            oldPosition += copy;
        }
        // A skip may go beyond the old data without an error of its own; a later copy then fails
        // the test above.
        oldPosition += skip;
        if (insert > 0) {
            if (position + insert > differenceLength) {
                if (log)
                    log->print(
                        "Failed to read single difference for XML header, original buffer %d is "
                        "not enought to fit third chunk %u bytes, current offset %lld",
                        static_cast<int>(old.size()), insert, asLong(oldPosition));
                return false;
            }
            result.insert(result.end(), difference + position, difference + position + insert);
            position += insert;
        }
        // Bytes after the ending step are ignored. `ended` lets a caller tell this end from the
        // one below, where the input is used up.
        if (copy == 0 && skip == 0 && insert == 0) {
            if (ended) *ended = true;
            break;
        }
        if (position >= differenceLength) break;
    }
    // A difference that produces nothing is taken as a failure, so success means a non-empty
    // result.
    if (result.empty()) {
        if (log)
            log->print("Failed to read single difference for XML header, result buffer is empty");
        return false;
    }
    return true;
}

// Picks the first record whose date range holds the old index's date and applies it, directly or
// composed with earlier ones. On false `result` may hold partial output and must not be used.
bool applyXmlDifferenceSet(const std::vector<uint8_t>& oldIndex, const std::vector<uint8_t>& set,
                           std::vector<uint8_t>& result, Log* log) {
    result.clear();
    const uint32_t oldDate = indexUpdateDate(oldIndex);
    if (oldDate == 0) {
        if (log) log->print("Failed apply XML difference set, old version is not parsed");
        return false;
    }
    const uint64_t size = set.size();
    if (size < kMagicSize) {
        if (log)
            log->print("Failed apply XML difference set, buffer is not enough %d to fit signature",
                       static_cast<int>(size));
        return false;
    }
    const uint32_t magic = loadLe32(set.data());
    if (magic != kMagicVrd1 && magic != kMagicVrd2) {
        if (log)
            log->print(
                "Failed apply XML difference set, signature does not suit %d, expected %d or %d",
                static_cast<int>(magic), static_cast<int>(kMagicVrd1),
                static_cast<int>(kMagicVrd2));
        return false;
    }
    if (size < kMinSetSize) {
        if (log)
            log->print(
                "Failed apply XML difference set, buffer size %d is not enough to get index file "
                "version",
                static_cast<int>(size));
        return false;
    }
    const uint32_t newestDate = loadLe32(set.data() + kNewestDate);
    uint64_t position = kRecords;
    std::optional<std::vector<uint8_t>> expectedMd5;
    if (magic == kMagicVrd2) {
        uint32_t extended = 0;
        int count = 0;
        if (!readVarint(set.data() + kRecords, static_cast<int64_t>(size - kRecords), extended,
                        count)) {
            if (log)
                log->print("Failed apply XML difference set, failed to get extended header size");
            return false;
        }
        // The extended length counts from behind its own varint. A length of 16 in one byte puts
        // the MD5 at 9 to 24 and the first record at 25; a longer header is skipped without being
        // read.
        const uint64_t header = kRecords + count;
        if (size - header < kMd5Size) {
            if (log)
                log->print(
                    "Failed apply XML difference set, buffer size %d is not enough to get md5 "
                    "size, "
                    "current position %lld",
                    static_cast<int>(size), asLong(header));
            return false;
        }
        expectedMd5.emplace(set.begin() + header, set.begin() + header + kMd5Size);
        // May point past the end for a large length; the first test in the loop below catches
        // that.
        position = header + extended;
    }
    // The old index is already the newest the set leads to, so no record has to be looked for.
    if (oldDate == newestDate) {
        result = oldIndex;
        return true;
    }

    std::optional<uint64_t> lastFull;
    for (;;) {
        if (position >= size) {
            if (log)
                log->print(
                    "Warining: unable to apply XML difference set, no more records. Original file "
                    "may be too much obsolete");
            return false;
        }
        XmlDifferenceHeader header;
        uint32_t headerLength = 0;
        if (!readXmlDifferenceHeader(set.data() + position, static_cast<int64_t>(size - position),
                                     header, headerLength, log)) {
            if (log) log->print("Unable to apply XML difference set, failed to read XML header");
            return false;
        }
        // An empty body ends the search, even if more bytes follow.
        if (header.bodyLength == 0) {
            if (log)
                log->print(
                    "Warining: unable to apply XML difference set, record is empty. Original file "
                    "may be too much obsolete");
            return false;
        }
        // Noted before the date test, because an incremental record builds on the full one before
        // it even when that one's own range does not match.
        if (header.kind == 0) lastFull = position;
        const uint64_t body = position + headerLength;
        // Both ends belong to the range. A record that does not match is skipped without checking
        // that its body fits; overshooting the set ends the search at the top of the loop.
        if (oldDate < header.low || oldDate > header.high) {
            position = body + header.bodyLength;
            continue;
        }
        if (body + header.bodyLength > size) {
            if (log)
                log->print(
                    "Failed apply XML difference set, record body does not fit the set, difference "
                    "size %d, current position %lld, body size %d",
                    static_cast<int>(size), asLong(body), static_cast<int>(header.bodyLength));
            return false;
        }
        // A full record's body is a difference against the old index itself. Any other kind is a
        // difference against the record before it and must be composed first.
        if (header.kind == 0) {
            if (!applyBody(oldIndex, set, body, header.bodyLength, result, log)) return false;
            break;
        }
        // Without an earlier full record there is no difference for the incremental one to
        // rewrite.
        if (!lastFull) {
            if (log) log->print("Failed apply XML difference set, non last incremental difference");
            return false;
        }
        std::vector<uint8_t> composed;
        if (!composeIncremental(set, *lastFull, position, body, composed, log)) return false;
        if (!applySingleXmlDifference(oldIndex, composed.data(), composed.size(), result, log))
            return false;
        break;
    }

    // Only VRD2 sets carry an MD5. It covers the finished index, so it also catches a difference
    // applied to an old index with the right date but other content.
    if (expectedMd5) {
        uint8_t digest[kMd5Size];
        calcMD5(result.data(), static_cast<uint32_t>(result.size()), digest);
        if (std::memcmp(digest, expectedMd5->data(), kMd5Size) != 0) {
            if (log) log->print("Failed apply XML difference, result signature check failed");
            return false;
        }
    }
    return true;
}

bool applyIndexDifferenceFile(const STRING& indexPath, const STRING& setPath,
                              const STRING& resultPath, Log* log) {
    std::vector<uint8_t> index;
    std::vector<uint8_t> set;
    // Both files are held in memory before anything is written. An unreadable or empty one returns
    // false with no message from here.
    if (!isSuccess(LocalFile(indexPath, nullptr).read(index)) || index.empty() ||
        !isSuccess(LocalFile(setPath, nullptr).read(set)) || set.empty())
        return false;
    std::vector<uint8_t> result;
    if (!applyXmlDifferenceSet(index, set, result, log)) return false;
    // Written only after the whole set was applied and checked, so a failure before this point
    // leaves resultPath as it was.
    const UpdateResult written = LocalFile(resultPath, log).write(result);
    if (isSuccess(written)) return true;
    if (log)
        log->print("Failed to apply difference file on index, failed to write to '%s', result '%s'",
                   resultPath.c_str(), updateResultText(written).c_str());
    return false;
}

}  // namespace VRUPD
