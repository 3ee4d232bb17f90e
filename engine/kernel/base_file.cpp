/*
 * Turns the bytes of a base file, already in memory, into a header, block descriptors and block
 * contents. A caller finds the header first, reads descriptors by index from the header's table
 * offset, and hands them one at a time to read_block. That function runs the bounds check itself
 * before it touches the stored bytes. No state is kept between calls, and a failed read_block
 * leaves the output vector empty.
 */
#include "kernel/base_file.h"

#include <cstring>
#include <tuple>

#include "kernel/calc_sum.h"
#include "kernel/lz_decode.h"

namespace qivkernel {

namespace {

// Built byte by byte, so the pointer needs no alignment: bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Header fields.
constexpr size_t kHdrTableOffset = 16;
constexpr size_t kHdrBlockCount = 20;
constexpr size_t kHdrYear = 40;
constexpr size_t kHdrMonth = 42;
constexpr size_t kHdrDay = 46;
constexpr size_t kHdrHour = 48;
constexpr size_t kHdrMinute = 50;
constexpr size_t kHdrSecond = 52;
constexpr size_t kHdrMilliseconds = 54;

// Descriptor fields.
constexpr size_t kDescType = 0;
constexpr size_t kDescKind = 2;
constexpr size_t kDescOffset = 4;
constexpr size_t kDescStoredSize = 8;
constexpr size_t kDescUnpackedSize = 12;
constexpr size_t kDescPacked = 16;
constexpr size_t kDescCount = 20;
constexpr size_t kDescChecksum = 24;

constexpr size_t kHeaderPlaces[] = {64, 128, 144};

}  // namespace

bool operator<(const BaseDate& a, const BaseDate& b) {
    return std::tie(a.year, a.month, a.day, a.time) < std::tie(b.year, b.month, b.day, b.time);
}

std::optional<BaseHeader> find_base_header(const uint8_t* data, size_t size) {
    for (size_t place : kHeaderPlaces) {
        // The whole header must fit, so the place at 64 needs a buffer of at least 134 bytes.
        if (size < place + kBaseHeaderSize) continue;
        const uint8_t* h = data + place;
        if (std::memcmp(h, kBaseMagic, 4) != 0) continue;
        BaseHeader header;
        header.offset = place;
        header.table_offset = le32(h + kHdrTableOffset);
        header.block_count = le32(h + kHdrBlockCount);
        header.date.year = le16(h + kHdrYear);
        header.date.month = h[kHdrMonth];
        header.date.day = h[kHdrDay];
        // The hour sits in the top byte, so comparing two times as integers orders them correctly:
        // 13:05:09.870 becomes 0x0D050957.
        header.date.time = (static_cast<uint32_t>(h[kHdrHour]) << 24) |
                           (static_cast<uint32_t>(h[kHdrMinute]) << 16) |
                           (static_cast<uint32_t>(h[kHdrSecond]) << 8) |
                           (le16(h + kHdrMilliseconds) / 10u);
        return header;
    }
    return std::nullopt;
}

std::optional<BlockDescriptor> read_block_descriptor(const uint8_t* data, size_t size,
                                                     uint32_t table_offset, uint32_t index) {
    // Computed in 64 bits, because a 32-bit offset plus index times 36 could wrap back into the
    // buffer.
    const uint64_t at =
        static_cast<uint64_t>(table_offset) + uint64_t{index} * kBlockDescriptorSize;
    // The first test keeps the subtraction in the second from going below zero.
    if (at > size || size - at < kBlockDescriptorSize) return std::nullopt;
    const uint8_t* d = data + at;
    BlockDescriptor b;
    b.type = le16(d + kDescType);
    b.kind = le16(d + kDescKind);
    b.offset = le32(d + kDescOffset);
    b.stored_size = le32(d + kDescStoredSize);
    b.unpacked_size = le32(d + kDescUnpackedSize);
    b.packed = le16(d + kDescPacked);
    b.count = le32(d + kDescCount);
    b.checksum = le32(d + kDescChecksum);
    return b;
}

BlockError check_block_bounds(size_t size, const BlockDescriptor& block) {
    if (block.offset > size || size - block.offset < block.stored_size)
        return BlockError::kShortRead;
    // No token of the decompressor expands to more than 128 times its stored
    // size; a larger claim cannot be met and must not reserve memory.
    if (block.packed != 0 &&
        uint64_t{block.unpacked_size} > uint64_t{block.stored_size} * 128 + 64) {
        // With 10 stored bytes the largest accepted claim is 1344 bytes.
        return BlockError::kUnpackedSize;
    }
    return BlockError::kNone;
}

BlockError read_block(const uint8_t* data, size_t size, const BlockDescriptor& block,
                      std::vector<uint8_t>& out, const std::function<void()>& yield) {
    out.clear();
    if (const BlockError bounds = check_block_bounds(size, block); bounds != BlockError::kNone)
        return bounds;
    const uint8_t* stored = data + block.offset;
    // The sum covers the bytes as stored, so it is taken before descrambling.
    if (CalcSum(stored, block.stored_size) != block.checksum) return BlockError::kChecksum;
    if (block.packed == 0) {
        out.assign(stored, stored + block.stored_size);
        return BlockError::kNone;
    }
    // Descrambling works in place, so it gets a copy and the caller's file buffer stays unchanged.
    std::vector<uint8_t> scrambled(stored, stored + block.stored_size);
    descramble_block(scrambled.data(), scrambled.size());
    out.resize(block.unpacked_size);
    const int64_t n = lz_decode(scrambled.data(), scrambled.size(), out.data(), out.size(), yield);
    // The comparison is signed and exact, so a negative or short result drops the partly filled
    // output.
    if (n != static_cast<int64_t>(block.unpacked_size)) {
        out.clear();
        return BlockError::kUnpackedSize;
    }
    return BlockError::kNone;
}

}  // namespace qivkernel
