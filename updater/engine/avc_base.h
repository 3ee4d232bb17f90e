// AVC bases: a 198-byte header (magic "TZ.8" at 128, or at 64 in the short
// form with one text area), a table of 36-byte block headers and the blocks,
// whose data may be stored LZ-packed and scrambled. The difference process
// works on a normalised form: every block unpacked and one 32-bit field of
// every record delta-coded, so that small changes stay small; after the
// difference it restores the fields and packs the blocks again, giving the
// bytes the update source holds.
//
// Every offset and size of a header is checked against the buffer in 64-bit
// arithmetic; no block and no output grows above kMaxUnpackedSize. Each
// failure returns false after at most one trace line (when a log is given);
// the output may then hold a partial conversion. Stateless; safe from any
// thread as long as the log is.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/log.h"

namespace VRUPD {

// Unpacks every packed block (pack false) or packs every block (pack true)
// into `out`, which is cleared first. Unpacking needs at least one packed
// block and packing none; blocks keep their order, headers and record
// fields, and get new data offsets and checksums. A packed output's file
// size field is 64 above its length (room for the trailer of a difference).
bool convertAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& out, bool pack,
                    Log* log);

// convertAvcBase with pack false.
bool unpackAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& out, Log* log);

// Packs an unpacked base and appends the packed base to `result`; nothing is
// appended on failure.
bool packAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& result, Log* log);

// Delta coding of the coded field of every record of the record blocks of an
// unpacked base, in place: prepare turns each field into its difference
// from the one before it in the block, restore undoes it. False for a packed
// block, records outside the buffer, or no record at all.
bool prepareAvcForDifference(std::vector<uint8_t>& bytes, Log* log);
bool restoreAvcFromDifference(std::vector<uint8_t>& bytes, Log* log);

// unpackAvcBase followed by prepareAvcForDifference on its output.
bool unpackAvcForDifference(const std::vector<uint8_t>& input, std::vector<uint8_t>& out, Log* log);

}  // namespace VRUPD
