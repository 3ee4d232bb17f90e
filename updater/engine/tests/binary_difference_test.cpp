// Difference files written by qivgen: a difference turns version 1 of a
// plain file, an SQZE file and an AVC base into version 2 byte for byte, a
// bundle applies the difference made for the local version, and damaged or
// hostile files fail with their trace line.
#include "engine/binary_difference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "engine/checksums.h"
#include "format_fixtures.h"
#include "qivtest/temp_dir.h"
#include "updtest/recording.h"

namespace {

using updformats::Bytes;
using updformats::fixture;
using updformats::fixturePath;
using updtest::RecordingLog;

// Runs the whole path from files to file. The three bundle_old rows use one bundle and must all
// reach plain_v2, so the choice of difference has to follow from the old file.
TEST(Difference, FilesGiveTheNewVersion) {
    const struct {
        const char* old;
        const char* difference;
        const char* expected;
    } cases[] = {
        {"plain_v1", "plain_v1_v2.diff", "plain_v2"},
        {"plain_v1", "plain_v1_v2_lzma.diff", "plain_v2"},
        {"sqz_v1", "sqz_v1_v2.diff", "sqz_v2"},
        {"avc_v1", "avc_v1_v2.diff", "avc_v2"},
        {"bundle_old0", "bundle3.bdif", "plain_v2"},
        {"bundle_old1", "bundle3.bdif", "plain_v2"},
        {"bundle_old2", "bundle3.bdif", "plain_v2"},
        {"plain_v1", "bundle_two.bdif", "plain_v2"},
        {"seek_old", "seek.diff", "seek.expected"},
    };
    // All rows share the folder and the result path, which is filled again before each
    // application.
    qivtest::TempDir dir("diff");
    for (const auto& c : cases) {
        RecordingLog log;
        const std::string result = dir / "result";
        // The older content shows that the result file is replaced: if it were overwritten without
        // being cut, the tail of this text would remain after a shorter result.
        qivtest::write_text(result, "an older result, longer than some of the new files");
        EXPECT_TRUE(
            VRUPD::applyDifferenceFile(fixturePath(c.old), fixturePath(c.difference), result, &log))
            << c.difference << ": " << log.all();
        EXPECT_TRUE(updformats::readBytes(result) == fixture(c.expected)) << c.difference;
    }
}

TEST(Difference, AvcResultIsAPackedBaseAndItsTrailer) {
    RecordingLog log;
    // The output already holds one byte, so the checks below expect the new base behind it, from
    // position 1 on.
    Bytes result{7};
    ASSERT_TRUE(
        VRUPD::applyBinaryDifference(fixture("avc_v1"), fixture("avc_v1_v2.diff"), result, &log))
        << log.all();
    const Bytes v2 = fixture("avc_v2");
    // The one extra byte is the 7 that was there before the call.
    EXPECT_EQ(result.size(), v2.size() + 1);
    EXPECT_TRUE(std::equal(v2.begin(), v2.end(), result.begin() + 1));
    // The base's file size field counts the trailer.
    EXPECT_EQ(v2[140] | v2[141] << 8 | v2[142] << 16, static_cast<int>(v2.size()));
}

// Each row pairs an old file with a difference that must be refused. Most of the differences are
// altered in one respect, while the last rows use sound files in the wrong combination.
TEST(Difference, FailuresAndTheirTraces) {
    // Negative sizes in the traces are large unsigned values printed as signed: -16 is 4294967280
    // and -256 is 4294967040. In diff_lzma_bound.diff the size 536870913 is one above 2 to the
    // power 29. The two rows with a null trace must fail in silence.
    const struct {
        const char* old;
        const char* difference;
        const char* trace;  // part of the last trace line; null: no line at all
    } cases[] = {
        {"small_old", "diff48.diff",
         "Failed to preload difference, buffer size 48 is not enough to fit binary difference "
         "header (sizes 20, 48)"},
        {"small_old", "bundle_empty.bdif",
         "Failed to preload difference, bind latency check failed -1, expected -1"},
        {"small_old", "bundle_v2.bdif",
         "Failed to preload difference version 2, expected version 1"},
        {"small_old", "bundle_wrap.bdif",
         "Failed to preload difference, difference 0 of size -256 lies past the loaded size"},
        {"small_old", "bundle_past.bdif", "difference 1 of size 300 lies past the loaded size"},
        {"small_old", "bundle_noend.bdif", "the size list has no end within the loaded size 20"},
        {"small_old", "bundle_crc.bdif", "Failed to preload difference, CRC "},
        {"plain_v1", "diff_version3.diff",
         "Failed to load difference version 3, expected version 2"},
        {"plain_v1", "diff_crc.diff", "Failed to load difference, CRC "},
        {"plain_v1", "diff_size_past.diff", "is not expected. Expected -16"},
        {"plain_v1", "diff_size_below.diff", "is not expected. Expected 20"},
        {"plain_v1", "diff_table_4g.diff",
         "Failed to apply difference, table size -1 does not fit the difference payload"},
        {"plain_v1", "diff_lzma_4g.diff", "Failed to apply difference, lzma unpack error (size "},
        {"plain_v1", "diff_lzma_bound.diff", ", unpack difference size 536870913)"},
        {"plain_v1", "diff_table_crc.diff", "check error, expected 9"},
        {"plain_v1", "diff_trailer_short.diff",
         "Failed to apply difference, difference size 60 is below its header 112"},
        {"plain_v1", "diff_newsize_4g.diff",
         "Failed to apply difference table, new size -16 differs from the expected size "},
        {"plain_v1", "diff_newsize_other.diff", "Failed to apply difference table, new size "},
        {"plain_v1", "diff_blocks_wrap.diff", "range check error bzctrllen=-16, bzdatalen="},
        {"plain_v1", "diff_fingerprint.diff", "Failed to apply difference, buffer size "},
        {"sqz_v1", "sqz_v1_repack.diff",
         "Failed to apply difference, difference file corrupted, compressed size "},
        {"sqz_v1", "sqz_v1_crc.diff",
         "Failed to apply difference, CRC 195936478 check failed, expected "},
        {"plain_v1", "plain_pack.diff", nullptr},
        {"plain_v2", "plain_v1_v2.diff",
         "Failed to apply binary difference, compatible index is not found"},
        {"plain_v1", "plain_v2", nullptr},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        Bytes result;
        EXPECT_FALSE(
            VRUPD::applyBinaryDifference(fixture(c.old), fixture(c.difference), result, &log))
            << c.difference;
        // The output starts empty, so this shows that a failed application leaves no partial
        // result in it.
        EXPECT_TRUE(result.empty()) << c.difference;
        if (c.trace == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.difference << ": " << log.all();
        } else {
            // Must hold before back() is called, which is undefined on an empty list.
            ASSERT_FALSE(log.lines().empty()) << c.difference;
            // Only the last line is searched, because a failure may pass through several layers
            // that each write one.
            EXPECT_NE(log.lines().back().find(c.trace), std::string::npos)
                << c.difference << ": " << log.all();
        }
    }
    RecordingLog log;
    Bytes result;
    // The difference is a good one, so the empty original alone causes the failure.
    EXPECT_FALSE(VRUPD::applyBinaryDifference({}, fixture("plain_v1_v2.diff"), result, &log));
    EXPECT_TRUE(
        log.has("Failed to apply binary difference, invalid parameter original size 0, "
                "difference size "))
        << log.all();
}

// Separates three kinds of failure: an input that cannot be read, a difference that does not
// apply, and a result that cannot be written.
TEST(Difference, FileFailures) {
    qivtest::TempDir dir("diff");
    RecordingLog log;
    EXPECT_FALSE(VRUPD::applyDifferenceFile(dir / "missing", fixturePath("plain_v1_v2.diff"),
                                            dir / "r", &log));
    EXPECT_FALSE(
        VRUPD::applyDifferenceFile(fixturePath("plain_v1"), dir / "missing", dir / "r", &log));
    // Checked after both calls with a missing input, so neither of them may write a line.
    EXPECT_TRUE(log.lines().empty()) << log.all();
    // A failed application writes nothing.
    EXPECT_FALSE(VRUPD::applyDifferenceFile(fixturePath("plain_v2"),
                                            fixturePath("plain_v1_v2.diff"), dir / "r", &log));
    // The three calls so far had this same target, so none of them may have created it.
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "r"));
    // The mismatched difference above has written to the log, and the count of exactly one line
    // below must not include that.
    log.clear();
    // The parent folders do not exist. The difference itself applies to plain_v1, so the call gets
    // as far as writing and fails there.
    const std::string target = dir / "no/folder/r";
    EXPECT_FALSE(VRUPD::applyDifferenceFile(fixturePath("plain_v1"),
                                            fixturePath("plain_v1_v2.diff"), target, &log));
    // The line must name both the difference and the target, as the paths are the means to find
    // the failed file.
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    EXPECT_NE(log.lines()[0].find("difference file '" + fixturePath("plain_v1_v2.diff") +
                                  "', unable to write to result file '" + target + "', result '"),
              std::string::npos)
        << log.all();
}

