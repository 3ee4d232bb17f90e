// Loading of generated bases folders: set files, base files, their blocks,
// names and modules, the load errors and unloading.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/base_work.h"
#include "kernel/engine_api.h"
#include "kernel/kernel_functions.h"
#include "kernel/lps.h"
#include "kernel_test_support.h"

namespace qivkernel {
namespace {

using qivtest::TempDir;
using testing::find_name;
using testing::generate_folder;
using testing::Kernel;
using testing::MessageLog;

// Two base files: a packed one with its header at 64 and an unpacked one
// with its header at 144, newer, and a "; VERDICTS=" line in the set.
std::string two_bases(bool packed_first = true) {
    // The flag is pasted as bare JSON text, so it must read exactly true or false. It covers the
    // names block and both record blocks of one.avc; two.avc has no packed setting in either case.
    const std::string p = packed_first ? "true" : "false";
    // The counts asserted by the tests below come from this text. one.avc gives 3 names ("#note"
    // is not counted) and 3 + 2 records, two.avc gives 2 names and 4 records. A change to a line
    // or record here must be carried into those numbers.
    return R"({"sets": {"ovu.set": {"verdicts": "1f", "lines": ["; a comment", " blank.avc", "one.avc", "", "two.avc"]}},
  "bases": {
    "one.avc": {"header_at": 64, "date": [2026, 3, 4, 10, 20, 30, 450],
      "blocks": [{"type": "names", "lines": ["Alpha.Beta.Gamma", "#note", "..Delta", "Other"], "packed": )" +
           p + R"(},
                 {"type": "records", "kind": 4, "packed": )" +
           p + R"(, "records": [
                    {"k": 0, "off1": 1, "val": 2, "mask": 1, "name": "Alpha.Beta.Gamma"},
                    {"k": 3, "off1": 4, "val": 5, "mask": 2, "sum1": 6, "name": "..Delta"},
                    {"k": 9, "name": "Other", "cure": 1, "p1": 7}]},
                 {"type": "raw", "block_type": 1, "hex": "00112233"},
                 {"type": "records", "kind": 3, "packed": )" +
           p + R"(, "records": [
                    {"k": 1, "name": "Other"}, {"k": 2, "name": "..Delta"}]}]},
    "two.avc": {"header_at": 144, "date": [2026, 5, 1, 0, 0, 0, 0],
      "blocks": [{"type": "names", "lines": ["Heur.One", "Heur.Two"]},
                 {"type": "records", "kind": 5, "records": [
                    {"name": "Heur.One"}, {"name": "Heur.Two"}, {"name": "Heur.One"}, {"len2": 3, "name": "Heur.Two"}]}]}}})";
}

