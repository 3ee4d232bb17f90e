// Packed objects and archives: the toy archive format ("QAR1") and the toy
// packer ("QPK1") of the test modules, nested scans under composed names,
// the nesting and size bounds, and the write-back of a cured unpacked
// object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kernel/archives.h"
#include "scan_test_support.h"

namespace qivkernel {
namespace {

using testing::guest_text;
using testing::kEicar;
using testing::kEicarRecord;
using testing::qar;
using testing::qpk;
using testing::read_file;
using testing::ScanFixture;
using testing::write_file;

// Bits 12 to 15 are clear here, so option::action gives 0; tests that need a report or a cure add
// 0x1000 or 0x2000.
constexpr uint32_t kArchives = 2 | option::kExtractArchives;
constexpr char kSignature[] = "MALWARE-SIGNATURE-0123456789";

// Loads one module each for kinds 4, 6 and 7, so "module": 0 is the only index the records can
// use. The names used by the records written out here also stand in the names block.
class Archives : public ScanFixture {
protected:
    void SetUp() override {
        // The kernel's temporary files go to a folder of this case.
        setenv("TMP", temp.path().c_str(), 1);
        const std::string cure_record = std::string(R"({"signature_text": ")") + kSignature +
                                        R"(", "split": 8, "module": 0, "name": "Test.Malware"})";
        load_blocks(std::string(R"([
      {"type": "names", "lines": ["EICAR-Test-File", "Test.Malware", "QAR", "Toy.Packer"]},
      {"type": "records", "kind": 4, "records": [)") +
                    kEicarRecord + ", " + cure_record + R"(]},
      {"type": "records", "kind": 7, "records": [{"k": 0, "mask": 255, "module": 0, "name": "QAR"}]},
      {"type": "records", "kind": 6, "records": [{"k": 0, "mask": 255, "module": 0, "name": "Toy.Packer"}]},
      {"type": "modules", "kind": 4, "modules": ["cure_rewrite"]},
      {"type": "modules", "kind": 6, "modules": ["toy_unpack"]},
      {"type": "modules", "kind": 7, "modules": ["toy_extract"]}])");
    }
    // The base class is torn down while TMP still points to the folder of this case. The variable
    // belongs to the whole process, so it is removed afterwards; otherwise later tests would
    // inherit a path that disappears with `temp`.
    void TearDown() override {
        ScanFixture::TearDown();
        unsetenv("TMP");
    }
    // Means something only because SetUp points TMP at `temp`: a file left there after a scan is
    // an extracted or unpacked copy that was not removed.
    bool temp_folder_empty() const { return std::filesystem::is_empty(temp.path()); }

