// Signature records and the object scan on real files: the EICAR test file,
// near misses, clean files, the whole-file scan, heuristic and exclusion
// records, the file-record index and the jump records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/file_layer.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_page.h"
#include "kernel/matching.h"
#include "scan_test_support.h"

namespace qivkernel {
namespace {

using testing::guest_text;
using testing::kEicar;
using testing::kEicarRecord;
using testing::Kernel;
using testing::ScanFixture;
using testing::write_file;

class Matching : public ScanFixture {};

TEST_F(Matching, EicarIsFoundWhereverTheRecordAllows) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    struct Case {
        const char* label;
        std::string content;
    };
    const std::string eicar = kEicar;
    const Case cases[] = {
        {"exact", eicar},
        {"trailing blanks", eicar + "   \r\n\t "},
        {"larger file", eicar + std::string(100000, 'z')},
    };
    for (const Case& c : cases) {
        const std::string path = work.file("eicar.com");
        write_file(path, c.content);
        ScanObject* o = scan(path);
        EXPECT_EQ(o->result & (result::kInfected | result::kWarning), result::kInfected) << c.label;
        ASSERT_EQ(count(514), 1u) << c.label;
        EXPECT_EQ(first(514)->finding, "EICAR-Test-File") << c.label;
        EXPECT_EQ(first(514)->object_name, path) << c.label;
        // The record has no cure: asked what to do, the host's 0 means report.
        EXPECT_EQ(count(263), 1u) << c.label;
        EXPECT_NE(o->result & result::kNoCure, 0u) << c.label;
        EXPECT_EQ(count(516), 0u) << c.label;
        EXPECT_EQ(seen.front().code, 523u) << c.label;
        EXPECT_EQ(seen.back().code, 512u) << c.label;
    }
}

TEST_F(Matching, NearMissWarnsAndCleanFileIsQuiet) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    std::string near = kEicar;
    near[50] = 'x';  // the first 32 bytes agree, the rest does not
    write_file(work.file("near"), near);
    ScanObject* o = scan(work.file("near"));
    EXPECT_EQ(o->result & (result::kInfected | result::kWarning), result::kWarning);
    EXPECT_EQ(count(514), 0u);
    ASSERT_EQ(count(516), 1u);
    EXPECT_EQ(first(516)->warning, "EICAR-Test-File");
    EXPECT_NE(o->result & result::kNoCure, 0u);

    // A change inside the first check is no near miss at all.
    std::string other = kEicar;
    other[5] = 'x';
    write_file(work.file("clean"), other);
    o = scan(work.file("clean"));
    EXPECT_EQ(o->result & 0xFF, 0u);
    EXPECT_EQ(count(514) + count(516) + count(517) + count(263), 0u);
    EXPECT_EQ(codes({523, 577, 268, 512}), (std::vector<uint32_t>{523, 577, 268, 512}));

    // An empty file gets no entry loop at all.
    write_file(work.file("empty"), "");
    o = scan(work.file("empty"));
    EXPECT_EQ(o->result, 0u);
    EXPECT_EQ(codes({523, 577, 268, 512}), (std::vector<uint32_t>{523, 512}));
}

// A file whose length the platform cannot tell is checked all the same (as
// a file of 1 MiB), not closed as empty.
TEST_F(Matching, FileOfUnknownLengthIsChecked) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    struct SizeQueriesFail {
        SizeQueriesFail() { qivio::set_size_queries_fail(true); }
        ~SizeQueriesFail() { qivio::set_size_queries_fail(false); }
    };
    const std::string eicar = kEicar;
    for (const std::string& content : {eicar, eicar + std::string(100000, 'z')}) {
        SCOPED_TRACE(content.size());
        write_file(work.file("eicar.com"), content);
        SizeQueriesFail seam;
        ScanObject* o = scan(work.file("eicar.com"));
        EXPECT_EQ(o->result & (result::kInfected | result::kCannotOpen), result::kInfected);
        ASSERT_EQ(count(514), 1u);
        EXPECT_EQ(first(514)->finding, "EICAR-Test-File");
        EXPECT_EQ(kernel->page().u32(page_offset::kFileLength), 0x100000u);
    }
}