// Loads the folder once and compares the totals in LPS, the per-file tables and the message log
// with what two_bases() describes, so a block counted twice or dropped shows up in at least one of
// them.
TEST(KernelLoad, GeneratedFolderLoadsWithItsCounts) {
    TempDir dir;
    generate_folder(dir, two_bases());
    MessageLog log;
    Kernel k;
    ASSERT_TRUE(k.ok);
    ASSERT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);

    const LPS& l = lps();
    // The per-kind counters add up over the files of the set: kinds 4 and 3 come from one.avc,
    // kind 5 from two.avc, and 3 + 2 + 4 gives the 9 in the total.
    EXPECT_EQ(l.records_per_kind[4], 3u);
    EXPECT_EQ(l.records_per_kind[3], 2u);
    EXPECT_EQ(l.records_per_kind[5], 4u);
    EXPECT_EQ(l.records, 9u);
    EXPECT_EQ(l.virus_names, 5u);  // the comment line is not a name
    EXPECT_EQ(l.base_files, 2u);
    // The set's "verdicts" value is hexadecimal text, so "1f" arrives as 0x1F, which is 31.
    EXPECT_EQ(l.verdicts, 0x1F);
    // The newest date is taken over as a whole, not field by field. 1 May beats 4 March, so the
    // day is 1 although the older file has 4, and the time is 0 although the older file has
    // 10:20:30.
    EXPECT_EQ(l.newest.year, 2026);
    EXPECT_EQ(l.newest.month, 5);
    EXPECT_EQ(l.newest.day, 1);
    EXPECT_EQ(l.newest.time, 0u);
    EXPECT_STREQ(l.set_path, dir.file("ovu.set").c_str());

    // An ASSERT, because the lines below index into the vector and would read past its end if a
    // file were missing.
    ASSERT_EQ(k->bases().size(), 2u);
    EXPECT_EQ(k->bases()[0]->modules[0].size(), 1u);  // the standard-entry module
    EXPECT_EQ(log.count(msg::kBaseDate), 2u);
    EXPECT_EQ(log.count(msg::kBaseDone), 2u);
    EXPECT_EQ(log.count(msg::kEntryMissing), 0u);
    EXPECT_EQ(log.count(msg::kBadBase), 0u);
    EXPECT_EQ(log.count(msg::kBaseOpenFailed), 0u);  // the line " blank.avc" is ignored
    // One 264 after each header, each accepted block and each finished file;
    // the block of type 1 is skipped without one.
    EXPECT_EQ(log.count(msg::kProgress), (1u + 4u + 1u) + (1u + 3u + 1u));
    // The set itself is checked first, then the bases in the order of their lines. The comment
    // line, the empty line and " blank.avc" cause no check.
    EXPECT_EQ(
        log.texts(msg::kCheckSignature),
        (std::vector<std::string>{dir.file("ovu.set"), dir.file("one.avc"), dir.file("two.avc")}));
    // An entry point that no module supplied would stay at the dummy address, so a difference from
    // it shows that the name was resolved.
    for (int e = 0; e < kStdEntryCount; ++e)
        EXPECT_NE(k->std_entry(static_cast<StdEntry>(e)), k->dummy_address());

    // Record names point into the names block and compose to full names.
    const LoadedBase& one = *k->bases()[0];
    const char* names[] = {"Alpha.Beta.Gamma", "Alpha.Beta.Delta", "Other"};
    // Record 1 is stored as "..Delta". Its two leading dots take over the first two parts of the
    // preceding name, "Alpha.Beta.Gamma", which gives "Alpha.Beta.Delta"; the "#note" line between
    // them does not break the chain.
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t address = 0;
        // After loading, the name field holds a 32-bit address instead of an offset. It sits at a
        // byte offset that differs by kind, so it is copied out rather than read through a cast
        // pointer, which would need alignment.
        std::memcpy(&address, one.record(4, i) + kRecordNameOffset[4], 4);
        char buffer[512];
        EXPECT_STREQ(engine_object_name(buffer, address), names[i]);
    }
    char buffer[512];
    EXPECT_STREQ(engine_object_name(buffer, "Alpha"), "");  // not a line of the bases
}

// Loads the same content once packed and once plain and compares the records byte by byte, so
// unpacking must leave no trace in the tables.
TEST(KernelLoad, PackedAndUnpackedBlocksLoadTheSameRecords) {
    TempDir packed_dir, plain_dir;
    generate_folder(packed_dir, two_bases(true));
    generate_folder(plain_dir, two_bases(false));
    // One log outlives both rounds, so the kBadBase count at the end covers both loads, while each
    // round gets a Kernel of its own.
    MessageLog log;
    std::vector<std::string> seen[2];
    for (int round = 0; round < 2; ++round) {
        Kernel k;
        ASSERT_TRUE(k.ok);
        const TempDir& dir = round == 0 ? packed_dir : plain_dir;
        ASSERT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
        const LoadedBase& base = *k->bases()[0];
        // These are the two record kinds that one.avc holds, and the ones whose storage the flag
        // switches.
        for (int kind : {3, 4}) {
            for (uint32_t i = 0; i < base.record_counts[kind]; ++i) {
                const uint8_t* r = base.record(kind, i);
                const int at = kRecordNameOffset[kind];
                uint32_t name = 0;
                std::memcpy(&name, r + at, 4);
                char text[512];
                // The record is compared without its four name bytes: those hold an address that
                // may differ from load to load. The bytes before and after are joined, and the
                // composed name stands in for the address.
                std::string bytes(reinterpret_cast<const char*>(r), at);
                bytes += std::string(reinterpret_cast<const char*>(r) + at + 4,
                                     kRecordSize[kind] - at - 4);
                seen[round].push_back(bytes + "|" + engine_object_name(text, name));
            }
        }
    }
    // Two empty lists would also be equal, so the size is pinned first: 2 records of kind 3 plus 3
    // of kind 4.
    EXPECT_EQ(seen[0].size(), 5u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(log.count(msg::kBadBase), 0u);
}

// With "std_entry" false the generator leaves out the module that supplies the standard entry
// points. The load then answers 0, although the base file itself is well formed and stays in the
// list.
TEST(KernelLoad, MissingStandardEntryPointsFailTheLoad) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}},
    "bases": {"a.avc": {"std_entry": false, "blocks": [{"type": "names", "lines": ["X"]}]}}})");
    MessageLog log;
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 0);
    // One message goes out per missing name, and the comparison fixes their order as well as their
    // number.
    EXPECT_EQ(
        log.texts(msg::kEntryMissing),
        (std::vector<std::string>{"_DoStdJump", "_IsProgram", "_GetFirstEntry", "_GetNextEntry",
                                  "_CureStdFile", "_CureStdSector", "_GetArchOffs"}));
    // Unresolved entries hold the dummy address rather than 0, so code that compares with 0 would
    // not notice that they are missing.
    for (int e = 0; e < kStdEntryCount; ++e)
        EXPECT_EQ(k->std_entry(static_cast<StdEntry>(e)), k->dummy_address());
    EXPECT_EQ(k->bases().size(), 1u);
}