    qivtest::TempDir temp;
};

TEST_F(Archives, EntryInsideArchiveIsFoundUnderItsFullName) {
    const std::string path = work.file("bundle.qar");
    write_file(path, qar({{"readme.txt", "hello"}, {"dir\\eicar.com", kEicar}, {"after", "x"}}));
    ScanObject* o = scan(path, kArchives);
    EXPECT_NE(o->result & result::kInfected, 0u);
    EXPECT_NE(o->result & result::kInArchive, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->finding, "EICAR-Test-File");
    // The entry name is joined to the archive path with '/', while the backslash inside the entry
    // name is kept as stored.
    EXPECT_EQ(first(514)->object_name, path + "/dir\\eicar.com");
    EXPECT_EQ(guest_text(o->finding_name), "EICAR-Test-File");
    ASSERT_EQ(count(519), 1u);
    EXPECT_EQ(first(519)->finding, "QAR");
    EXPECT_EQ(count(524), 1u);
    // The loop ends at the infected entry: "after" is never extracted.
    EXPECT_EQ(count(530), 2u);
    EXPECT_TRUE(temp_folder_empty());

    // Without the option the archive stays closed.
    o = scan(path);
    EXPECT_EQ(o->result & (result::kInfected | result::kInArchive), 0u);
    // The first scan counted one 519, so a zero here also relies on counts covering the latest
    // scan only.
    EXPECT_EQ(count(519), 0u);

    // A clean archive is a container.
    write_file(path, qar({{"a", "one"}, {"b", "two"}}));
    o = scan(path, kArchives);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    EXPECT_NE(o->result & result::kContainer, 0u);
    EXPECT_EQ(count(530), 2u);
    EXPECT_EQ(count(523), 3u);  // the archive and its two entries
}

TEST_F(Archives, NestingIsBounded) {
    // Wraps the test file from the inside out, and each name is used by the next pass. With depth
    // 2, the first pass packs "eicar.com" and the second packs that as "level2.qar"; the last
    // name, "level1.qar", goes unused because the outermost archive is the file on disk. Paths
    // therefore start at level2.
    auto nested = [](int depth) {
        std::string content = kEicar;
        std::string name = "eicar.com";
        for (int i = 0; i < depth; ++i) {
            content = qar({{name, content}});
            name = "level" + std::to_string(depth - i) + ".qar";
        }
        return content;
    };
    write_file(work.file("deep8"), nested(static_cast<int>(kMaxNestingDepth)));
    ScanObject* o = scan(work.file("deep8"), kArchives);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    // rfind with position 0 tests for a prefix. The rest of the name is left open, since
    // archive_entry_name may shorten long composed names.
    EXPECT_EQ(first(514)->object_name.rfind(work.file("deep8") + "/level2.qar/level3.qar", 0), 0u);

    // One more level puts the test file just out of reach, which must show up as kNotChecked and
    // not as a plain negative result.
    write_file(work.file("deep9"), nested(static_cast<int>(kMaxNestingDepth) + 1));
    o = scan(work.file("deep9"), kArchives);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    EXPECT_NE(o->result & result::kNotChecked, 0u);  // not fully checked
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Archives, UnpackedBytesAreBounded) {
    // Two entries make 2000 bytes and fit; a third would make 3000 and pass the limit, hence two
    // 530 messages below.
    kernel->unpacked_limit = 2500;
    const std::string kb(1000, 'k');
    write_file(work.file("big.qar"), qar({{"1", kb}, {"2", kb}, {"3", kb}, {"4", kb}}));
    ScanObject* o = scan(work.file("big.qar"), kArchives);
    EXPECT_NE(o->result & result::kNotChecked, 0u);
    EXPECT_EQ(count(530), 2u);
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(Archives, PackedObjectIsUnpackedAndChecked) {
    const std::string path = work.file("packed.bin");
    write_file(path, qpk(std::string(kEicar) + "\r\n"));
    ScanObject* o = scan(path, 2 | option::kUnpack);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->finding, "EICAR-Test-File");
    // Unlike an archive entry, an unpacked object is reported under the path of the packed file
    // itself, with nothing appended.
    EXPECT_EQ(first(514)->object_name, path);
    ASSERT_EQ(count(518), 1u);
    EXPECT_EQ(first(518)->finding, "Toy.Packer");
    EXPECT_EQ(count(531), 1u);
    EXPECT_EQ(count(576), 1u);
    EXPECT_TRUE(temp_folder_empty());

    // Without kUnpack the same bytes give no finding, so the finding above came from the unpacked
    // content.
    o = scan(path);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    EXPECT_EQ(count(518), 0u);
}

TEST_F(Archives, CuredUnpackedObjectReplacesPackedFile) {
    const std::string path = work.file("packed.exe");
    const std::string inner = std::string(kSignature) + " inner object";
    write_file(path, qpk(inner));
    // 0x2000 gives action 2, cure: (0x2000 >> 12) & 0xF is 2.
    ScanObject* o = scan(path, 2 | option::kUnpack | 0x2000);
    EXPECT_NE(o->result & result::kCured, 0u);
    EXPECT_EQ(o->result & result::kNotCured, 0u);
    // "CURED-BY-MODULE!" is 16 characters long and takes the place of the first 16 bytes of
    // `inner`; the rest, from "E-0123456789" on, is unchanged. The file now holds the plain cured
    // object, no longer in its packed form.
    EXPECT_EQ(read_file(path), "CURED-BY-MODULE!" + inner.substr(16));
    EXPECT_TRUE(temp_folder_empty());

    // Without a cure the packed file stays as it was.
    write_file(path, qpk(inner));
    o = scan(path, 2 | option::kUnpack | 0x1000);
    EXPECT_NE(o->result & result::kInfected, 0u);
    EXPECT_EQ(read_file(path), qpk(inner));
}

TEST_F(Archives, EntryCannotBeCuredInsideArchive) {
    const std::string path = work.file("c.qar");
    const std::string content = qar({{"m.exe", std::string(kSignature) + "!"}});
    write_file(path, content);
    ScanObject* o = scan(path, kArchives | 0x2000);
    // Masking with all three bits also checks that kCured is clear, which testing the two expected
    // bits alone would miss.
    EXPECT_EQ(o->result & (result::kInfected | result::kNotCured | result::kCured),
              result::kInfected | result::kNotCured);
    EXPECT_EQ(count(515), 0u);
    EXPECT_EQ(count(522), 1u);  // once, for the archive
    EXPECT_EQ(read_file(path), content);
}

TEST_F(Archives, ArchiveAppendedToExecutableImage) {
    // An "MZ" header whose image is 64 bytes long (one page of 64 bytes).
    std::string exe(64, '\0');
    exe[0] = 'M';
    exe[1] = 'Z';
    // Offset 2 holds the bytes used in the last 512-byte page and offset 4 the page count, both
    // little-endian with zero high bytes. The image size is (1 - 1) * 512 + 64 = 64, so the
    // archive starts right where the image ends.
    exe[2] = 64;
    exe[4] = 1;
    const std::string path = work.file("sfx.exe");
    write_file(path, exe + qar({{"inside.com", kEicar}}));
    ScanObject* o = scan(path, kArchives);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->object_name, path + "/inside.com");
}

}  // namespace
}  // namespace qivkernel