TEST_F(Matching, EveryNearMissOptionReportsAtOnceAndHighestLevelWins) {
    // Two near misses: level 10 and level 12, in both orders.
    const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string rec10 = R"({"signature_text": ")" + a + R"(", "split": 10, "name": "Ten"})";
    const std::string rec12 =
        R"({"signature_text": ")" + a + R"(", "split": 12, "name": "Twelve"})";
    load_records({"Ten", "Twelve"}, rec10 + ", " + rec12);
    write_file(work.file("f"), a.substr(0, 14) + "-----------------");
    ScanObject* o = scan(work.file("f"));
    ASSERT_EQ(count(516), 1u);
    EXPECT_EQ(first(516)->warning, "Twelve");
    EXPECT_NE(o->result & result::kWarning, 0u);

    o = scan(work.file("f"), 2 | option::kEveryNearMiss);
    ASSERT_EQ(count(516), 2u);  // one per record, none at the end
    EXPECT_EQ(first(516)->warning, "Ten");
    EXPECT_EQ(guest_text(o->warning_name), "Twelve");
}

TEST_F(Matching, ShortFirstCheckGivesNoWarning) {
    const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    load_records({"Seven"}, R"({"signature_text": ")" + a + R"(", "split": 7, "name": "Seven"})");
    write_file(work.file("f"), a.substr(0, 7) + "...................");
    ScanObject* o = scan(work.file("f"));
    EXPECT_EQ(o->result & result::kWarning, 0u);
    EXPECT_EQ(count(516), 0u);
}

TEST_F(Matching, SubTypeMaskSelectsRecords) {
    // The standard entry module gives the whole file sub-type 1.
    load_records({"OnlyTwo", "One"},
                 R"({"signature_text": "0123456789", "split": 5, "mask": 2, "name": "OnlyTwo"},
                  {"signature_text": "abcdefghij", "split": 5, "mask": 1, "name": "One"})");
    write_file(work.file("two"), "0123456789");
    EXPECT_EQ(scan(work.file("two"))->result & result::kInfected, 0u);
    write_file(work.file("one"), "abcdefghij");
    EXPECT_NE(scan(work.file("one"))->result & result::kInfected, 0u);
    EXPECT_EQ(first(514)->finding, "One");
}

TEST_F(Matching, WholeFileScanFindsSignatureAfterWindowMoved) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    const std::string content = std::string(20000, 'a') + kEicar + std::string(30000, 'b');
    write_file(work.file("deep"), content);
    ScanObject* o = scan(work.file("deep"));
    EXPECT_EQ(o->result & result::kInfected, 0u);  // not at the start
    o = scan(work.file("deep"), 2 | option::kWholeFile);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->finding, "EICAR-Test-File");
    EXPECT_EQ(count(263), 1u);

    // Split across the boundary of the first window move, and at the very end.
    for (size_t at : {16384u - 20u, 70000u}) {
        write_file(work.file("x"), std::string(at, 'c') + kEicar);
        o = scan(work.file("x"), 2 | option::kWholeFile);
        EXPECT_NE(o->result & result::kInfected, 0u) << at;
    }
}

TEST_F(Matching, OptionsCanSkipTheCheck) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    write_file(work.file("e.com"), kEicar);
    // Open only.
    ScanObject* o = scan(work.file("e.com"), 2 | option::kOpenOnly);
    EXPECT_EQ(o->result, result::kSwitchedOff);
    // Mode 3 without a matching program mask.
    o = scan(work.file("e.com"), 3);
    EXPECT_EQ(o->result & (result::kNotChecked | result::kInfected), result::kNotChecked);
    engine_add_program_mask("*.com");
    o = scan(work.file("e.com"), 3);
    EXPECT_NE(o->result & result::kInfected, 0u);
    // Exclusion masks with option 0x10.
    engine_add_exclude_mask("e.*");
    o = scan(work.file("e.com"), 2 | option::kSkipExcluded);
    EXPECT_EQ(o->result & (result::kNotChecked | result::kInfected), result::kNotChecked);
    // The host answers 577 with bit 0, or 268 with 17.
    log.answers[577] = 1;
    o = scan(work.file("e.com"));
    EXPECT_EQ(o->result & (result::kNotChecked | result::kInfected), result::kNotChecked);
    log.answers.erase(577);
    log.answers[268] = 17;
    o = scan(work.file("e.com"));
    EXPECT_EQ(o->result & (result::kNotChecked | result::kInfected), result::kNotChecked);
    log.answers.erase(268);
    // A missing file and a folder.
    o = scan(work.file("missing"));
    EXPECT_EQ(o->result, result::kCannotOpen);
    o = scan(work.path());
    EXPECT_EQ(o->result, result::kCannotOpen | result::kNotChecked);
    // A bad type.
    ScanObject* bad = engine_new_object();
    objects.push_back(bad);
    bad->type = 5;
    EXPECT_EQ(engine_scan_object(bad), 1u);
    EXPECT_EQ(bad->result, result::kBadType);
}