// The damaged block is number 2 counted from 0, the records of kind 5. What came before it in
// a.avc stays loaded, the rest of that file is given up, and b.avc is still read.
TEST(KernelLoad, BadChecksumKeepsTheBlocksBeforeIt) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc", "b.avc"]}},
    "bases": {"a.avc": {"corrupt_checksum": 2, "blocks": [
                 {"type": "names", "lines": ["N1", "N2"]},
                 {"type": "records", "kind": 4, "records": [{"name": "N1"}]},
                 {"type": "records", "kind": 5, "records": [{"name": "N2"}], "packed": true}]},
              "b.avc": {"blocks": [{"type": "names", "lines": ["M"]}]}}})");
    MessageLog log;
    Kernel k;
    // The standard-entry module sat after the bad block: only b.avc's counts.
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    // The file is reported once, by its path, even though more than one of its blocks is lost.
    EXPECT_EQ(log.texts(msg::kBadBase), (std::vector<std::string>{dir.file("a.avc")}));
    ASSERT_EQ(k->bases().size(), 2u);
    EXPECT_EQ(k->bases()[0]->record_counts[4], 1u);
    EXPECT_EQ(k->bases()[0]->record_counts[5], 0u);
    // The totals in LPS follow what was kept: the record of kind 4 is not taken back when a later
    // block of the same file fails.
    EXPECT_EQ(lps().records_per_kind[4], 1u);
    EXPECT_EQ(lps().records_per_kind[5], 0u);
}

// A module with an unresolved name does not make the base bad. It is reported, left without
// sections, and the next module in the same block is still linked.
TEST(KernelLoad, ModuleThatDoesNotLinkStillLoadsTheBase) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}},
    "bases": {"a.avc": {"blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_unlinkable", "kernel_names_a"]}]}}})");
    MessageLog log;
    const LPS* reported = nullptr;
    // The type behind arg depends on the code: LPS for this message, a path or name for others.
    // The code must be compared before the cast.
    log.hook = [&](uint32_t code, void* arg) {
        if (code == msg::kModuleNotLinked) reported = static_cast<const LPS*>(arg);
    };
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    EXPECT_EQ(log.count(msg::kModuleNotLinked), 1u);
    EXPECT_EQ(reported, &lps());
    // This message carries the name that could not be resolved, while kModuleNotLinked carries the
    // load state.
    EXPECT_EQ(log.texts(1031), (std::vector<std::string>{"_NoSuchKernelFunction"}));
    ASSERT_EQ(k->bases().size(), 1u);
    const auto& modules = k->bases()[0]->modules[4];
    // The failed module keeps its place in the list, so the position of a module still matches its
    // position in the block.
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_TRUE(modules[0]->sections.empty());
    EXPECT_NE(find_name(*k, "_KtOnlyInA"), 0u);
}

