// Index difference sets: files ("VRD1", "VRD2") that turn an older index file
// into the newest one. Each record of a set covers a range of old index
// dates; a full record holds one single difference from its old indexes to
// the newest index, an incremental record a single difference applied to the
// difference of the last full record before it (and of the incremental
// records between them). A single difference is a list of steps (copy a old
// bytes, skip b old bytes, insert c literal bytes) ended by the step 0, 0, 0.
//
// Index dates are unsigned 32-bit numbers that order dates (months of 31
// days, years of 372 days), so that dates from 2037 on still compare above
// older ones. Positions are 64-bit; every count is checked against its
// buffer, and each difference of a record is bounded by that record's body.
// Failures return false after a trace line when a log is given. Pure
// functions over byte buffers, except applyIndexDifferenceFile, which reads
// and writes files; safe from any thread as long as the log is.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

// The most bytes of a varint, and of a record's body length.
constexpr int kMaxVarintBytes = 5;
constexpr int kMaxBodyLengthBytes = 4;

// The header of one record of a difference set. The dates are ordered:
// `low` <= `high`.
struct XmlDifferenceHeader {
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t bodyLength = 0;
    uint8_t kind = 0;  // 0 full, any other value incremental
};

// The date of the index's "UpdateDate" attribute ("DDMMYYYY HHMM") found in
// its first 511 bytes: day * 86400 + (month - 1) * 2678400 + (year - 1970) *
// 32140800 + hour * 3600 + minute * 60, modulo 2^32. 0 when there is no such
// attribute there or the value is 0xFFFFFFFF.
uint32_t indexUpdateDate(const std::vector<uint8_t>& index);

// Reads a varint (low 7 bits of each byte, lowest group first, top bit set
// on every byte but the last) from at most `available` bytes and at most
// `maxBytes` bytes. False for a negative `available`, when the bytes run out
// first, when more than `maxBytes` bytes would be needed, or when the value
// does not fit 32 bits; `value` and `count` are then unspecified.
bool readVarint(const uint8_t* bytes, int64_t available, uint32_t& value, int& count,
                int maxBytes = kMaxVarintBytes);

// Reads a record header (two dates, the body length as a varint of at most 4
// bytes, the kind byte) from at least 16 available bytes; `headerLength` is
// the offset of the body from the record's start.
bool readXmlDifferenceHeader(const uint8_t* bytes, int64_t available, XmlDifferenceHeader& header,
                             uint32_t& headerLength, Log* log);

// Applies the single difference of `differenceLength` bytes to `old`,
// appending the new bytes to `result`. It ends at the step 0, 0, 0 or at the
// end of the difference; when `ended` is given it tells which (true: the
// step 0, 0, 0). False, after a trace line, when a step's varint cannot be
// read, a copy runs past the old bytes, an insert past the difference, or
// nothing was produced.
bool applySingleXmlDifference(const std::vector<uint8_t>& old, const uint8_t* difference,
                              uint64_t differenceLength, std::vector<uint8_t>& result, Log* log,
                              bool* ended = nullptr);

// Applies the set to the old index: `result` becomes the newest index. A set
// whose newest date equals the old index's date gives a copy of the old
// index. "VRD2" results are checked against the set's MD5. False, after a
// trace line, when the old index has no date, the set is damaged, no record
// covers the old date ("Warining: ... no more records ..."), or a body does
// not apply; `result` is then unspecified.
bool applyXmlDifferenceSet(const std::vector<uint8_t>& oldIndex, const std::vector<uint8_t>& set,
                           std::vector<uint8_t>& result, Log* log);

// Reads the index and the set, applies the set and writes the result file,
// replacing an existing one. False without a trace when a file cannot be read
// or is empty; nothing is written unless the set applied.
bool applyIndexDifferenceFile(const STRING& indexPath, const STRING& setPath,
                              const STRING& resultPath, Log* log);

}  // namespace VRUPD