TEST_F(Matching, RecordsOnlyTypeNeverRunsModuleRecords) {
    // The first record asks its module (which would say "go on"); type 64
    // skips it, so only the plain record can match.
    load_records(
        {"WithModule", "Plain"},
        R"({"signature_text": "MODULE-SIGNATURE", "split": 8, "module": 0, "name": "WithModule"},
                  {"signature_text": "PLAIN-SIGNATURE!", "split": 8, "name": "Plain"})",
        R"({"type": "modules", "kind": 4, "modules": ["cure_fake"]})");
    write_file(work.file("m"), "MODULE-SIGNATURE");
    EXPECT_NE(scan(work.file("m"))->result & result::kInfected, 0u);
    ScanObject* o = engine_new_object();
    objects.push_back(o);
    std::strcpy(o->name, work.file("m").c_str());
    o->type = kObjectRecordsOnly;
    o->options = 2;
    engine_scan_object(o);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    write_file(work.file("p"), "PLAIN-SIGNATURE!");
    std::strcpy(o->name, work.file("p").c_str());
    o->result = 0;
    engine_scan_object(o);
    EXPECT_NE(o->result & result::kInfected, 0u);
}

TEST_F(Matching, HeuristicAndExclusionRecords) {
    // Kind 5: a heuristic record (len2 0) on the word "HX" at offset 0, and an
    // exclusion record for files that start with "HXOK".
    load_blocks(R"([{"type": "names", "lines": ["Heur.Generic", "Excluded"]},
      {"type": "records", "kind": 5, "records": [
        {"k": 2, "off1": 0, "val": 22600, "mask": 255, "name": "Heur.Generic"},
        {"signature_text": "HXOK", "split": 3, "mask": 255, "name": "Excluded"}]}])");
    write_file(work.file("h"), "HX-suspicious");
    ScanObject* o = scan(work.file("h"));
    EXPECT_EQ(o->result & result::kSuspicious, 0u);  // heuristics are an option
    o = scan(work.file("h"), 2 | option::kHeuristics);
    EXPECT_NE(o->result & result::kSuspicious, 0u);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(517), 1u);
    EXPECT_EQ(first(517)->suspicion, "Heur.Generic");
    EXPECT_EQ(count(528), 1u);

    write_file(work.file("ok"), "HXOK and the rest");
    o = scan(work.file("ok"), 2 | option::kHeuristics);
    EXPECT_EQ(o->result & result::kSuspicious, 0u);
    EXPECT_EQ(count(517), 0u);
}

TEST_F(Matching, JumpRecordsMatchMaskedPatternsOfAtMost64Bytes) {
    uint8_t code[80];
    // Bytes from 64 on are 0, so a record reading 70 bytes would match too.
    for (int i = 0; i < 80; ++i) code[i] = i < 64 ? static_cast<uint8_t>(i * 3 + 1) : 0;
    uint8_t wide[70] = {};
    std::memcpy(wide, code, 64);  // bytes beyond 64 have no mask bit
    uint8_t narrow[4] = {code[0], code[1], 0, code[3]};
    const std::string too_long = R"({"n": 70, "mask1": 4294967295, "mask2": 4294967295, "sum": )" +
                                 std::to_string(CalcSum(wide, 70)) + R"(, "module": 1})";
    const std::string four = R"({"n": 4, "mask1": 11, "val": )" +
                             std::to_string(code[0] | (code[1] << 8)) + R"(, "sum": )" +
                             std::to_string(CalcSum(narrow, 4)) + R"(, "module": 0})";
    const std::string wrong = R"({"n": 4, "mask1": 11, "sum": 1, "module": 0})";
    load_blocks(R"([{"type": "records", "kind": 1, "records": [)" + too_long + ", " + wrong + ", " +
                four +
                R"(]}, {"type": "modules", "kind": 1, "modules": ["cure_fake", "jump_seven"]}])");
    const uint32_t at = kernel->guest_alloc(sizeof code);
    std::memcpy(BaseCodeCpu::host_ptr(at), code, sizeof code);
    // The 70-byte record (module answer 7) is refused; the four-byte record
    // matches and its module's answer 2 is returned at once (first value 0).
    EXPECT_EQ(jump_records_dispatch(*kernel, at), 2u);
    code[3] ^= 1;
    std::memcpy(BaseCodeCpu::host_ptr(at), code, sizeof code);
    EXPECT_EQ(jump_records_dispatch(*kernel, at), 0u);
    code[3] ^= 1;
    code[2] ^= 0xFF;  // outside the mask: still a match
    std::memcpy(BaseCodeCpu::host_ptr(at), code, sizeof code);
    EXPECT_EQ(jump_records_dispatch(*kernel, at), 2u);
    kernel->guest_free(at);
}