// Hostile base files: every malformed block is refused with 1026, never read
// out of bounds; the rest of the set still loads.
TEST(KernelLoad, MalformedBlocksAreRefused) {
    struct Case {
        const char* what;
        const char* base;
    };
    // Each row breaks one size, offset or count. Offset 4294967295 is the largest 32-bit value:
    // adding a size of 2 in 32 bits would wrap to 1 and look valid. In the module rows "ff000000"
    // is a little-endian 255, as entry length with 8 bytes present, then as skip inside an entry
    // of 12. The kind 9 rows show that a block's bounds count even when its kind has no table.
    const Case cases[] = {
        {"kind 9 beyond file",
         R"({"blocks": [{"type": "raw", "block_type": 0, "kind": 9, "hex": "0000", "offset": 4294967295}]})"},
        {"kind 9 stored beyond file",
         R"({"blocks": [{"type": "raw", "block_type": 2, "kind": 9, "hex": "0000", "stored_size": 100000}]})"},
        {"kind 9 huge unpacked size",
         R"({"blocks": [{"type": "raw", "block_type": 0, "kind": 9, "hex": "0000", "packed": true, "unpacked_size": 4000000000}]})"},
        {"count too large",
         R"({"blocks": [{"type": "names", "lines": ["A"]}, {"type": "records", "kind": 4, "count": 3, "records": [{"name": "A"}, {"name": "A"}]}]})"},
        {"unpacked size",
         R"({"blocks": [{"type": "names", "lines": ["A", "B"], "packed": true, "unpacked_size": 5}]})"},
        {"huge unpacked size",
         R"({"blocks": [{"type": "names", "lines": ["A"], "packed": true, "unpacked_size": 4000000000}]})"},
        {"stored beyond file",
         R"({"blocks": [{"type": "names", "lines": ["A"], "stored_size": 100000}]})"},
        {"offset beyond file",
         R"({"blocks": [{"type": "names", "lines": ["A"], "offset": 4294967295}]})"},
        {"table beyond file",
         R"({"bad_block_count": 1000, "blocks": [{"type": "names", "lines": ["A"]}]})"},
        {"module entry too long",
         R"({"blocks": [{"type": "raw", "block_type": 2, "kind": 4, "count": 1, "hex": "ff00000000000000"}]})"},
        {"module skip too long",
         R"({"blocks": [{"type": "raw", "block_type": 2, "kind": 4, "count": 1, "hex": "0c000000ff000000aabbccdd"}]})"},
        {"module count too large",
         R"({"blocks": [{"type": "raw", "block_type": 2, "kind": 4, "count": 2, "hex": "0800000000000000"}]})"},
        {"magic at 32", R"({"header_at": 32})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // good.avc is empty apart from the standard-entry module that the generator adds. It
        // follows the bad file, so an answer of 1 shows that the load went on and found the entry
        // points.
        generate_folder(dir,
                        std::string(R"({"sets": {"ovu.set": {"lines": ["bad.avc", "good.avc"]}},
      "bases": {"bad.avc": )") +
                            c.base + R"(, "good.avc": {}}})");
        MessageLog log;
        Kernel k;
        EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
        // Comparing the whole list also rules out a second report for the same file and a report
        // for good.avc.
        EXPECT_EQ(log.texts(msg::kBadBase), (std::vector<std::string>{dir.file("bad.avc")}));
        // Matters most for "count too large": the block announces 3 records and holds 2, and it is
        // dropped whole instead of keeping the 2 that fit.
        EXPECT_EQ(lps().records, 0u);
    }
}

// Bases made for a newer engine: record and module blocks of a kind beyond
// the eight tables are skipped, and the rest of the file loads.
TEST(KernelLoad, BlocksOfUnknownKindsAreSkipped) {
    struct Case {
        const char* what;
        const char* extra;
    };
    // Kinds 0 to 7 have tables, so 8 is the first one outside and 65535 lies far beyond. The last
    // row claims 7 modules in a single byte and is still no error, because the content of a
    // skipped block is not parsed.
    const Case cases[] = {
        {"records of kind 9",
         R"({"type": "raw", "block_type": 0, "kind": 9, "count": 1, "hex": "00112233"})"},
        {"packed records of kind 9",
         R"({"type": "raw", "block_type": 0, "kind": 9, "count": 1, "hex": "00112233", "packed": true})"},
        {"records of kind 8", R"({"type": "records", "kind": 8, "count": 1, "records": []})"},
        {"modules of kind 8",
         R"({"type": "raw", "block_type": 2, "kind": 8, "count": 1, "hex": "0800000000000000"})"},
        {"modules of kind 65535",
         R"({"type": "raw", "block_type": 2, "kind": 65535, "count": 7, "hex": "ff"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The unknown block sits between the names and the records that use them, so the skip must
        // neither lose the names block nor the place in the block table.
        generate_folder(dir, std::string(R"({"sets": {"ovu.set": {"lines": ["new.avc"]}},
      "bases": {"new.avc": {"blocks": [{"type": "names", "lines": ["N"]}, )") +
                                 c.extra + R"(,
        {"type": "records", "kind": 4, "records": [{"name": "N"}]}]}}})");
        MessageLog log;
        Kernel k;
        ASSERT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
        EXPECT_EQ(log.count(msg::kBadBase), 0u);
        // The record of kind 4 after the skipped block is present, and the total of 1 shows that
        // the skipped block's own count was not added.
        EXPECT_EQ(lps().records_per_kind[4], 1u);
        EXPECT_EQ(lps().records, 1u);
        ASSERT_EQ(k->bases().size(), 1u);
        // Header, the names, records and standard-entry blocks, the end: none
        // for the skipped block.
        EXPECT_EQ(log.count(msg::kProgress), 1u + 3u + 1u);
    }
}

// The names block is "Abc" plus a line feed, 4 bytes, so offsets 0 to 3 are inside it and 4 is the
// first one outside. One bad offset drops the whole table of its block, but not the blocks after
// it.
TEST(KernelLoad, NameOffsetsOutsideTheNamesBlockDropTheTable) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}},
    "bases": {"a.avc": {"blocks": [{"type": "names", "lines": ["Abc"]},
       {"type": "records", "kind": 4, "records": [{"name": "Abc"}, {"name_offset": 4}]},
       {"type": "records", "kind": 5, "records": [{"name_offset": 3}]},
       {"type": "records", "kind": 6, "records": [{"name_offset": 4294967295}]}]}}})");
    MessageLog log;
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    // Kinds 4 and 6 are reported, one message each; unlike a wrong checksum, a bad name offset
    // does not end the file.
    EXPECT_EQ(log.count(msg::kBadBase), 2u);
    const LoadedBase& base = *k->bases()[0];
    // The first record of this table had a valid name, yet it goes too: a table is kept or dropped
    // as a unit.
    EXPECT_EQ(base.record_counts[4], 0u);
    EXPECT_EQ(base.record_counts[5], 1u);  // offset 3: the line feed ending "Abc"
    EXPECT_EQ(base.record_counts[6], 0u);
    EXPECT_EQ(lps().records, 1u);
}

