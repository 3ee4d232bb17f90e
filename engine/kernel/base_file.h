// Reader of the "WP.8" base files of the anti-virus bases.
//
// A base file has an optional text prefix, a 70-byte header at file offset
// 64, 128 or 144, and a table of 36-byte block descriptors. Blocks hold
// signature records (type 0), code modules (type 2) or the virus names
// (type 0x100); packed blocks are scrambled and compressed. This file only
// reads the format from a byte buffer: every offset and length is checked
// against the buffer. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qivkernel {

inline constexpr char kBaseMagic[] = "WP.8";
inline constexpr size_t kBaseHeaderSize = 70;
inline constexpr size_t kBlockDescriptorSize = 36;
inline constexpr int kRecordKinds = 8;

inline constexpr uint16_t kBlockRecords = 0;
inline constexpr uint16_t kBlockModules = 2;
inline constexpr uint16_t kBlockNames = 0x100;

// Size of one record of each kind, 0 to 7.
inline constexpr uint32_t kRecordSize[kRecordKinds] = {2, 24, 25, 34, 34, 23, 23, 23};
// Position of the 32-bit name field in a record of each kind; -1 for none.
inline constexpr int kRecordNameOffset[kRecordKinds] = {-1, -1, 13, 18, 19, 19, 19, 19};

// Date of a base file: time = hour << 24 | minute << 16 | second << 8 |
// milliseconds / 10.
struct BaseDate {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint32_t time = 0;
};
bool operator<(const BaseDate& a, const BaseDate& b);

struct BaseHeader {
    size_t offset = 0;  // file offset of the header
    uint32_t table_offset = 0;
    uint32_t block_count = 0;
    BaseDate date;
};

// The header at the first of the offsets 64, 128, 144 that holds the magic,
// or nothing.
std::optional<BaseHeader> find_base_header(const uint8_t* data, size_t size);

struct BlockDescriptor {
    uint16_t type = 0;
    uint16_t kind = 0;
    uint32_t offset = 0;
    uint32_t stored_size = 0;
    uint32_t unpacked_size = 0;
    uint16_t packed = 0;
    uint32_t count = 0;
    uint32_t checksum = 0;
};

// Descriptor `index` of the table at `table_offset`; nothing when it does
// not lie completely inside the buffer.
std::optional<BlockDescriptor> read_block_descriptor(const uint8_t* data, size_t size,
                                                     uint32_t table_offset, uint32_t index);

enum class BlockError {
    kNone,
    kShortRead,     // the stored bytes do not lie inside the file
    kChecksum,      // CalcSum of the stored bytes differs from the descriptor's
    kUnpackedSize,  // a packed block does not decode to its unpacked size
};

// kShortRead when the block's stored bytes do not lie inside a file of
// `size` bytes, kUnpackedSize when a packed block claims an unpacked size no
// decoding can reach; kNone otherwise. Nothing is read.
BlockError check_block_bounds(size_t size, const BlockDescriptor& block);

// The block's contents: the stored bytes, checked against their CalcSum, and
// for a packed block descrambled and decompressed to exactly the unpacked
// size. `yield` is handed to the decompressor.
BlockError read_block(const uint8_t* data, size_t size, const BlockDescriptor& block,
                      std::vector<uint8_t>& out, const std::function<void()>& yield = nullptr);

}  // namespace qivkernel