TEST_F(Matching, HostStopEndsScanWithoutAskingForAnAction) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    write_file(work.file("e"), kEicar);
    extra_hook = [](uint32_t code, void*) {
        if (code == 514) engine_set_stop(1);
    };
    ScanObject* o = engine_new_object();
    objects.push_back(o);
    std::strcpy(o->name, work.file("e").c_str());
    o->options = 2;
    EXPECT_EQ(engine_scan_object(o), 1u);
    EXPECT_NE(o->result & result::kInfected, 0u);
    EXPECT_EQ(count(263), 0u);
    EXPECT_EQ(count(512), 1u);
}

TEST_F(Matching, HostGivenHandleIsScannedAndLeftOpen) {
    load_records({"EICAR-Test-File"}, kEicarRecord);
    const std::string path = work.file("by-handle");
    write_file(path, std::string(kEicar) + "\n");
    qivio::FileHandle h = qivio::open_named_file(path.c_str(), qivio::kAccessRead, 3, nullptr,
                                                 qivio::kDispOpenExisting);
    ASSERT_NE(h, qivio::kInvalidHandle);
    ScanObject* o = engine_new_object();
    objects.push_back(o);
    std::strcpy(o->name, "shown-name");
    o->options = 2;
    engine_scan_object(o, h);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->object_name, "shown-name");
    // The handle is still usable by the host.
    char buffer[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(qivio::seek_file_handle64(h, 0, 0), 0);
    EXPECT_TRUE(qivio::read_file_handle(h, buffer, 3, &n));
    EXPECT_EQ(std::string(buffer, n), "X5O");
    qivio::close_file_handle(h);
}

TEST(FileRecordIndex, RunListsFollowTheMasks) {
    Kernel kernel;
    ASSERT_TRUE(kernel.ok);
    CBaseWork& k = *kernel;
    LoadedBase base(k);
    const uint32_t count = 700;
    base.records[4] = k.guest_alloc(count * kRecordSize[4]);
    base.record_counts[4] = count;
    // Records 0..599 fit mask 2; 600..609 fit 4; 610..699 fit 2 and 4.
    for (uint32_t i = 0; i < count; ++i) {
        base.record(4, i)[5] = i < 600 ? 2 : i < 610 ? 4 : 6;
    }
    ASSERT_TRUE(build_file_record_index(base));
    const auto& two = base.file_index[2].runs;
    EXPECT_EQ(base.file_index[2].first, 0u);
    const std::vector<uint8_t> expected_two = {255, 0, 255, 0, 90, 10, 90, 0, 0, 0};
    EXPECT_EQ(two, expected_two);
    const auto& four = base.file_index[3].runs;
    EXPECT_EQ(base.file_index[3].first, 600u);
    EXPECT_EQ(four, (std::vector<uint8_t>{100, 0, 0, 0}));
    // Sub-type 0 and values that fit nothing have empty lists.
    EXPECT_EQ(base.file_index[0].runs, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(base.file_index[8].runs, (std::vector<uint8_t>{0, 0}));
    // A long skipped run is continued with 0 tested records.
    for (uint32_t i = 0; i < count; ++i) base.record(4, i)[5] = (i == 0 || i == 699) ? 1 : 0;
    ASSERT_TRUE(build_file_record_index(base));
    EXPECT_EQ(base.file_index[1].runs, (std::vector<uint8_t>{1, 255, 0, 255, 0, 188, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace qivkernel