// Kind 7 records carry a name offset, which cannot be resolved without a names block, so their
// table is refused even though the record is otherwise empty. Kind 1 does not depend on one and
// loads.
TEST(KernelLoad, RecordsWithoutNamesBlockAreRefused) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}},
    "bases": {"a.avc": {"blocks": [{"type": "records", "kind": 7, "records": [{}]},
                                   {"type": "records", "kind": 1, "records": [{"n": 1}]}]}}})");
    MessageLog log;
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    EXPECT_EQ(log.count(msg::kBadBase), 1u);
    EXPECT_EQ(k->bases()[0]->record_counts[7], 0u);
    EXPECT_EQ(k->bases()[0]->record_counts[1], 1u);  // jump records have no name
}

// Both modules define "_KtShared", which returns 1 in kernel_names_a and 2 in kernel_names_b, so
// the value of the call tells whose code is in use.
TEST(KernelLoad, UnloadAndReloadLeaveNoOldNames) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"a.set": {"lines": ["a.avc"]}, "b.set": {"lines": ["b.avc"]}},
    "bases": {"a.avc": {"blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_names_a"]}]},
              "b.avc": {"blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_names_b"]}]}}})");
    MessageLog log;
    Kernel k;
    ASSERT_EQ(engine_load_bases(dir.file("a.set").c_str()), 1);
    EXPECT_NE(find_name(*k, "_KtOnlyInA"), 0u);
    EXPECT_EQ(k->call_base(find_name(*k, "_KtShared"), {}), 1u);

    // Loading a second set replaces the first without an explicit unload; names that came only
    // from the first set must be gone.
    ASSERT_EQ(engine_load_bases(dir.file("b.set").c_str()), 1);
    EXPECT_EQ(find_name(*k, "_KtOnlyInA"), 0u);
    EXPECT_EQ(k->call_base(find_name(*k, "_KtShared"), {}), 2u);
    EXPECT_EQ(log.count(1030), 0u);  // a fresh load starts from the exports only

    // A null path unloads and counts as success. The name table then falls back to the exports,
    // and even the names of the standard-entry module disappear.
    EXPECT_EQ(engine_load_bases(nullptr), 1);
    EXPECT_TRUE(k->bases().empty());
    EXPECT_EQ(k->names().size(), static_cast<size_t>(kExportCount));
    EXPECT_EQ(find_name(*k, "_KtShared"), 0u);
    EXPECT_EQ(find_name(*k, "_GetFirstEntry"), 0u);
}