// The two ways of loading have different lower limits. A buffer of 48 bytes is too small for
// preloadDifference but just enough for loadDifference, which accepts a header with nothing behind
// it.
TEST(DifferenceSet, PreloadAndLoadOfAHeaderOnlyDifference) {
    const Bytes d48 = fixture("diff48.diff");
    ASSERT_EQ(d48.size(), 48u);
    VRUPD::DifferenceSet set(fixture("small_old"));
    RecordingLog log;
    // The refused buffer must leave the set usable, since the same object loads it in the next
    // step.
    EXPECT_FALSE(set.preloadDifference(d48, &log));
    EXPECT_TRUE(set.loadDifference(3, d48, &log)) << log.all();
    // The difference went in under index 3, yet the count is 1: it counts loaded differences and
    // does not follow from the highest index.
    EXPECT_EQ(set.loadedCount(), 1u);
    // One byte less than the header, to fix the limit at exactly 48.
    EXPECT_FALSE(set.loadDifference(4, Bytes(d48.begin(), d48.begin() + 47), &log));
    EXPECT_TRUE(
        log.has("Failed to load difference, buffer size 47 is not enought to fit "
                "difference header 48"))
        << log.all();
    // Neither "DIFF" nor "BDIF": no trace.
    log.clear();
    // A plain file is handed over as a difference here, to both ways of loading.
    Bytes other = fixture("plain_v1");
    EXPECT_FALSE(set.preloadDifference(other, &log));
    EXPECT_FALSE(set.loadDifference(0, other, &log));
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// Both differences of the bundle apply to the same old file, so the test can call for each by its
// index and see that the right one is used.
TEST(DifferenceSet, BundleOfSizes100And200) {
    VRUPD::DifferenceSet set(fixture("small_old"));
    RecordingLog log;
    ASSERT_TRUE(set.preloadDifference(fixture("bundle_100_200.bdif"), &log)) << log.all();
    EXPECT_EQ(set.loadedCount(), 2u);
    // The lowest index is given, although the difference at index 1 applies to this file as well.
    EXPECT_EQ(set.findCompatibleIndex(), 0);
    const std::pair<uint32_t, std::string> results[] = {{0, "tiny new file"},
                                                        {1, "tiny newer file"}};
    // The two results differ in their text, so a mix-up of the indexes would show.
    for (const auto& [index, text] : results) {
        Bytes out;
        EXPECT_TRUE(set.applyDifferenceAt(index, out, &log)) << log.all();
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
    }
    Bytes out;
    // An index with no loaded difference must fail with a trace and not read outside the set.
    EXPECT_FALSE(set.applyDifferenceAt(5, out, &log));
    EXPECT_TRUE(log.has("Failed to apply difference, index 5 out of range 0 - 2")) << log.all();

    // Preloading does not depend on the old file: the bundle loads just as well, and only the
    // search finds that nothing in it fits.
    VRUPD::DifferenceSet none(fixture("plain_v1"));
    ASSERT_TRUE(none.preloadDifference(fixture("bundle_100_200.bdif"), &log));
    EXPECT_EQ(none.findCompatibleIndex(), -1);
}

// A table with a header of big-endian sizes; `newSize` as given.
Bytes table(const std::vector<uint32_t>& control, uint32_t newSize, const Bytes& diff,
            const Bytes& extra) {
    // The table is a 16-byte header of four sizes, then the control words, the diff block and the
    // extra block. The first row of TableRuns gives 16 + 24 + 2 + 2 = 44 bytes.
    Bytes t;
    const auto be = [&](uint32_t v) {
        // The highest byte goes first, so the value 4 is written as 0, 0, 0, 4.
        for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<uint8_t>(v >> s));
    };
    // The header counts control data in bytes, so six words are announced as 24.
    be(static_cast<uint32_t>(control.size() * 4));
    // Taken from the caller and not computed, so that a test can announce a size that the blocks
    // do not produce.
    be(newSize);
    be(static_cast<uint32_t>(diff.size()));
    be(static_cast<uint32_t>(extra.size()));
    for (uint32_t v : control) be(v);
    t.insert(t.end(), diff.begin(), diff.end());
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
}

