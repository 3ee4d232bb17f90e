// The kernel object and its entry points: the export table, the global
// instance, the trusted-process probe, and the cross-checks of the checksum
// and the decompressor against the Python generator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "kernel/base_work.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_api.h"
#include "kernel/kernel_functions.h"
#include "kernel/lz_decode.h"
#include "kernel_test_support.h"

namespace qivkernel {
namespace {

using qivtest::TempDir;
using testing::Kernel;
using testing::MessageLog;
using testing::read_file;
using testing::run_generator;
using testing::write_file;

// A new kernel holds the exports and nothing else. Their names, order and addresses are pinned
// here, since modules of the bases link against these names.
TEST(KernelObject, ExportTableIsCompleteAndInOrder) {
    Kernel k;
    ASSERT_TRUE(k.ok);
    const std::vector<const NameEntry*> entries = k->names().list();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kExportCount));
    const char* expected[kExportCount] = {
        "_Header",           "_Page_C",    "_Page_A",    "_Page_B",       "_Page_E",
        "_Full_Name",        "_Name",      "_Ext",       "_Zip_Name",     "_Object_Type",
        "_Sub_Type",         "_Disk",      "_Drive",     "_RFlags",       "_File_Length",
        "_Area_Owner",       "_Printf",    "_Check_Sum", "__DoJump",      "__Read",
        "__Write",           "__Seek",     "__Ch_Size",  "__Read_13",     "__Write_13",
        "__Read_25",         "__Write_26", "__LSeek",    "__Copy_P_File", "__P_Read",
        "__P_Seek",          "__V_Read",   "__V_Write",  "__V_Seek",      "__S_Save",
        "__S_Load",          "__CheckExt", "__Rotate",   "__NextVolume",  "_New",
        "_Delete",           "_P_N",       "_AFlags",    "_Disk_Max_CX",  "_Disk_Max_DH",
        "_Get_Sector_Image", "_Peek",      "_Poke",      "_SavePages"};
    // Fields of the shared page, given as byte offsets from its start: "_Page_A" must resolve to
    // page_address() + 1024. Moving a field in the page layout means changing this table, and
    // bases that use the name see the new address.
    const std::map<std::string, uint32_t> fields = {
        {"_Header", 0},          {"_Page_C", 5120},      {"_Page_A", 1024},
        {"_Page_B", 2048},       {"_Page_E", 3072},      {"_Full_Name", 37893},
        {"_Name", 38408},        {"_Ext", 38412},        {"_Zip_Name", 38454},
        {"_Object_Type", 37890}, {"_Sub_Type", 37892},   {"_Disk", 37888},
        {"_Drive", 37889},       {"_RFlags", 38424},     {"_File_Length", 38420},
        {"_Area_Owner", 38432},  {"_P_N", 38436},        {"_AFlags", 38970},
        {"_Disk_Max_CX", 38966}, {"_Disk_Max_DH", 38968}};
    std::set<uint32_t> thunks;
    for (int i = 0; i < kExportCount; ++i) {
        const NameEntry& e = *entries[i];
        ASSERT_TRUE(e.name.has_value());
        EXPECT_EQ(*e.name, expected[i]) << i;
        // Exports have no owning module, which is what a null owner stands for here.
        EXPECT_EQ(e.owner, nullptr);
        auto field = fields.find(expected[i]);
        if (field != fields.end()) {
            EXPECT_EQ(e.address, k->page_address() + field->second) << expected[i];
        } else {
            EXPECT_NE(e.address, 0u);
            // insert() reports false in second for an address seen before, so two functions
            // sharing one thunk would fail here.
            EXPECT_TRUE(thunks.insert(e.address).second) << expected[i];
        }
    }
    // 49 exports less the 20 page fields leave 29 functions, so a field missing from the table
    // above would also raise this count.
    EXPECT_EQ(thunks.size(), 29u);
    EXPECT_EQ(k->page().u32(page_offset::kAreaOwner), k->owner_token());
}