// Within one set the last definition of a name wins. a.avc goes without the standard-entry module
// so that b.avc alone defines those names; otherwise they would also turn up among the replaced
// names.
TEST(KernelLoad, LaterModuleReplacesAName) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc", "b.avc", "a.avc"]}},
    "bases": {"a.avc": {"std_entry": false, "blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_names_a"]}]},
              "b.avc": {"blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_names_b"]}]}}})");
    MessageLog log;
    Kernel k;
    ASSERT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    EXPECT_EQ(k->bases().size(), 3u);  // a file listed twice loads twice
    // b replaces a's "_KtShared", the second a replaces b's and its own "_KtOnlyInA".
    EXPECT_EQ(log.texts(1030), (std::vector<std::string>{"_KtShared", "_KtShared", "_KtOnlyInA"}));
    // The second a.avc is the last to define the name, so its version answers 1 where b's would
    // answer 2.
    EXPECT_EQ(k->call_base(find_name(*k, "_KtShared"), {}), 1u);
}

TEST(KernelLoad, SignatureAnswersDecideWhatLoads) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc", "b.avc", "c.avc"]}},
    "bases": {"a.avc": {}, "b.avc": {"std_entry": false, "blocks": [{"type": "names", "lines": ["B"]}]},
              "c.avc": {"std_entry": false, "blocks": [{"type": "names", "lines": ["C"]}]}}})");
    struct Case {
        const char* what;
        std::map<std::string, uint32_t> verdicts;  // answer of 2048 per file name
        uint32_t answer_2049;
        uint32_t answer_2050;
        size_t bases;
        size_t cannot_open, base_bad, set_bad;
    };
    // The columns after the verdicts are the answers to 2049 and 2050, then the expected bases,
    // cannot-open, bad-base and bad-set counts. In "bad base stops" the answer 1 ends the load at
    // b.avc, so a.avc remains and c.avc is not reached; with answer 0 only b.avc is left out and 2
    // remain.
    const Case cases[] = {
        {"all valid", {}, 0, 0, 3, 0, 0, 0},
        {"unopenable base skipped", {{"b.avc", kSignatureCannotOpen}}, 0, 0, 2, 1, 0, 0},
        {"unusable base skipped", {{"a.avc", kSignatureUnusable}}, 0, 0, 2, 1, 0, 0},
        {"bad base skipped", {{"b.avc", 7}}, 0, 0, 2, 0, 1, 0},
        {"bad base stops", {{"b.avc", 7}}, 1, 0, 1, 0, 1, 0},
        {"bad set used anyway", {{"ovu.set", 7}}, 0, 0, 3, 0, 0, 1},
        {"bad set refused", {{"ovu.set", 7}}, 0, 1, 0, 0, 0, 1},
        {"unopenable set", {{"ovu.set", kSignatureCannotOpen}}, 0, 0, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageLog log;
        log.answers[msg::kBaseSignatureBad] = c.answer_2049;
        log.answers[msg::kSetSignatureBad] = c.answer_2050;
        uint32_t next_verdict = 0;
        // The hook runs before the log gives its answer, so the verdict stored here applies to the
        // file being asked about.
        log.hook = [&](uint32_t code, void* arg) {
            if (code != msg::kCheckSignature) return;
            const std::string path = static_cast<const char*>(arg);
            // Verdicts are keyed by bare file name because the temporary folder's path changes.
            // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
            // string.
            const std::string name = path.substr(path.rfind('/') + 1);
            auto it = c.verdicts.find(name);
            // A file without an entry gets 0, the answer for a valid signature. It must be set
            // each time, or the verdict of the previous file would stay in force.
            next_verdict = it == c.verdicts.end() ? 0 : it->second;
            log.answers[msg::kCheckSignature] = next_verdict;
        };
        Kernel k;
        // The result is not compared: skipping a.avc removes the only standard-entry module of the
        // set, and a load without it answers 0 although two bases stay loaded.
        engine_load_bases(dir.file("ovu.set").c_str());
        EXPECT_EQ(k->bases().size(), c.bases);
        EXPECT_EQ(log.count(msg::kCannotOpen), c.cannot_open);
        EXPECT_EQ(log.count(msg::kBaseSignatureBad), c.base_bad);
        EXPECT_EQ(log.count(msg::kSetSignatureBad), c.set_bad);
    }
}

