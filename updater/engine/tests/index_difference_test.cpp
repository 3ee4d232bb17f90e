// Index difference sets written by qivgen: dates, single differences, full
// and incremental records of VRD1 and VRD2 sets, and hostile sets that must
// fail with their trace line.
#include "engine/index_difference.h"

#include <gtest/gtest.h>

#include <string>

#include "qivtest/temp_dir.h"
#include "support/local_file.h"
#include "updtest/recording.h"

namespace {

using Bytes = std::vector<uint8_t>;
using updtest::RecordingLog;

// Checks the index difference code from the bottom up: the date of an index, the variable-length
// numbers, one difference body, one record header, then whole sets in memory and finally sets read
// from and written to files. Each layer relies on the one before, so when several tests fail, the
// earliest is the best place to start. Fixtures supply the generated sets, while small inputs are
// spelled out as bytes. A recording log is passed in to check the trace lines, and it is cleared
// between calls so that a line from an earlier case cannot satisfy a later one.
std::string fixturePath(const std::string& name) {
    return std::string(INDEX_DIFF_FIXTURES) + "/" + name;
}

// A failed read is recorded as a test failure but does not stop the test, since gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with whatever
// the read left in the vector.
Bytes fixture(const std::string& name) {
    Bytes out;
    EXPECT_EQ(VRUPD::LocalFile(fixturePath(name), nullptr).read(out), 0) << name;
    return out;
}

// Takes the string's full length, so embedded zero bytes are kept and no terminating zero is
// added.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(IndexDifference, UpdateDate) {
    // The date is a count of seconds in a simplified calendar: every month has 31 days (2678400 s)
    // and every year 12 such months (32140800 s), counted from 1970. December 2026 therefore gives
    // 11 months and 56 years, and the day is added without subtracting 1. These values order dates
    // but are not Unix times.
    const uint32_t dec2026 = 15 * 86400 + 11 * 2678400 + 56 * 32140800 + 21 * 3600 + 30 * 60;
    // The 70u makes the product unsigned: 70 * 32140800 = 2249856000 does not fit a signed 32-bit
    // int.
    const uint32_t jan2040 = 1 * 86400 + 0 * 2678400 + 70u * 32140800 + 9 * 3600;
    const std::string pad(480, ' ');
    // The rows also fix how the text is searched. The first UpdateDate wins over a second one, and
    // a plain Date attribute is not taken for it. A day of "1x" counts as 0, not as 1, while the
    // rest of the date still counts. The row with a zero byte passes its length, 31, because the
    // string would otherwise end at that byte; the date behind it must not be found.
    const struct {
        std::string index;
        uint32_t date;
    } cases[] = {
        {"<UpdateFiles UpdateDate=\"15122026 2130\">", dec2026},
        // From 2037 on the date stays above every older one.
        {"<UpdateFiles UpdateDate=\"01012040 0900\">", jan2040},
        {"<a UpdateDate=\"1x122026 2130\"/>", dec2026 - 15 * 86400},
        {"<a Date=\"x\" UpdateDate=\"15122026 2130\" UpdateDate=\"01012040 0900\"/>", dec2026},
        {"<a UpdateDate=\"15122026 2130\"" + pad, dec2026},
        // The closing quote is the 512th byte.
        {"<a     " + pad + "UpdateDate=\"15122026 2130\"", 0},
        {std::string("<a \0 UpdateDate=\"15122026 2130\"", 31), 0},
        {"<a UpdateDate = \"15122026 2130\"/>", 0},
        {"<a UpdateDate=\"15122026-2130\"/>", 0},
        {"<a UpdateDate=\"15122026 213\"/>", 0},
        {"<a UpdateDate=\"15122026 2130", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VRUPD::indexUpdateDate(bytesOf(c.index)), c.date) << c.index;
    // Shows that the sample really lies above the signed 32-bit range, so a signed comparison
    // would put it before the older dates.
    EXPECT_GT(jan2040, 0x80000000u);
}

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows: AC 02 is 0x2C + (2 << 7) = 44 + 256 = 300, read from 2 bytes with the third left alone.
// A fifth byte may add only four bits, so 0F is accepted and 1F is not. Padded forms are allowed:
// 85 80 80 80 00 is 5 with a count of 5. The available size is signed, and 0 or less must fail
// even though a byte is there.
TEST(IndexDifference, Varints) {
    const struct {
        Bytes bytes;
        int64_t available;
        int maxBytes;
        bool ok;
        uint32_t value;
        int count;
    } cases[] = {
        {{0x05}, 1, 5, true, 5, 1},
        {{0xAC, 0x02, 0x77}, 3, 5, true, 300, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, 5, true, 0xFFFFFFFFu, 5},
        {{0x85, 0x80, 0x80, 0x80, 0x00}, 5, 5, true, 5, 5},
        // A sixth byte, a value past 32 bits, a fifth byte for a body length.
        {{0x85, 0x80, 0x80, 0x80, 0x80, 0x00}, 6, 5, false, 0, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, 5, 5, false, 0, 0},
        {{0x85, 0x80, 0x80, 0x80, 0x00}, 5, 4, false, 0, 0},
        {{0x85, 0x80}, 2, 5, false, 0, 0},
        {{0x05}, 0, 5, false, 0, 0},
        {{0x05}, -1, 5, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t value = 0;
        int count = 0;
        const bool ok = VRUPD::readVarint(c.bytes.data(), c.available, value, count, c.maxBytes);
        EXPECT_EQ(ok, c.ok) << c.bytes.size();
        // The value and the count are compared only after a success; nothing is required of them
        // when reading fails.
        if (ok && c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(IndexDifference, SingleDifference) {
    const Bytes old = bytesOf("0123456789");
    RecordingLog log;
    // Copy 5, skip 2, insert "abc"; the old bytes after the last copy are not
    // carried over.
    const Bytes steps{5, 2, 3, 'a', 'b', 'c', 0, 0, 0, 'z'};
    // The leading '>' shows that the output is appended to the vector, not written over it. The
    // 'z' after the step of three zeros must not reach the result.
    Bytes result{'>'};
    bool ended = false;
    ASSERT_TRUE(
        VRUPD::applySingleXmlDifference(old, steps.data(), steps.size(), result, &log, &ended))
        << log.all();
    EXPECT_EQ(result, bytesOf(">01234abc"));
    EXPECT_TRUE(ended);

    // Without the ending step the difference ends with its bytes.
    result.clear();
    // The 6 bytes end right after "abc". The flag is still true from the call before, so the later
    // check also proves that the function sets it to false.
    ASSERT_TRUE(VRUPD::applySingleXmlDifference(old, steps.data(), 6, result, &log, &ended));
    EXPECT_EQ(result, bytesOf("01234abc"));
    EXPECT_FALSE(ended);

    // A step is a copy length, a skip length and an insert length, followed by the inserted bytes.
    // The third row from the start lacks only its third number. In the row with two copies, 6
    // bytes are taken first, so the next 5 would end at 11 in a buffer of 10. The last row skips 3
    // and then ends: it is well formed, but an empty result counts as a failure.
    const struct {
        Bytes steps;
        const char* trace;
    } failures[] = {
        {{}, "failed to get header first number"},
        {{5}, "failed to get header second number"},
        {{5, 0}, "failed to get header third number"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0}, "failed to get header first number"},
        {{11, 0, 0},
         "original buffer 10 is not enought to fit first chunk 11 bytes, current offset 0"},
        {{6, 0, 0, 5, 0, 0},
         "original buffer 10 is not enought to fit first chunk 5 bytes, current offset 6"},
        {{0, 0, 4, 'a', 'b', 'c'}, "original buffer 10 is not enought to fit third chunk 4 bytes"},
        // A skip of 2^32 - 1 after a copy of 2 does not wrap back to 1.
        {{2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 1, 0, 0},
         "original buffer 10 is not enought to fit first chunk 1 bytes, current offset 4294967297"},
        {{0, 3, 0, 0, 0, 0}, "result buffer is empty"},
    };
    for (const auto& f : failures) {
        log.clear();
        // Needed because the function appends: bytes from an earlier case would otherwise stay in
        // the result.
        result.clear();
        EXPECT_FALSE(
            VRUPD::applySingleXmlDifference(old, f.steps.data(), f.steps.size(), result, &log));
        EXPECT_TRUE(log.has(f.trace)) << f.trace << "\n" << log.all();
    }
    // No log: no trace, same answer.
    result.clear();
    EXPECT_FALSE(VRUPD::applySingleXmlDifference(old, nullptr, 0, result, nullptr));
}

TEST(IndexDifference, RecordHeaders) {
    // The first word, 200, comes out as the high date and the second, 100, as the low one, both
    // little-endian. The length AC 02 is 300 and the kind is 7, so the header takes 4 + 4 + 2 + 1
    // = 11 bytes.
    const Bytes high{0xC8, 0, 0, 0, 0x64, 0, 0, 0, 0xAC, 0x02, 7, 0, 0, 0, 0, 0};
    VRUPD::XmlDifferenceHeader h;
    uint32_t length = 0;
    RecordingLog log;
    ASSERT_TRUE(VRUPD::readXmlDifferenceHeader(high.data(), 16, h, length, &log));
    EXPECT_EQ(h.low, 100u);
    EXPECT_EQ(h.high, 200u);
    EXPECT_EQ(h.bodyLength, 300u);
    EXPECT_EQ(h.kind, 7);
    EXPECT_EQ(length, 11u);

    // This header uses only 11 bytes, yet 15 are refused: 16 must be available whatever the actual
    // length.
    EXPECT_FALSE(VRUPD::readXmlDifferenceHeader(high.data(), 15, h, length, &log));
    EXPECT_TRUE(log.has("buffer size 15 is not enought to fit XML difference header 16 bytes"));
    Bytes five = high;
    // Four continuation bytes push the body length into a fifth byte, one more than a record
    // header allows, although the number itself would be 0.
    for (int i = 8; i < 12; ++i) five[i] = 0x80;
    log.clear();
    EXPECT_FALSE(VRUPD::readXmlDifferenceHeader(five.data(), 16, h, length, &log));
    EXPECT_TRUE(log.has("Failed to read difference for XML header, failed to get header size"));
}

// Each set of the generator applied to an old index: the index it must give,
// or the trace line of its failure.
TEST(IndexDifference, GeneratedSets) {
    // Where several old indexes are paired with one set, they share the expected file: wherever an
    // index enters the set, it must end at the same bytes. In the wrap row the offset 4294967300
    // is 2^32 + 4, which would pass as 4 if it were kept in 32 bits.
    const struct {
        const char* old;
        const char* set;
        const char* expected;  // null: the set must fail
        const char* trace;     // part of a trace line when it fails
    } cases[] = {
        {"late_date", "ranges.vrd1", nullptr,
         "Failed apply XML difference set, old version is not parsed"},
        {"old150", "equal.vrd1", "old150.expected", nullptr},
        {"old150", "equal.vrd2", "old150.expected", nullptr},
        // [100, 200] full, [201, 300] incremental.
        {"old250", "ranges.vrd1", "newest.expected", nullptr},
        {"old150", "ranges.vrd1", "newest.expected", nullptr},
        {"old250", "ranges.vrd2", "newest.expected", nullptr},
        {"old150", "ranges.vrd2", "newest.expected", nullptr},
        {"old50", "ranges.vrd1", nullptr,
         "Warining: unable to apply XML difference set, no more records. Original file may be "
         "too much obsolete"},
        {"old250", "swapped.vrd1", "newest.expected", nullptr},
        {"old150", "swapped.vrd1", "newest.expected", nullptr},
        // One full record, then incremental records composed in order.
        {"chain0", "chain.vrd2", "chain.expected", nullptr},
        {"chain1", "chain.vrd2", "chain.expected", nullptr},
        {"chain2", "chain.vrd2", "chain.expected", nullptr},
        {"chain3", "chain.vrd2", "chain.expected", nullptr},
        {"chain4", "chain.vrd2", "chain.expected", nullptr},
        {"chain3", "chain_full.vrd1", "chain.expected", nullptr},
        {"old150", "incremental_first.vrd1", nullptr,
         "Failed apply XML difference set, non last incremental difference"},
        {"old250", "md5.vrd2", nullptr,
         "Failed apply XML difference, result signature check failed"},
        {"old150", "md5.vrd2", nullptr,
         "Failed apply XML difference, result signature check failed"},
        // A range from 2036 to 2040 holds a date of 2039.
        {"old2039", "y2040.vrd2", "new2040.expected", nullptr},
        {"old150", "short.vrd1", nullptr, "buffer size 11 is not enough to get index file version"},
        {"old150", "magic.vrd1", nullptr,
         "signature does not suit 1480872534, expected 826561110 or 843338326"},
        {"old150", "varint6.vrd1", nullptr, "failed to get header first number"},
        {"old150", "length5.vrd1", nullptr,
         "Unable to apply XML difference set, failed to read XML header"},
        {"old150", "wrap.vrd1", nullptr,
         "not enought to fit first chunk 5 bytes, current offset 4294967300"},
        {"old150", "insert.vrd1", nullptr, "not enought to fit third chunk 4294967295 bytes"},
        {"old150", "unended.vrd1", nullptr, "has no ending step"},
        {"old150", "past_end.vrd1", nullptr, "record body does not fit the set"},
        {"old150", "skip_past.vrd1", nullptr, "no more records"},
        {"old150", "empty_record.vrd1", nullptr, "record is empty"},
        {"old150", "extended_wrap.vrd2", nullptr, "no more records"},
        {"old150", "truncated_header.vrd1", nullptr,
         "buffer size 11 is not enought to fit XML difference header 16 bytes"},
        {"old150", "empty_result.vrd1", nullptr, "result buffer is empty"},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        Bytes result;
        const bool ok = VRUPD::applyXmlDifferenceSet(fixture(c.old), fixture(c.set), result, &log);
        if (c.expected) {
            EXPECT_TRUE(ok) << c.old << " " << c.set << ": " << log.all();
            // Compared inside EXPECT_TRUE so that a mismatch prints the names of the case rather
            // than both buffers byte by byte.
            EXPECT_TRUE(result == fixture(c.expected)) << c.old << " " << c.set;
            // A success must leave no trace line at all, not even a warning.
            EXPECT_TRUE(log.lines().empty()) << log.all();
        } else {
            EXPECT_FALSE(ok) << c.old << " " << c.set;
            EXPECT_TRUE(log.has(c.trace)) << c.old << " " << c.set << ": " << c.trace << "\n"
                                          << log.all();
        }
        // Without a log the answer is the same.
        EXPECT_EQ(VRUPD::applyXmlDifferenceSet(fixture(c.old), fixture(c.set), result, nullptr),
                  ok);
    }
}

TEST(IndexDifference, SetTooShortForItsMagic) {
    RecordingLog log;
    Bytes result;
    EXPECT_FALSE(VRUPD::applyXmlDifferenceSet(fixture("old150"), bytesOf("VRD"), result, &log));
    EXPECT_TRUE(
        log.has("Failed apply XML difference set, buffer is not enough 3 to fit signature"));
    Bytes md5Short = bytesOf("VRD2abcd");
    // The size byte at position 8 says 15, and exactly 15 bytes follow, so the buffer holds 8 + 1
    // + 15 = 24. An MD5 takes 16 bytes, and from position 9 that would end at 25, one past the
    // buffer.
    md5Short.push_back(15);
    md5Short.resize(8 + 1 + 15, 'x');
    log.clear();
    EXPECT_FALSE(VRUPD::applyXmlDifferenceSet(fixture("old150"), md5Short, result, &log));
    EXPECT_TRUE(log.has("buffer size 24 is not enough to get md5 size, current position 9"))
        << log.all();
    Bytes extendedLong = bytesOf("VRD2abcd");
    // The same size field as a number of six bytes, one more than the five a 32-bit number may
    // take.
    extendedLong.insert(extendedLong.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
    log.clear();
    EXPECT_FALSE(VRUPD::applyXmlDifferenceSet(fixture("old150"), extendedLong, result, &log));
    EXPECT_TRUE(log.has("Failed apply XML difference set, failed to get extended header size"));
}

TEST(IndexDifference, Files) {
    qivtest::TempDir dir("idxdiff");
    const std::string out = dir / "result.xml";
    // The output exists beforehand, so the comparison below also shows that nothing of the old
    // content remains.
    qivtest::write_text(out, "an older result that is replaced");
    RecordingLog log;
    ASSERT_TRUE(VRUPD::applyIndexDifferenceFile(fixturePath("old250"), fixturePath("ranges.vrd2"),
                                                out, &log))
        << log.all();
    EXPECT_TRUE(bytesOf(qivtest::read_text(out)) == fixture("newest.expected"));

    // A missing or empty file fails without a trace; nothing is written.
    qivtest::write_text(dir / "empty", "");
    const struct {
        std::string index;
        std::string set;
    } unreadable[] = {
        {dir / "missing", fixturePath("ranges.vrd2")},
        {fixturePath("old250"), dir / "missing"},
        {dir / "empty", fixturePath("ranges.vrd2")},
        {fixturePath("old250"), dir / "empty"},
    };
    for (const auto& u : unreadable) {
        log.clear();
        // All four cases share one output path, so the single check after the loop catches a file
        // left by any of them.
        EXPECT_FALSE(VRUPD::applyIndexDifferenceFile(u.index, u.set, dir / "none", &log));
        EXPECT_TRUE(log.lines().empty()) << log.all();
    }
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "none"));

    // A set that does not apply writes nothing.
    EXPECT_FALSE(VRUPD::applyIndexDifferenceFile(fixturePath("old50"), fixturePath("ranges.vrd2"),
                                                 dir / "none", &log));
    EXPECT_TRUE(log.has("no more records"));
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "none"));

    // A result that cannot be written.
    log.clear();
    // The same index and set succeeded at the start of this test, so only the missing folder can
    // make this call fail; the folder is not created.
    EXPECT_FALSE(VRUPD::applyIndexDifferenceFile(fixturePath("old250"), fixturePath("ranges.vrd2"),
                                                 dir / "no/such/folder/result", &log));
    EXPECT_TRUE(log.has("Failed to apply difference file on index, failed to write to '" +
                        (dir / "no/such/folder/result") + "', result '"))
        << log.all();
}

}  // namespace
