/*
 * Checks how base file headers, dates and data blocks are read from bytes in memory, with no file
 * on disk. Each buffer is built by hand in little-endian order, then passed to the finders and
 * readers as pointer and size. The block test first gets one good descriptor and then spoils one
 * property at a time in a copy of it, so each error code has a single cause.
 */
#include "kernel/base_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/calc_sum.h"

namespace qivkernel {
namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// The last byte written is at place + 55, so size must be at least place + 56. With place 144 that
// is exactly the 200 bytes of the cut case below.
std::vector<uint8_t> file_with_header_at(size_t place, size_t size = 400) {
    std::vector<uint8_t> b(size, ' ');
    std::memcpy(b.data() + place, kBaseMagic, 4);
    put32(b, place + 16, 300);  // block table
    put32(b, place + 20, 2);
    put16(b, place + 40, 2026);
    put16(b, place + 42, 12);
    put16(b, place + 46, 16);
    put16(b, place + 48, 22);
    put16(b, place + 50, 9);
    put16(b, place + 52, 30);
    put16(b, place + 54, 123);
    return b;
}

TEST(BaseFile, HeaderPlaces) {
    for (size_t place : {64, 128, 144}) {
        const auto b = file_with_header_at(place);
        const auto h = find_base_header(b.data(), b.size());
        ASSERT_TRUE(h.has_value()) << place;
        EXPECT_EQ(h->offset, place);
        EXPECT_EQ(h->table_offset, 300u);
        EXPECT_EQ(h->block_count, 2u);
        EXPECT_EQ(h->date.year, 2026);
        EXPECT_EQ(h->date.month, 12);
        EXPECT_EQ(h->date.day, 16);
        // One byte each for hour, minute and second from the top; the lowest expects 12 for the
        // 123 stored at +54.
        EXPECT_EQ(h->date.time, (22u << 24) | (9u << 16) | (30u << 8) | 12u);
    }
    const auto at32 = file_with_header_at(32);
    EXPECT_FALSE(find_base_header(at32.data(), at32.size()).has_value());
    const auto cut = file_with_header_at(144, 200);  // header would end at 214
    EXPECT_FALSE(find_base_header(cut.data(), cut.size()).has_value());
}

TEST(BaseFile, DatesCompareFieldByField) {
    // The later month and day in c must not outweigh its earlier year.
    BaseDate a{2026, 1, 2, 5}, b{2026, 1, 2, 6}, c{2025, 12, 31, 0};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(c < a);
    EXPECT_FALSE(a < a);
}

TEST(BaseFile, DescriptorsAndBlocksStayInsideTheFile) {
    std::vector<uint8_t> b(100, 0);
    put16(b, 0, kBlockRecords);
    put16(b, 2, 4);
    put32(b, 4, 72);  // stored bytes at 72..99
    put32(b, 8, 28);
    put32(b, 20, 1);
    for (int i = 72; i < 100; ++i) b[i] = static_cast<uint8_t>(i);
    // Summed only after the fill above, since the stored bytes must be final.
    put32(b, 24, CalcSum(b.data() + 72, 28));

    auto d = read_block_descriptor(b.data(), b.size(), 0, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->kind, 4);
    std::vector<uint8_t> out;
    EXPECT_EQ(read_block(b.data(), b.size(), *d, out), BlockError::kNone);
    EXPECT_EQ(out.size(), 28u);

    EXPECT_FALSE(read_block_descriptor(b.data(), b.size(), 0, 2).has_value());
    EXPECT_FALSE(read_block_descriptor(b.data(), b.size(), 0xFFFFFFF0u, 0).has_value());
    EXPECT_FALSE(read_block_descriptor(b.data(), b.size(), 0, 0x7FFFFFFF).has_value());

    BlockDescriptor bad = *d;
    // 72 + 29 is 101, one byte past the 100-byte buffer.
    bad.stored_size = 29;
    EXPECT_EQ(read_block(b.data(), b.size(), bad, out), BlockError::kShortRead);
    bad = *d;
    // In 32 bits this offset plus 28 would wrap to 27 and seem to fit.
    bad.offset = 0xFFFFFFFFu;
    EXPECT_EQ(read_block(b.data(), b.size(), bad, out), BlockError::kShortRead);
    bad = *d;
    bad.checksum ^= 1;
    EXPECT_EQ(read_block(b.data(), b.size(), bad, out), BlockError::kChecksum);
    bad = *d;
    bad.packed = 1;
    bad.unpacked_size = 0xFFFFFFF0u;  // no stream can expand that far
    EXPECT_EQ(read_block(b.data(), b.size(), bad, out), BlockError::kUnpackedSize);
    bad.unpacked_size = 10;  // the bytes are no valid stream
    EXPECT_EQ(read_block(b.data(), b.size(), bad, out), BlockError::kUnpackedSize);
}

}  // namespace
}  // namespace qivkernel