// The host sees the bytes in memory that will be loaded, so changing the file on disk between
// check and load has no effect.
TEST(KernelLoad, SignatureIsCheckedOnTheBytesThatLoad) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}}, "bases": {"a.avc": {}}})");
    MessageLog log;
    std::vector<std::string> checked;
    log.hook = [&](uint32_t code, void*) {
        if (code != msg::kCheckSignature) return;
        const auto bytes = engine_file_being_checked();
        // The bytes are copied here because the view lasts no longer than the check; after the
        // load it is empty.
        checked.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Replacing the file now must not change what is loaded.
        if (checked.size() == 2) testing::write_file(dir.file("a.avc"), "garbage");
    };
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    // The set is check 1 and a.avc is check 2, which is why the hook swaps the file at the second
    // one.
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0], "a.avc\r\n");
    // A base without "header_at" has its header at 64, and the bytes shown to the host start at
    // offset 0 of the file, not at the header.
    EXPECT_EQ(checked[1].substr(64, 4), "WP.8");
    // Had the file been read again after the check, "garbage" would have been refused as a bad
    // base.
    EXPECT_EQ(log.count(msg::kBadBase), 0u);
    EXPECT_TRUE(engine_file_being_checked().empty());
}

TEST(KernelLoad, MissingFilesAskTheHostToRetry) {
    TempDir dir;
    generate_folder(
        dir,
        R"({"sets": {"ovu.set": {"lines": ["late.avc", "never.avc"]}}, "bases": {"x.avc": {}}})");
    MessageLog log;
    int base_asks = 0;
    log.hook = [&](uint32_t code, void* arg) {
        if (code != msg::kBaseOpenFailed) return;
        ++base_asks;
        const std::string path = static_cast<const char*>(arg);
        // The host supplies the late file at the first request and retries.
        if (path == dir.file("late.avc")) std::filesystem::copy_file(dir.file("x.avc"), path);
        // Answer 1 makes the kernel try the same path again, and 0 gives it up. late.avc opens on
        // the retry and never.avc is dropped, so there are 2 requests in all.
        log.answers[msg::kBaseOpenFailed] = path == dir.file("late.avc") ? 1 : 0;
    };
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    EXPECT_EQ(base_asks, 2);
    EXPECT_EQ(k->bases().size(), 1u);
    // A base that the host supplied in time is not reported; the message is for the one that was
    // given up.
    EXPECT_EQ(log.texts(msg::kCannotOpen), (std::vector<std::string>{dir.file("never.avc")}));

    // From here a new log receives the messages, so its count covers just the missing set. That
    // load answers 0 and also leaves none of the earlier bases behind.
    MessageLog missing_set;
    EXPECT_EQ(engine_load_bases(dir.file("none.set").c_str()), 0);
    EXPECT_EQ(missing_set.count(msg::kSetOpenFailed), 1u);
    EXPECT_TRUE(k->bases().empty());
}