// Walks the global object through its states: absent, created, replaced and destroyed, then does
// the same with an explicit handle. The order matters, as the first block needs a process in which
// no kernel object is alive.
TEST(KernelObject, GlobalInstanceLifecycle) {
    EXPECT_EQ(engine_version(), 0x30000u);
    EXPECT_EQ(engine_instance(), nullptr);
    EXPECT_EQ(OVU_PagePtr, nullptr);
    // Without a kernel object every entry point answers 0 and touches nothing.
    EXPECT_EQ(engine_load_bases("x.set"), 0);
    EXPECT_EQ(engine_scan_object(nullptr), 0u);
    EXPECT_EQ(engine_find_entry(nullptr, 1), 0);
    EXPECT_EQ(engine_add_exclude_mask("*.x"), 0);
    char buffer[512];
    // Without a kernel the answer is a null pointer, not the empty string that a loaded kernel
    // gives for an unknown name.
    EXPECT_EQ(engine_object_name(buffer, "x"), nullptr);
    EXPECT_EQ(engine_new_object(), nullptr);
    EXPECT_EQ(c_base_work_ready(nullptr), 0u);
    EXPECT_EQ(c_base_work_load_set(nullptr, "x"), 0);
    EXPECT_EQ(engine_handle_valid(nullptr), 0);
    // A plain char buffer gets 1 as well, so the answer tells null from non-null and does not
    // prove that a kernel object is behind the pointer.
    EXPECT_EQ(engine_handle_valid(buffer), 1);

    ASSERT_EQ(engine_init(), 1);
    CBaseWork* first = engine_instance();
    EXPECT_EQ(OVU_PagePtr, &first->page());
    EXPECT_EQ(c_base_work_ready(first), 1u);
    // The answer is the number of masks after the call, 1 and then 2, while a null mask is refused
    // with 0.
    EXPECT_EQ(engine_add_exclude_mask("*.log"), 1);
    EXPECT_EQ(engine_add_exclude_mask("*.tmp"), 2);
    EXPECT_EQ(engine_add_exclude_mask(nullptr), 0);
    EXPECT_EQ(engine_set_stop(5), 5u);
    EXPECT_EQ(bdata()->stop, 5);
    ASSERT_EQ(engine_init(), 1);  // replaces the first object
    // After the second engine_init() the pointer in first is stale and must not be used. The page
    // is compared with null rather than with the old address, because a new object may be placed
    // there again.
    EXPECT_NE(OVU_PagePtr, nullptr);
    // The stop value 5 belonged to the replaced object; the new one starts at 0.
    EXPECT_EQ(bdata()->stop, 0);
    EXPECT_EQ(engine_load_bases(nullptr), 1);
    EXPECT_EQ(engine_close_current_file(), 1);
    EXPECT_EQ(engine_done(), 1);
    EXPECT_EQ(engine_instance(), nullptr);
    EXPECT_EQ(OVU_PagePtr, nullptr);
    EXPECT_EQ(bdata(), nullptr);

    // The handle functions take the object as an argument, so they are tried after engine_done()
    // has cleared the global one. The handle is dead after c_base_work_free().
    CBaseWork* handle = c_base_work_new();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(c_base_work_set_stop(handle, 3), 3u);
    EXPECT_EQ(c_base_work_load_set(handle, nullptr), 1);
    EXPECT_EQ(c_base_work_free(handle), 1);
    EXPECT_EQ(c_base_work_free(nullptr), 0);
}

// No object processing is loaded, so the scan finds nothing and returns 0. Bit 0x80 in the result
// keeps that 0 from being read as a finished clean scan.
TEST(KernelObject, ScanWithoutObjectProcessingNeverReportsClean) {
    TempDir dir;
    write_file(dir.file("f.bin"), "data");
    MessageLog log;
    Kernel k;
    ScanObject* object = engine_new_object();
    ASSERT_NE(object, nullptr);
    std::strcpy(object->name, dir.file("f.bin").c_str());
    // Set beforehand to show that a stop left over from earlier does not cancel the next scan; the
    // begin and done messages below still arrive.
    engine_set_stop(1);
    EXPECT_EQ(engine_scan_object(object), 0u);  // the stop flag is cleared first
    EXPECT_EQ(object->result & 0x80, 0x80u);
    EXPECT_EQ(log.count(msg::kObjectBegin), 1u);
    EXPECT_EQ(log.count(msg::kObjectDone), 1u);

    qivio::FileHandle h = qivio::open_named_file(dir.file("f.bin").c_str(), qivio::kAccessRead, 3,
                                                 nullptr, qivio::kDispOpenExisting);
    ASSERT_NE(h, qivio::kInvalidHandle);
    object->result = 0;
    EXPECT_EQ(engine_scan_object(object, h), 0u);
    // The scan puts a number for the passed handle into the object, and the number stays there
    // afterwards although its table entry has been removed. It must not be looked up again.
    EXPECT_NE(object->handle, 0u);
    EXPECT_EQ(bdata()->files.get(object->handle), nullptr);  // the wrapper is gone again
    // The handle was opened by the test and is closed by it; the scan takes down its wrapper and
    // leaves the closing to the caller.
    qivio::close_file_handle(h);
    engine_free_object(object);
}