namespace qivkernel {
namespace {

// The expected strings follow one budget. A long entry keeps 482 characters plus the 5-character
// mark, 487 in all. The archive part gets what is left of 494 after the entry and the '/': 6 here,
// so "a.qar" fits whole, while 100 characters shrink to one plus the mark. With an entry of 300,
// 193 are left, which gives 188 plus the mark. The results stay below kObjectNameSize.
TEST(ArchiveEntryName, LongNamesAreCutAndMarked) {
    const std::string long_entry(600, 'e');
    EXPECT_EQ(archive_entry_name("a.qar", long_entry.c_str()),
              "a.qar/" + std::string(482, 'e') + " ... ");
    const std::string archive(100, 'a');
    EXPECT_EQ(archive_entry_name(archive.c_str(), long_entry.c_str()),
              "a ... /" + std::string(482, 'e') + " ... ");
    const std::string wide(300, 'w');
    const std::string entry(300, 'x');
    EXPECT_EQ(archive_entry_name(wide.c_str(), entry.c_str()),
              std::string(188, 'w') + " ... /" + entry);
    EXPECT_EQ(archive_entry_name("/data/x.qar", "dir/file"), "/data/x.qar/dir/file");
}

}  // namespace
}  // namespace qivkernel

namespace qivkernel {
namespace {

// Differs from Archives in its extractor module, "toy_extract_cure", and loads no kind 4 module,
// so a cure here cannot come from cure_rewrite. TMP is not redirected, so these tests make no
// check for leftover files.
class ArchiveCure : public testing::ScanFixture {
protected:
    void SetUp() override {
        load_blocks(std::string(R"([
      {"type": "names", "lines": ["EICAR-Test-File", "QAR"]},
      {"type": "records", "kind": 4, "records": [)") +
                    testing::kEicarRecord + R"(]},
      {"type": "records", "kind": 7, "records": [{"k": 0, "mask": 255, "module": 0, "name": "QAR"}]},
      {"type": "modules", "kind": 7, "modules": ["toy_extract_cure"]}])");
    }
};

TEST_F(ArchiveCure, InfectedEntryIsCuredByTheExtractorsCureEntry) {
    const std::string path = work.file("a.qar");
    testing::write_file(path, qar({{"clean", "text"}, {"bad.com", testing::kEicar}}));
    ScanObject* o = scan(path, kArchives | 0x2000);
    // kInfected stays set beside kCured; a cure adds its bit and does not clear the finding.
    EXPECT_EQ(o->result & (result::kInfected | result::kCured | result::kNotCured),
              result::kInfected | result::kCured);
    EXPECT_EQ(codes({514, 515, 522}), (std::vector<uint32_t>{514, 515}));
    // Just the four-byte mark is left: the entry "clean" is gone as well, so this toy cure empties
    // the archive instead of removing one entry.
    EXPECT_EQ(testing::read_file(path), "QAR1");

    // Reported only: the archive is left alone.
    const std::string content = qar({{"bad.com", testing::kEicar}});
    testing::write_file(path, content);
    o = scan(path, kArchives | 0x1000);
    // With the report action no cure is tried, so kNotCured must stay clear too; it marks a failed
    // cure, not a missing one.
    EXPECT_EQ(o->result & (result::kCured | result::kNotCured), 0u);
    EXPECT_EQ(testing::read_file(path), content);
}

}  // namespace
}  // namespace qivkernel