// Answering 1 to the date message rejects a file after its header was read but before its blocks,
// so neither its names nor its date reach the results.
TEST(KernelLoad, HostCanRejectAHeaderAndListNames) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc", "b.avc"]}},
    "bases": {"a.avc": {"date": [2025, 1, 1, 0, 0, 0, 0], "blocks": [{"type": "names", "lines": ["A1", "#c", "A2"]}]},
              "b.avc": {"date": [2026, 1, 1, 0, 0, 0, 0], "blocks": [{"type": "names", "lines": ["B1"]}]}}})");
    MessageLog log;
    int headers = 0;
    log.hook = [&](uint32_t code, void*) {
        // The counter makes the second header, that of b.avc, the rejected one; it relies on the
        // files being read in the order of the set.
        if (code == msg::kBaseDate) log.answers[msg::kBaseDate] = ++headers == 2 ? 1 : 0;
    };
    Kernel k;
    // Name listing is switched on just around the load and off again afterwards, so that later
    // loads do not send a message per name.
    set_callback_names(1);
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    set_callback_names(0);
    EXPECT_EQ(k->bases().size(), 1u);
    // "#c" is a comment line and is not sent, and "B1" is missing because b.avc was turned down at
    // its header.
    EXPECT_EQ(log.texts(msg::kVirusName), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(lps().newest.year, 2025);  // the rejected file's date is not taken
}

// Watches the progress fields at each message. The set has a single base on purpose: with a second
// one the position would start again and the ordering below would not hold.
TEST(KernelLoad, LoadsAreMeasuredInLps) {
    TempDir dir;
    generate_folder(dir, R"({"sets": {"ovu.set": {"lines": ["a.avc"]}}, "bases": {"a.avc": {}}})");
    const auto size = std::filesystem::file_size(dir.file("a.avc"));
    MessageLog log;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    log.hook = [&](uint32_t code, void* arg) {
        if (code == msg::kProgress) {
            const LPS* l = static_cast<const LPS*>(arg);
            // The two values are copied at the time of the message, since the same LPS object is
            // updated as the load goes on.
            progress.emplace_back(l->file_processed, l->file_size);
        }
    };
    Kernel k;
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    ASSERT_FALSE(progress.empty());
    // The last message comes when the file is finished, so the position must have reached the size
    // of the file on disk.
    EXPECT_EQ(progress.back(),
              std::make_pair(static_cast<uint32_t>(size), static_cast<uint32_t>(size)));
    // The position may stay equal between two messages but may not go back, and it stays within
    // the file size.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1].first, progress[i].first);
        EXPECT_LE(progress[i].first, progress[i].second);
    }
    EXPECT_STREQ(lps().base_path, dir.file("a.avc").c_str());
}

TEST(KernelLoad, SignedFolderCarriesTrailersAndLoads) {
    TempDir dir;
    const std::string key = dir.file("test-key.json");
    // The single quotes keep the key name, which contains spaces, and the paths as one argument
    // each in the shell command.
    ASSERT_TRUE(testing::run_qivgen("keygen 'QIV kernel test signing key' '" + key + "' '" +
                                    dir.file("test-key.pub") + "'"));
    generate_folder(dir, R"({"sign_keys": [")" + key + R"("],
    "sets": {"ovu.set": {"lines": ["a.avc"]}},
    "bases": {"a.avc": {"blocks": [{"type": "names", "lines": ["N"]},
                                   {"type": "records", "kind": 4, "records": [{"name": "N"}], "packed": true}]}}})");
    for (const char* name : {"ovu.set", "a.avc"}) {
        const std::string bytes = testing::read_file(dir.file(name));
        // The trailer is the last 64 bytes. A longer file proves that there is content before it
        // and keeps the position size - 64 in range.
        ASSERT_GT(bytes.size(), 64u);
        // The trailer opens with a line break and "; ", so in a set file it reads as a comment
        // line of its own and adds no base name.
        EXPECT_EQ(bytes.substr(bytes.size() - 64, 4), "\r\n; ") << name;
        EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xAD\xAD") << name;
    }
    MessageLog log;
    Kernel k;
    // The trailer follows the data that the block table describes, so the signed base loads like
    // an unsigned one, packed records included.
    EXPECT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
    EXPECT_EQ(lps().records_per_kind[4], 1u);
    EXPECT_EQ(log.count(msg::kBadBase), 0u);
}

}  // namespace
}  // namespace qivkernel