// Drives applyTable with tables small enough to work out by hand. In a control triple the first
// number is how many diff bytes are added to old bytes, the second how many extra bytes are
// copied. For "add and copy", A and B plus 1 each give B and C, then x and y are copied, which
// makes BCxy.
TEST(DifferenceSet, TableRuns) {
    // Four bytes, so the row with a run of 6 goes past the end: there the diff bytes e and f come
    // out unchanged, after B, C, D and E.
    const Bytes old{'A', 'B', 'C', 'D'};
    VRUPD::DifferenceSet set(old);
    const struct {
        const char* what;
        Bytes table;
        uint32_t expectedSize;
        const char* result;  // null: fails
        const char* trace;
    } cases[] = {
        {"add and copy", table({2, 2, 0, 0, 0, 0}, 4, {1, 1}, {'x', 'y'}), 4, "BCxy", nullptr},
        {"add past the old end", table({6, 0, 0}, 6, {1, 1, 1, 1, 'e', 'f'}, {}), 6, "BCDEef",
         nullptr},
        {"empty result", table({}, 0, {}, {}), 0, "", nullptr},
        {"bytes after the blocks",
         [&] {
             Bytes t = table({0, 1, 0}, 1, {}, {'z'});
             // Five bytes that no size in the header covers. They must be ignored, leaving the
             // result z.
             t.insert(t.end(), 5, 0xEE);
             return t;
         }(),
         1, "z", nullptr},
        {"empty table",
         {},
         0,
         nullptr,
         "Failed to apply difference table, invalid argument original size 4, difference size 0"},
        {"short header", Bytes(10, 0), 0, nullptr,
         "Failed to apply difference table, read difference size 10"},
        {"control runs out", table({1, 0}, 3, {0}, {}), 3, nullptr,
         "Failed to apply difference table, read length 0"},
        {"add past the new size", table({5, 0, 0}, 4, {0, 0, 0, 0, 0}, {}), 4, nullptr,
         "size check error new size 4, new position 0, control 5"},
        {"diff block short", table({3, 0, 0}, 3, {0, 0}, {}), 3, nullptr,
         "Failed to apply difference table, read length 2, control 3"},
        {"copy past the new size", table({1, 4, 0}, 4, {0}, {1, 2, 3, 4}), 4, nullptr,
         "new size 4 check failed, new position 1, control 4"},
        {"extra block short", table({1, 3, 0}, 4, {0}, {1}), 4, nullptr,
         "read length 1 differ from expected 3"},
        {"new size other than the difference's", table({0, 1, 0}, 1, {}, {'z'}), 2, nullptr,
         "new size 1 differs from the expected size 2"},
    };
    for (const auto& c : cases) {
        RecordingLog log;
        Bytes out;
        // The verdict is taken from the result field, so a row with an empty string is a success
        // with no bytes, not a failure.
        EXPECT_EQ(set.applyTable(c.table, c.expectedSize, out, &log), c.result != nullptr)
            << c.what << ": " << log.all();
        if (c.result) {
            EXPECT_EQ(std::string(out.begin(), out.end()), c.result) << c.what;
        }
        if (c.trace) {
            // The trace may be in any line of the log here, and rows without one leave the log
            // unchecked.
            EXPECT_TRUE(log.has(c.trace)) << c.what << ": " << log.all();
        }
    }
}

