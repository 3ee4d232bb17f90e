// Binary difference files: a "DIFF" holds one difference that turns a
// prepared old file into a new one, a "BDIF" bundles differences for several
// old versions, told apart by the fingerprint (folded MD5) and size of the
// prepared old file. AVC bases are prepared by unpacking and delta-coding
// their records, SQZE files by unsqueezing, other files are used as they
// are; the result is brought back to its stored form (restored, squeezed,
// packed) so that it equals the new file byte for byte.
//
// Every size and offset of the files is checked against its buffer in
// 64-bit arithmetic before use, and no table or result above
// kMaxUnpackedSize is allocated. Failures return false after a trace line
// (when a log is given). One DifferenceSet serves one application on one
// thread; the free functions are safe from any thread as long as the log is.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

// The three characters that name the difference file of the file at `path`,
// from the first 18 bits of its MD5 (lower-case letters, digits, "-", "_").
// False when the file cannot be read.
bool differenceFileExtension(const STRING& path, STRING& extension);

// Reads the old and the difference file, applies the difference and writes
// the result file, replacing one that exists. False without a trace when a
// file cannot be read; nothing is written unless the application succeeded.
bool applyDifferenceFile(const STRING& oldPath, const STRING& differencePath,
                         const STRING& resultPath, Log* log);

// The whole application in memory; the new file is appended to `result`.
bool applyBinaryDifference(const std::vector<uint8_t>& oldBytes,
                           const std::vector<uint8_t>& difference, std::vector<uint8_t>& result,
                           Log* log);

// The state of one application: the prepared old file, its fingerprint and
// the loaded differences by index. Not copyable.
class DifferenceSet {
public:
    explicit DifferenceSet(std::vector<uint8_t> preparedOld);
    DifferenceSet(const DifferenceSet&) = delete;
    DifferenceSet& operator=(const DifferenceSet&) = delete;

    // Checks one DIFF (size, magic, version 2, difference size, CRC) and
    // keeps a copy of all `size` bytes under `index`, replacing an earlier
    // one.
    bool loadDifference(uint32_t index, const uint8_t* bytes, size_t size, Log* log);
    bool loadDifference(uint32_t index, const std::vector<uint8_t>& bytes, Log* log) {
        return loadDifference(index, bytes.data(), bytes.size(), log);
    }

    // Loads a DIFF as index 0, or every difference of a BDIF bundle as
    // indexes 0, 1, ... in order. Needs more than 48 bytes.
    bool preloadDifference(const std::vector<uint8_t>& bytes, Log* log);

    // The lowest index whose difference was made for the prepared old file
    // (same size and fingerprint); -1 when none was.
    int findCompatibleIndex() const;

    // Applies the difference of `index` and appends the new file, in its
    // stored form, to `result`.
    bool applyDifferenceAt(uint32_t index, std::vector<uint8_t>& result, Log* log);

    // Runs a difference table over the prepared old file into `out`
    // (replaced). The table's new size must equal `expectedSize` (the
    // difference's result size) and lie within kMaxUnpackedSize.
    bool applyTable(const std::vector<uint8_t>& table, uint32_t expectedSize,
                    std::vector<uint8_t>& out, Log* log) const;

    size_t loadedCount() const { return differences_.size(); }

private:
    std::vector<uint8_t> preparedOld_;
    uint8_t fingerprint_[8];
    std::map<uint32_t, std::vector<uint8_t>> differences_;
};

}  // namespace VRUPD
