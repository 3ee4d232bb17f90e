// The AVC base conversions: unpacking and packing block by block, and the
// delta coding of record fields.
#include "engine/avc_base.h"

#include <array>
#include <cstring>

#include "engine/byte_fields.h"
#include "engine/checksums.h"
#include "engine/lz_pack.h"
#include "engine/packed_files.h"

namespace VRUPD {
namespace {

// Equals the end of the last header field, the checksum at 194 plus its 4 bytes.
constexpr uint32_t kHeaderSize = 198;
// Distance between two entries of the block table. The fields used here end at byte 28; the
// remaining bytes are carried along unchanged.
constexpr uint32_t kBlockHeaderSize = 36;
constexpr uint32_t kPackedFileSizeExtra = 64;
// Compared as 4 bytes, without the closing zero.
constexpr char kMagic[] = "TZ.8";

// Base header fields.
constexpr size_t kShortMagic = 64;
// This and the following offsets are those of the long form. In the short form each field lies 64
// bytes earlier, for example the block count at 84 instead of 148.
constexpr size_t kMagicOffset = 128;
constexpr size_t kFileSize = 140;
constexpr size_t kTableOffset = 144;
constexpr size_t kBlockCount = 148;
constexpr size_t kTextSum = 190;
constexpr size_t kHeaderSum = 194;

// Block header fields.
constexpr size_t kBlockType = 0;
constexpr size_t kRecordKind = 2;
constexpr size_t kDataOffset = 4;
constexpr size_t kStoredSize = 8;
constexpr size_t kUnpackedSize = 12;
constexpr size_t kPackedFlag = 16;
constexpr size_t kRecordCount = 20;
constexpr size_t kBlockSum = 24;

// Layout of one record type: size is the length of a record in bytes, field the offset of the
// 32-bit value inside it that is delta coded.
struct RecordKind {
    uint16_t kind;
    const char* name;
    uint32_t size;
    uint32_t field;
};

// In each row field + 4 is at most size, so a check that the records fit the buffer covers the
// coded fields too. A new row must keep to this. For kind 2 the first two fields lie at 13 and 38
// from the start of the data.
constexpr RecordKind kRecordKinds[] = {
    {2, "RMemory", 25, 13}, {3, "RSector", 34, 18}, {4, "RFile", 34, 19},
    {5, "RCA", 23, 19},     {6, "RUnpack", 23, 19}, {7, "RExtract", 23, 19},
};

// Returns null for a kind not in the table; deltaCode leaves such blocks as they are.
const RecordKind* recordKind(uint16_t kind) {
    for (const auto& k : kRecordKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

using BlockHeader = std::array<uint8_t, kBlockHeaderSize>;

// XORs each byte with the low 8 bits of its position, so a second call undoes the first. Positions
// count from the start of the block: byte 0 never changes, and byte 257 is XORed with 1.
void scramble(std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= static_cast<uint8_t>(i);
}

// Stores the two header checksums: the text area's, then the one that
// covers it.
void sealHeader(uint8_t* header) {
    // The order matters: the first sum is stored at 190 to 193, inside the range 128 to 193 that
    // the second one covers. Any header field must be final before this call.
    storeLe32(header + kTextSum, avcChecksum(header + 64, 64));
    storeLe32(header + kHeaderSum, avcChecksum(header + 128, 66));
}

// Codes the fields in place, in either direction. Block checksums are not renewed, since restoring
// brings back the bytes they were made from. A failure in a later block leaves earlier blocks
// already coded, so the buffer should be dropped when this returns false.
bool deltaCode(std::vector<uint8_t>& bytes, bool restore, Log* log) {
    const char* what = restore ? "restore" : "prepare";
    const uint64_t total = bytes.size();
    if (total < kHeaderSize) {
        if (log)
            log->print(
                "Failed to %s base for difference, base buffer size %d is not enough to fit base "
                "header %d",
                what, static_cast<int>(total), static_cast<int>(kHeaderSize));
        return false;
    }
    uint8_t* base = bytes.data();
    // Looks only where the long form has its magic, so a short base must go through convertAvcBase
    // first, which always writes the long form. This refusal leaves no trace line.
    if (std::memcmp(base + kMagicOffset, kMagic, 4) != 0) return false;
    const uint32_t blocks = loadLe32(base + kBlockCount);
    const uint64_t table = loadLe32(base + kTableOffset);
    bool recordsExist = false;
    for (uint32_t k = 0; k < blocks; ++k) {
        // Computed in 64 bits: table offset and block number come from the file, and in 32 bits
        // the sum could wrap around and pass the check below.
        const uint64_t at = table + static_cast<uint64_t>(kBlockHeaderSize) * k;
        if (at + kBlockHeaderSize > total) {
            if (log)
                log->print(
                    "Failed to %s base for difference, base buffer size %d is not enough to fit "
                    "%d-block header %d",
                    what, static_cast<int>(total), static_cast<int>(k),
                    static_cast<int>(kBlockHeaderSize));
            return false;
        }
        const uint8_t* block = base + at;
        // The records of a packed block cannot be reached, so one packed block makes the whole
        // base unfit.
        if (loadLe16(block + kPackedFlag) != 0) {
            if (log)
                log->print("Failed to %s base for difference, can not prepare compressed data",
                           what);
            return false;
        }
        if (loadLe16(block + kBlockType) != 0) continue;
        const uint32_t count = loadLe32(block + kRecordCount);
        // Set before the kind is looked up, so a base whose records are all of unknown kinds still
        // succeeds, with nothing changed.
        if (count > 0) recordsExist = true;
        const RecordKind* kind = recordKind(loadLe16(block + kRecordKind));
        if (kind == nullptr) continue;
        const uint64_t data = loadLe32(block + kDataOffset);
        if (data + static_cast<uint64_t>(count) * kind->size > total) {
            if (log)
                log->print(
                    "Failed to %s base for difference, base buffer size %d is not enough to fit "
                    "%d-block %d %s record(s) of %d bytes",
                    what, static_cast<int>(total), static_cast<int>(k), static_cast<int>(count),
                    kind->name, static_cast<int>(kind->size));
            return false;
        }
        // Starts again at 0 for each block, so the first record keeps its value and blocks can be
        // coded independently.
        uint32_t running = 0;
        for (uint32_t r = 0; r < count; ++r) {
            uint8_t* field = base + data + static_cast<uint64_t>(r) * kind->size + kind->field;
            const uint32_t value = loadLe32(field);
            // Values 100, 150, 130 are prepared as 100, 50 and 4294967276, which is -20 modulo
            // 2^32. Restoring adds them up to 100, 150, 130 again, as unsigned arithmetic wraps
            // the same way both times.
            const uint32_t coded = restore ? value + running : value - running;
            storeLe32(field, coded);
            // In both directions this is the plain value of the current record: the one read when
            // preparing, the one just computed when restoring.
            running = restore ? coded : value;
        }
    }
    // A base without records is reported as a failure although nothing is wrong with its layout,
    // so the caller learns that there was nothing to code.
    if (!recordsExist) {
        if (log) log->print("Failed to %s base for difference, no record found", what);
        return false;
    }
    return true;
}

}  // namespace

// Checks all block headers first, then converts block by block into out and writes the header and
// table last. The input must be a different vector from out, which is cleared at the start. After
// a false return out may hold a partial result.
bool convertAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& out, bool pack,
                    Log* log) {
    const char* what = pack ? "compress" : "uncompress";
    const uint64_t total = input.size();
    out.clear();
    if (total < kHeaderSize) {
        if (log)
            log->print(
                "Failed to %s AVC base, buffer size %d is not enough to fit OVU Base header %d",
                what, static_cast<int>(total), static_cast<int>(kHeaderSize));
        return false;
    }
    // A working copy, because the input is const and several fields are rewritten before the
    // header goes out.
    std::array<uint8_t, kHeaderSize> header;
    std::memcpy(header.data(), input.data(), kHeaderSize);
    // The short form: one text area, every field 64 bytes earlier. A base in
    // the long form comes first: its second text area may begin with the
    // magic too (as it does once a short base whose text begins so is
    // unpacked), and must not be read as short.
    if (std::memcmp(input.data() + kMagicOffset, kMagic, 4) != 0 &&
        std::memcmp(input.data() + kShortMagic, kMagic, 4) == 0) {
        // The text area is written twice, and input bytes 0 to 133 land at 64 to 197, which moves
        // each field to its long form place. Offsets stored in the header still refer to the input
        // as given.
        std::memcpy(header.data(), input.data(), 64);
        std::memcpy(header.data() + 64, input.data(), kHeaderSize - 64);
    }
    if (std::memcmp(header.data() + kMagicOffset, kMagic, 4) != 0) return false;

    const uint32_t blocks = loadLe32(header.data() + kBlockCount);
    const uint64_t table = loadLe32(header.data() + kTableOffset);
    std::vector<BlockHeader> blockHeaders;
    bool anyPacked = false;
    for (uint32_t k = 0; k < blocks; ++k) {
        const uint64_t at = table + static_cast<uint64_t>(kBlockHeaderSize) * k;
        if (at + kBlockHeaderSize > total) {
            if (log)
                log->print(
                    "Failed to %s AVC base, buffer size %d is not enough to fit OVU header block "
                    "number %d (size %d)",
                    what, static_cast<int>(total), static_cast<int>(k),
                    static_cast<int>(kBlockHeaderSize));
            return false;
        }
        // The list grows only after an entry has been found inside the input, so an absurd block
        // count fails at the end of the buffer instead of causing a huge allocation.
        BlockHeader& b = blockHeaders.emplace_back();
        std::memcpy(b.data(), input.data() + at, kBlockHeaderSize);
        if (loadLe16(b.data() + kPackedFlag) != 0) anyPacked = true;
    }
    // Packing demands that no block is packed yet, unpacking that at least one is. A base that is
    // already in the wanted form is therefore refused, while a mixed one can be unpacked.
    if (pack == anyPacked) {
        if (log) log->print("Failed to %s AVC base, compressed flag check failed", what);
        return false;
    }

    out.insert(out.end(), header.begin(), header.end());
    // Reserves the block table right behind the header, so with 3 blocks the data starts at 198 +
    // 3 * 36 = 306. The real contents follow at the end, when offsets, sizes and sums are known.
    out.resize(out.size() + static_cast<size_t>(kBlockHeaderSize) * blocks, 0);
    for (BlockHeader& b : blockHeaders) {
        uint8_t* h = b.data();
        const uint32_t offset = loadLe32(h + kDataOffset);
        const uint32_t stored = loadLe32(h + kStoredSize);
        const uint32_t unpacked = loadLe32(h + kUnpackedSize);
        // A block without data is valid and adds nothing to the output; its header is kept as it
        // was read.
        if (stored == 0 && unpacked == 0) continue;
        if (stored == 0 || unpacked == 0) {
            if (log)
                log->print(
                    "Failed to %s AVC base, empty check failed. Compressed size %d, uncompressed "
                    "size %d",
                    what, static_cast<int>(stored), static_cast<int>(unpacked));
            return false;
        }
        if (static_cast<uint64_t>(offset) + stored > total) {
            if (log)
                log->print(
                    "Failed to %s AVC base, failed to read block, because buffer is not enough. "
                    "Total size %d, block offset %d, compressed size %d",
                    what, static_cast<int>(total), static_cast<int>(offset),
                    static_cast<int>(stored));
            return false;
        }
        // Blocks may share their stored data, so the whole output is bounded,
        // not only each block.
        if (unpacked > kMaxUnpackedSize || out.size() + unpacked > kMaxUnpackedSize) {
            if (log)
                log->print(
                    "Failed to %s AVC base, block size %d does not fit the limit %d (output "
                    "size %d)",
                    what, static_cast<int>(unpacked), static_cast<int>(kMaxUnpackedSize),
                    static_cast<int>(out.size()));
            return false;
        }
        // A copy, as scramble works in place and the input may not change. Blocks that share
        // stored data each get their own copy in the output.
        std::vector<uint8_t> data(input.begin() + offset, input.begin() + offset + stored);
        // The sum covers the bytes as stored, scrambled and packed, so damage is found before the
        // data reaches lzUnpack.
        const uint32_t sum = avcChecksum(data.data(), stored);
        if (sum != loadLe32(h + kBlockSum)) {
            if (log)
                log->print(
                    "Failed to %s AVC base, CRC check failed. Block header CRC %d, "
                    "compressed CRC %d",
                    what, static_cast<int>(loadLe32(h + kBlockSum)), static_cast<int>(sum));
            return false;
        }
        // When unpacking a mixed base, plain blocks take neither branch: their data is copied as
        // it is and only offset and checksum are renewed.
        if (!pack && loadLe16(h + kPackedFlag) != 0) {
            scramble(data);
            // The buffer and the limit leave 16 bytes beyond the expected size, so a matching
            // count is not merely the effect of the limit cutting the output off.
            std::vector<uint8_t> plain(static_cast<size_t>(unpacked) + 16, 0);
            const int count = lzUnpack(data, plain.data(), unpacked + 16);
            if (static_cast<uint32_t>(count) != unpacked) {
                if (log)
                    log->print(
                        "Failed to %s AVC base, failed to decompress block. Bytes read "
                        "%d, expected %d",
                        what, count, static_cast<int>(unpacked));
                return false;
            }
            plain.resize(unpacked);
            data.swap(plain);
            storeLe16(h + kPackedFlag, 0);
            // Stored and unpacked size are equal from here on, which is what the packing direction
            // demands of its input.
            storeLe32(h + kStoredSize, unpacked);
        } else if (pack) {
            // In a plain block both sizes describe the same bytes, so a difference means a damaged
            // header.
            if (stored != unpacked) {
                if (log)
                    log->print(
                        "Failed to %s AVC base, unpacked block sizes differ. Stored size "
                        "%d, unpacked size %d",
                        what, static_cast<int>(stored), static_cast<int>(unpacked));
                return false;
            }
            storeLe16(h + kPackedFlag, 1);
            std::vector<uint8_t> packed;
            const int count = lzPack(data.data(), unpacked, packed);
            // Only the stored size changes. The unpacked size stays as it was, because unpacking
            // later checks its result against it.
            storeLe32(h + kStoredSize, static_cast<uint32_t>(count));
            if (packed.size() != static_cast<size_t>(count)) {
                if (log)
                    log->print(
                        "Failed to %s AVC base, failed to decompress block. Block size "
                        "%d, expected %d",
                        what, static_cast<int>(packed.size()), count);
                return false;
            }
            // Unpacking runs these two steps backwards, first scramble and then lzUnpack, so they
            // must stay in this order.
            scramble(packed);
            data.swap(packed);
        }
        // Taken before the data is appended, so the current length of out is the block's new
        // offset. The checksum is made from the final bytes, after packing and scrambling, just as
        // the check above reads them.
        storeLe32(h + kDataOffset, static_cast<uint32_t>(out.size()));
        storeLe32(h + kBlockSum, avcChecksum(data.data(), static_cast<uint32_t>(data.size())));
        out.insert(out.end(), data.begin(), data.end());
    }

    // In a packed base the field holds 64 more than the real length: 1000 bytes are recorded as
    // 1064. An unpacked base records its exact length.
    storeLe32(header.data() + kFileSize,
              static_cast<uint32_t>(out.size()) + (pack ? kPackedFileSizeExtra : 0));
    storeLe32(header.data() + kTableOffset, kHeaderSize);
    // Must follow the size and table offset above, since both lie in the range that the second
    // checksum covers.
    sealHeader(header.data());
    std::memcpy(out.data(), header.data(), kHeaderSize);
    for (size_t k = 0; k < blockHeaders.size(); ++k)
        std::memcpy(out.data() + kHeaderSize + kBlockHeaderSize * k, blockHeaders[k].data(),
                    kBlockHeaderSize);
    return true;
}

bool unpackAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& out, Log* log) {
    return convertAvcBase(input, out, false, log);
}

// Appends to result, unlike convertAvcBase, which clears its output. Packing into a separate
// buffer first leaves result untouched on failure.
bool packAvcBase(const std::vector<uint8_t>& input, std::vector<uint8_t>& result, Log* log) {
    std::vector<uint8_t> packed;
    if (!convertAvcBase(input, packed, true, log)) return false;
    result.insert(result.end(), packed.begin(), packed.end());
    return true;
}

// Expects an unpacked base in the long form. restoreAvcFromDifference reverses it exactly.
bool prepareAvcForDifference(std::vector<uint8_t>& bytes, Log* log) {
    return deltaCode(bytes, false, log);
}

bool restoreAvcFromDifference(std::vector<uint8_t>& bytes, Log* log) {
    return deltaCode(bytes, true, log);
}

// Unpacking must come first, as the delta coding refuses packed blocks. A base with no packed
// block already fails in the first step and is then not prepared.
bool unpackAvcForDifference(const std::vector<uint8_t>& input, std::vector<uint8_t>& out,
                            Log* log) {
    return unpackAvcBase(input, out, log) && prepareAvcForDifference(out, log);
}

}  // namespace VRUPD