// First checks known names from a list, then finds by search two contents that show where the
// digest stops counting.
TEST(DifferenceExtension, FromTheFirst18BitsOfTheDigest) {
    std::ifstream list(fixturePath("extensions.txt"));
    std::string name, expected;
    int count = 0;
    while (list >> name >> expected) {
        STRING ext;
        ASSERT_TRUE(VRUPD::differenceFileExtension(fixturePath(name), ext)) << name;
        EXPECT_STREQ(ext.c_str(), expected.c_str()) << name;
        ++count;
    }
    // Without the count a list that could not be opened would pass, as the loop would not run at
    // all.
    EXPECT_EQ(count, 12);
    STRING ext("kept");
    EXPECT_FALSE(VRUPD::differenceFileExtension(fixturePath("no such file"), ext));

    // Two contents whose digests agree in their first 18 bits but not in the
    // rest of byte 2 get the same name.
    std::map<uint32_t, std::pair<std::string, uint8_t>> seen;
    qivtest::TempDir dir("ext");
    for (int i = 0;; ++i) {
        // Bounds a loop that has no end condition of its own. With 262144 possible values, a
        // repeat is to be expected after several hundred contents, far below the 65536 allowed.
        ASSERT_LT(i, 1 << 16);
        const std::string content = "content " + std::to_string(i);
        uint8_t d[16];
        VRUPD::calcMD5(reinterpret_cast<const uint8_t*>(content.data()),
                       static_cast<uint32_t>(content.size()), d);
        // Two whole bytes and the lowest two bits of the third: 8 + 8 + 2 = 18. A third byte of
        // 0x07 adds 3 << 16.
        const uint32_t low18 = d[0] | d[1] << 8 | (d[2] & 3) << 16;
        const auto found = seen.find(low18);
        // A repeat is useful only if the upper six bits of byte 2 differ. Bytes 0x05 and 0x09
        // would do, as both end in the bits 01 but give 4 and 8 under the mask. A repeat that
        // agrees there too is passed over, for it would not show that those bits are left out.
        if (found != seen.end() && (found->second.second & 0xFC) != (d[2] & 0xFC)) {
            qivtest::write_text(dir / "a", found->second.first);
            qivtest::write_text(dir / "b", content);
            STRING a, b;
            ASSERT_TRUE(VRUPD::differenceFileExtension(dir / "a", a));
            ASSERT_TRUE(VRUPD::differenceFileExtension(dir / "b", b));
            // Equal names for different digests show that the upper bits of byte 2 have no part in
            // the extension.
            EXPECT_STREQ(a.c_str(), b.c_str());
            break;
        }
        // An existing entry is kept by emplace, so the first content with a value stays the one to
        // compare with.
        seen.emplace(low18, std::make_pair(content, d[2]));
    }
}

}  // namespace
