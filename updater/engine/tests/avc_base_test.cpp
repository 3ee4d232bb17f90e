// AVC bases written by qivgen: unpacking and packing give the generator's
// other form byte for byte, the delta coding gives its prepared form, and
// damaged or hostile headers fail with their trace line.
#include "engine/avc_base.h"

#include <cstring>

#include <gtest/gtest.h>

#include "engine/byte_fields.h"
#include "format_fixtures.h"
#include "updtest/recording.h"

namespace {

using updformats::Bytes;
using updformats::fixture;
using updtest::RecordingLog;

// Unpack and Pack write to a separate output, while Prepare and Restore change their buffer in
// place.
enum class Op { Unpack, Pack, Prepare, Restore };

// One row of the table. The expected field also carries the verdict: null means the operation must
// return false.
struct Case {
    const char* file;
    Op op;
    const char* expected;  // fixture the output must equal, or null
    const char* trace;     // part of the one trace line; null: none
};

// Gives the four operations one shape, so that a single loop can check them all.
bool run(Op op, const Bytes& in, Bytes& out, RecordingLog* log) {
    switch (op) {
        case Op::Unpack:
            return VRUPD::unpackAvcBase(in, out, log);
        case Op::Pack:
            return VRUPD::packAvcBase(in, out, log);
        case Op::Prepare:
            // The delta coding works in place, so the input is copied first and the fixture stays
            // untouched.
            out = in;
            return VRUPD::prepareAvcForDifference(out, log);
        case Op::Restore:
            out = in;
            return VRUPD::restoreAvcFromDifference(out, log);
    }
    // Reached only by a value outside the enumeration.
    return false;
}

TEST(AvcBase, GeneratedBases) {
    // Several inputs appear under more than one operation, because a packed base must be refused
    // by Pack and a plain one by Unpack. A size of -16 in a trace is 4294967280 printed as a
    // signed number. In avc_records_wrap.avc, 126322568 records of 34 bytes make 4294967312, which
    // is 16 in 32 bits, so a wrapped product would seem to fit. The 197-byte file is one byte
    // short of the 198-byte header.
    const Case cases[] = {
        {"avc_packed.avc", Op::Unpack, "avc_packed.expected", nullptr},
        {"avc_plain.avc", Op::Pack, "avc_packed.avc", nullptr},
        {"avc_short.avc", Op::Unpack, "avc_short.expected", nullptr},
        {"avc_mixed.avc", Op::Unpack, "avc_mixed.expected", nullptr},
        {"avc_packed.expected", Op::Prepare, "avc_packed.prepared", nullptr},
        {"avc_packed.prepared", Op::Restore, "avc_packed.expected", nullptr},
        {"avc_plain.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, compressed flag check failed"},
        {"avc_noblocks.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, compressed flag check failed"},
        {"avc_packed.avc", Op::Pack, nullptr,
         "Failed to compress AVC base, compressed flag check failed"},
        {"avc_mixed.avc", Op::Pack, nullptr,
         "Failed to compress AVC base, compressed flag check failed"},
        {"avc_197.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, buffer size 197 is not enough to fit OVU Base header "
         "198"},
        {"avc_nomagic.avc", Op::Unpack, nullptr, nullptr},
        {"avc_table_wrap.avc", Op::Unpack, nullptr,
         "is not enough to fit OVU header block number 0 (size 36)"},
        {"avc_blocks_4g.avc", Op::Unpack, nullptr, "is not enough to fit OVU header block number"},
        {"avc_data_wrap.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, failed to read block, because buffer is not enough. "
         "Total size "},
        {"avc_stored_4g.avc", Op::Unpack, nullptr, ", compressed size -16"},
        {"avc_unpacked_4g.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, block size -16 does not fit the limit 536870912"},
        {"avc_unpacked_more.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, failed to decompress block. Bytes read 102, expected "
         "103"},
        {"avc_empty_check.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, empty check failed. Compressed size "},
        {"avc_blocksum.avc", Op::Unpack, nullptr,
         "Failed to uncompress AVC base, CRC check failed. Block header CRC 85, compressed CRC "},
        {"avc_unequal.avc", Op::Pack, nullptr,
         "Failed to compress AVC base, unpacked block sizes differ. Stored size 102, unpacked "
         "size 101"},
        {"avc_norecords.avc", Op::Prepare, nullptr,
         "Failed to prepare base for difference, no record found"},
        {"avc_norecords.avc", Op::Restore, nullptr,
         "Failed to restore base for difference, no record found"},
        {"avc_noblocks.avc", Op::Prepare, nullptr,
         "Failed to prepare base for difference, no record found"},
        {"avc_packed.avc", Op::Prepare, nullptr,
         "Failed to prepare base for difference, can not prepare compressed data"},
        {"avc_197.avc", Op::Restore, nullptr,
         "Failed to restore base for difference, base buffer size 197 is not enough to fit base "
         "header 198"},
        {"avc_short.avc", Op::Prepare, nullptr, nullptr},
        {"avc_records_wrap.avc", Op::Prepare, nullptr,
         "is not enough to fit 0-block 126322568 RFile record(s) of 34 bytes"},
        {"avc_records_past.avc", Op::Restore, nullptr,
         "Failed to restore base for difference, base buffer size "},
    };
    for (const Case& c : cases) {
        const Bytes in = fixture(c.file);
        // An empty input would let the rows that expect failure pass for the wrong reason.
        ASSERT_FALSE(in.empty()) << c.file;
        RecordingLog log;
        Bytes out;
        EXPECT_EQ(run(c.op, in, out, &log), c.expected != nullptr) << c.file;
        if (c.expected) {
            EXPECT_TRUE(out == fixture(c.expected)) << c.file;
        }
        // A null trace demands silence, also from failures: avc_nomagic.avc and the Prepare of
        // avc_short.avc return false without a line.
        if (c.trace == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.file << ": " << log.all();
        } else {
            // Stops the test here if the count is wrong, since the next check reads the first
            // line. The text is searched as a part, so a row can leave out numbers that depend on
            // the fixture.
            ASSERT_EQ(log.lines().size(), 1u) << c.file << ": " << log.all();
            EXPECT_NE(log.lines()[0].find(c.trace), std::string::npos)
                << c.file << ": " << log.all();
        }
    }
}

// Looks at header fields that the byte comparison above covers only as a whole, then packs the
// result back into the original.
TEST(AvcBase, UnpackedBlocksAndPackedFileSize) {
    const Bytes packed = fixture("avc_packed.avc");
    Bytes plain;
    ASSERT_TRUE(VRUPD::unpackAvcBase(packed, plain, nullptr));
    const uint32_t blocks = VRUPD::loadLe32(&plain[148]);
    // Must hold before the loop, which uses the count to index into the buffer.
    ASSERT_EQ(blocks, 6u);
    // In the unpacked form this field equals the length exactly, unlike the packed form checked at
    // the end.
    EXPECT_EQ(VRUPD::loadLe32(&plain[140]), plain.size());
    for (uint32_t k = 0; k < blocks; ++k) {
        // Block headers are 36 bytes each and follow the 198-byte base header, so block 2 begins
        // at 198 + 72 = 270.
        const uint8_t* b = &plain[198 + 36 * k];
        EXPECT_EQ(VRUPD::loadLe16(b + 16), 0) << k;
        EXPECT_EQ(VRUPD::loadLe32(b + 8), VRUPD::loadLe32(b + 12)) << k;
    }
    // The empty block keeps its old data offset.
    EXPECT_EQ(VRUPD::loadLe32(&plain[198 + 36 * 2 + 4]), 0x1234u);

    // Packing appends, and the file size field is 64 above the length.
    Bytes again{9, 9};
    ASSERT_TRUE(VRUPD::packAvcBase(plain, again, nullptr));
    // The comparison starts at 2 to step over the bytes that were in the output before the call.
    EXPECT_TRUE(Bytes(again.begin() + 2, again.end()) == packed);
    EXPECT_EQ(VRUPD::loadLe32(&packed[140]), packed.size() + 64);
}

TEST(AvcBase, ShortFormHasEqualTextAreas) {
    Bytes plain;
    ASSERT_TRUE(VRUPD::unpackAvcBase(fixture("avc_short.avc"), plain, nullptr));
    // The unpacked header holds the 64 bytes of text twice, at 0 and at 64, with the magic after
    // them at 128.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 64, plain.begin() + 64));
    EXPECT_EQ(std::string(plain.begin() + 128, plain.begin() + 132), "TZ.8");
}

// A short base whose text begins with the magic: unpacked, its long header
// holds the magic at both places; packing it again must read it as long.
TEST(AvcBase, ShortBaseWhoseTextBeginsWithTheMagicPacksAgain) {
    Bytes in = fixture("avc_short.avc");
    // Overwrites the first four bytes of the text, so offset 0 now looks like the place of the
    // magic.
    std::memcpy(in.data(), "TZ.8", 4);
    Bytes plain, packed, again;
    ASSERT_TRUE(VRUPD::unpackAvcBase(in, plain, nullptr));
    ASSERT_TRUE(VRUPD::packAvcBase(plain, packed, nullptr));
    ASSERT_TRUE(VRUPD::unpackAvcBase(packed, again, nullptr));
    // The unpacked forms are compared, not the packed ones, because the input began with a short
    // header and the repacked base has a long one.
    EXPECT_TRUE(again == plain);
}

// Checks single record fields by hand-computed values before and after coding, then the whole
// buffer.
TEST(AvcBase, DeltaCodingOfRecordFields) {
    Bytes base = fixture("avc_packed.expected");
    // Reads the buffer as it stands at the time of the call, so the same lambda serves before and
    // after coding. The block kind selects the record size and the offset of the field in it:
    // record 2 of a kind 4 block lies 2 * 34 + 19 = 87 bytes into the block's data.
    const auto field = [&](uint32_t block, uint32_t record) {
        const uint8_t* b = &base[198 + 36 * block];
        const uint16_t kind = VRUPD::loadLe16(b + 2);
        const uint32_t size = kind == 2 ? 25 : kind == 4 ? 34 : 23;
        const uint32_t at = kind == 2 ? 13 : 19;
        return VRUPD::loadLe32(&base[VRUPD::loadLe32(b + 4) + record * size + at]);
    };
    // Saved now, because preparing the base overwrites the fields in place.
    const uint32_t firstMemory = field(3, 0);
    ASSERT_TRUE(VRUPD::prepareAvcForDifference(base, nullptr));
    // The fields were 10, 15 and 15. Each is replaced by its difference from the one before,
    // starting from 0, which gives 10, 5 and 0.
    EXPECT_EQ(field(0, 0), 10u);
    EXPECT_EQ(field(0, 1), 5u);
    EXPECT_EQ(field(0, 2), 0u);
    // The running value starts again in every block.
    EXPECT_EQ(field(3, 0), firstMemory);
    // The originals are 7, 7, 9 and 1. The last difference, -8, is stored as 4294967288, and
    // adding it back in 32 bits gives 1 again.
    EXPECT_EQ(field(5, 0), 7u);
    EXPECT_EQ(field(5, 1), 0u);
    EXPECT_EQ(field(5, 2), 2u);
    EXPECT_EQ(field(5, 3), static_cast<uint32_t>(1 - 9));
    ASSERT_TRUE(VRUPD::restoreAvcFromDifference(base, nullptr));
    EXPECT_EQ(field(0, 1), 15u);
    EXPECT_EQ(field(0, 2), 15u);
    EXPECT_TRUE(base == fixture("avc_packed.expected"));

    Bytes prepared;
    // The single call must give the same bytes as unpacking and preparing in two steps.
    EXPECT_TRUE(VRUPD::unpackAvcForDifference(fixture("avc_packed.avc"), prepared, nullptr));
    EXPECT_TRUE(prepared == fixture("avc_packed.prepared"));
}

TEST(AvcBase, HostileTableOffsetForDeltaCoding) {
    Bytes base = fixture("avc_packed.expected");
    // Adding the 36 bytes of a block header to this offset gives 20 in 32 bits, which would seem
    // to lie inside the buffer. The rest of the base is valid, so the failure can come only from
    // this field.
    VRUPD::storeLe32(&base[144], 0xFFFFFFF0u);
    RecordingLog log;
    EXPECT_FALSE(VRUPD::prepareAvcForDifference(base, &log));
    EXPECT_TRUE(log.has("is not enough to fit 0-block header 36")) << log.all();
}

}  // namespace