// Answer 2 means that the device could not be opened, 1 that it opened but did not accept the
// request. /dev/null is a real device and still ends in 1.
TEST(KernelObject, TrustedProbeOutcomes) {
    TempDir dir;
    set_trusted_probe_device(dir.file("no-such-device").c_str());
    EXPECT_EQ(engine_trusted_probe(), 2);
    write_file(dir.file("plain"), "x");
    set_trusted_probe_device(dir.file("plain").c_str());
    EXPECT_EQ(engine_trusted_probe(), 1);  // the request is refused by a plain file
    set_trusted_probe_device("/dev/null");
    EXPECT_EQ(engine_trusted_probe(), 1);
    // The device path is a global setting that would outlast this test and its temporary folder,
    // so it is cleared again.
    set_trusted_probe_device(nullptr);
}

// Both implementations must agree bit for bit, as the generator writes the checksums that the
// loader verifies.
TEST(KernelObject, CalcSumMatchesTheGenerator) {
    TempDir dir;
    const std::string out = dir.file("sums.txt");
    ASSERT_TRUE(run_generator("calcsum 2026 200 > '" + out + "'"));
    std::istringstream lines(read_file(out));
    std::string hex, sum;
    int cases = 0;
    while (lines >> hex >> sum) {
        std::vector<uint8_t> data;
        // The generator writes "-" for empty data, since an empty word would be skipped by >> and
        // shift the pairs. Such a line checks CalcSum with length 0.
        if (hex != "-") {
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                data.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
        }
        EXPECT_EQ(CalcSum(data.data(), data.size()), std::stoul(sum, nullptr, 16)) << hex;
        ++cases;
    }
    // Without this count an empty output file would pass, because the loop would not run at all.
    EXPECT_EQ(cases, 200);
}

TEST(KernelObject, DecompressorReadsTheGeneratorsStreams) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i % 97) + (i % 13 ? " abc\n" : "\n");
    std::string random(20000, '\0');
    uint32_t x = 12345;
    // A fixed start value gives the same bytes in every run; the unsigned product wraps by
    // definition. The bytes take just the values 0 to 6, so matches are short and irregular,
    // unlike those in text.
    for (char& c : random) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>((x >> 16) % 7);
    }
    // Covers repeated lines, irregular data, empty input and one long run; 70000 is beyond 65535,
    // so a length or position kept in 16 bits would fail.
    for (const std::string& input : {text, random, std::string(), std::string(70000, 'z')}) {
        write_file(dir.file("in"), input);
        ASSERT_TRUE(run_generator("lz '" + dir.file("in") + "' '" + dir.file("out") + "'"));
        const std::string packed = read_file(dir.file("out"));
        // The extra byte gives empty input a real buffer, and it makes the decoder take the length
        // from the stream: filling the buffer would return size + 1.
        std::vector<uint8_t> out(input.size() + 1);
        const int64_t n = lz_decode(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(),
                                    out.data(), out.size());
        ASSERT_EQ(n, static_cast<int64_t>(input.size()));
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), input);
        if (!input.empty()) {
            // A stream cut short by one byte must give -1, not a shorter result, so the caller can
            // tell damage from a short block.
            EXPECT_EQ(lz_decode(reinterpret_cast<const uint8_t*>(packed.data()), packed.size() - 1,
                                out.data(), out.size()),
                      -1);
        }
    }
}

}  // namespace
}  // namespace qivkernel
