// Boot records: sector records matched on a disk-image file, their cure
// through the standard sector cure, and the host's answers.
#include <gtest/gtest.h>

#include <string>

#include "files/disk_io.h"
#include "scan_test_support.h"

namespace qivkernel {
namespace {

using testing::read_file;
using testing::ScanFixture;
using testing::write_file;

constexpr char kBootSignature[] = "BOOT-VIRUS-SIGNATURE-0123456789";

class Sectors : public ScanFixture {
protected:
    // The cure bytes combine object mask and method: 65 is 0x40 + 1 and 130 is 0x80 + 2, so the
    // object type of a scan decides which variant applies.
    void SetUp() override {
        // Cure variant 1: for the master boot record (mask 0x40), method 1 with
        // the built-in image of type 16; variant 2: for boot records (0x80),
        // method 2 (no cure).
        load_blocks(std::string(R"([{"type": "names", "lines": ["Boot.Test"]},
        {"type": "records", "kind": 3, "records": [{"signature_text": ")") +
                        kBootSignature +
                        R"(", "at": 1024, "split": 10, "name": "Boot.Test",
                        "cure1": 65, "cure1_p3": 16, "cure2": 130}]},
        {"type": "modules", "kind": 0, "modules": ["sector_std_entry"]}])",
                    R"("std_entry": false,)");
        image = work.file("disk.img");
    }
    // Builds a zeroed image of 64 sectors (32768 bytes), overwrites it at the same path and makes
    // it the disk the engine reads. A failed ASSERT here leaves only this helper, and the test
    // goes on.
    void write_image(bool infected) {
        std::string sectors(64 * 512, '\0');
        // The signature goes in without its NUL, 31 bytes over 31, so the image keeps its size.
        if (infected) sectors.replace(0, sizeof kBootSignature - 1, kBootSignature);
        write_file(image, sectors);
        ASSERT_EQ(qivio::set_disk_image_path(image.c_str()), 1);
    }
    // Fills the object by hand because the fixture's scan() sets neither type nor disk. Storing it
    // in objects lets TearDown free it, and clearing seen makes the counts cover this scan alone.
    ScanObject* scan_boot(uint16_t type, uint32_t options) {
        ScanObject* o = engine_new_object();
        objects.push_back(o);
        std::strcpy(o->name, "disk0");
        o->type = type;
        o->disk = 0x80;
        o->options = options;
        seen.clear();
        engine_scan_object(o);
        return o;
    }
    std::string image;
};

TEST_F(Sectors, RecordMatchesMasterBootRecordOfDiskImage) {
    write_image(true);
    ScanObject* o = scan_boot(kObjectMasterBoot, 0x1000);
    EXPECT_NE(o->result & result::kInfected, 0u);
    ASSERT_EQ(count(514), 1u);
    EXPECT_EQ(first(514)->finding, "Boot.Test");
    EXPECT_EQ(o->drive, 0x80);  // type 17 takes the disk byte as drive

    write_image(false);
    o = scan_boot(kObjectMasterBoot, 0x1000);
    EXPECT_EQ(o->result & result::kInfected, 0u);
    EXPECT_EQ(count(514), 0u);
    EXPECT_EQ(count(512), 1u);
}

TEST_F(Sectors, CureWritesBuiltInImageAndChecksAgain) {
    write_image(true);
    ScanObject* o = scan_boot(kObjectMasterBoot, 0x2000);
    EXPECT_EQ(o->result & (result::kInfected | result::kCured | result::kNotCured),
              result::kInfected | result::kCured);
    // codes() keeps the order of sending, so this checks that 514 came before 515 and that 522 was
    // not sent.
    EXPECT_EQ(codes({514, 515, 522}), (std::vector<uint32_t>{514, 515}));
    const std::string sector = read_file(image).substr(0, 512);
    // The infected sector began with 'B' and ended in zeros, so these bytes can only come from the
    // cure. The casts are needed because a signed char would make 0xFA negative.
    EXPECT_EQ(static_cast<uint8_t>(sector[0]), 0xFA);
    EXPECT_EQ(static_cast<uint8_t>(sector[510]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(sector[511]), 0xAA);
}

// The same infected image scanned as a boot record selects variant 130, whose method 2 cures
// nothing, so the signature must still be on disk afterwards.
TEST_F(Sectors, BootRecordWithoutCureVariantIsNotCured) {
    write_image(true);
    ScanObject* o = scan_boot(kObjectBoot, 0x2000);
    EXPECT_NE(o->result & result::kNotCured, 0u);
    EXPECT_EQ(o->result & result::kCured, 0u);
    EXPECT_EQ(count(266), 1u);
    EXPECT_EQ(count(522), 1u);
    EXPECT_EQ(read_file(image).substr(0, sizeof kBootSignature - 1), kBootSignature);
}

TEST_F(Sectors, HostDeclaringSectorCleanRestartsAtMostTwelveTimes) {
    write_image(true);
    log.answers[263] = 7;
    ScanObject* o = scan_boot(kObjectMasterBoot, 0);
    // Thirteen is the first pass plus twelve restarts.
    EXPECT_EQ(count(263), 13u);
    EXPECT_EQ(o->result & result::kNotCured, 0u);
}

}  // namespace
}  // namespace qivkernel
