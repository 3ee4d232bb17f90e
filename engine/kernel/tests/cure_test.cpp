// Cure and delete of infected files on real temporary files: the cure entry
// of a record's module, the new check after a cure, the bound on cure
// passes, the file mode around a cure, and deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "scan_test_support.h"

namespace qivkernel {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::ScanFixture;
using testing::write_file;

constexpr char kSignature[] = "MALWARE-SIGNATURE-0123456789";
constexpr uint32_t kCure = 0x2000;
constexpr uint32_t kDelete = 0x3000;

class Cure : public ScanFixture {
protected:
    // A record for kSignature at the start of a file whose cure is the given
    // module (or none).
    void load_with_module(const char* module) {
        std::string record = std::string(R"({"signature_text": ")") + kSignature +
                             R"(", "split": 8, "name": "Test.Malware")";
        if (module != nullptr) {
            record += R"(, "module": 0})";
            load_records(
                {"Test.Malware"}, record,
                std::string(R"({"type": "modules", "kind": 4, "modules": [")") + module + "\"]}");
        } else {
            load_records({"Test.Malware"}, record + "}");
        }
    }
    std::string infected() const { return std::string(kSignature) + " and the rest of the file"; }
};

TEST_F(Cure, ModuleCureRewritesBytesAndFileIsCheckedAgain) {
    load_with_module("cure_rewrite");
    const std::string path = work.file("victim.exe");
    write_file(path, infected());
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    mode_t mode_during_cure = 0;
    extra_hook = [&](uint32_t code, void*) {
        if (code == 515) mode_during_cure = file_mode(path);
    };
    ScanObject* o = scan(path, 2 | kCure);
    EXPECT_EQ(o->result & (result::kInfected | result::kCured | result::kNotCured),
              result::kInfected | result::kCured);
    EXPECT_EQ(codes({514, 515, 522, 520}), (std::vector<uint32_t>{514, 515}));
    EXPECT_EQ(count(577), 2u);  // the cured file was checked once more
    EXPECT_EQ(first(514)->finding, "Test.Malware");
    EXPECT_EQ(read_file(path), "CURED-BY-MODULE!" + infected().substr(16));
    // Only the owner's write bit was added, and the exact mode came back.
    EXPECT_EQ(mode_during_cure, 0644u);
    EXPECT_EQ(file_mode(path), 0444u);
}

TEST_F(Cure, HostChoosesCureThroughMessage263) {
    load_with_module("cure_rewrite");
    const std::string path = work.file("victim");
    write_file(path, infected());
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    log.answers[263] = 1;
    ScanObject* o = scan(path);
    EXPECT_NE(o->result & result::kCured, 0u);
    EXPECT_EQ(count(263), 1u);
    EXPECT_EQ(file_mode(path), 0640u);
}

TEST_F(Cure, CureThatKeepsMatchingEndsAsNotCured) {
    load_with_module("cure_fake");
    const std::string path = work.file("stubborn");
    write_file(path, infected());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ScanObject* o = scan(path, 2 | kCure);
    EXPECT_NE(o->result & result::kNotCured, 0u);
    EXPECT_NE(o->result & result::kInfected, 0u);
    EXPECT_EQ(count(515), 12u);
    EXPECT_EQ(count(522), 1u);
    EXPECT_EQ(count(512), 1u);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(read_file(path), infected());
}

TEST_F(Cure, RecordWithoutCureAsksHostWhoMayDelete) {
    load_with_module(nullptr);  // the standard cure answers "cannot be cured"
    const std::string path = work.file("nocure");
    write_file(path, infected());
    ScanObject* o = scan(path, 2 | kCure);
    EXPECT_EQ(o->result & (result::kNoCure | result::kNotCured | result::kDeleted),
              result::kNoCure | result::kNotCured);
    EXPECT_EQ(codes({514, 266, 522}), (std::vector<uint32_t>{514, 266, 522}));
    EXPECT_TRUE(std::filesystem::exists(path));

    log.answers[266] = 2;
    o = scan(path, 2 | kCure);
    EXPECT_NE(o->result & result::kDeleted, 0u);
    EXPECT_EQ(o->result & result::kNotCured, 0u);
    EXPECT_EQ(count(520), 1u);
    EXPECT_EQ(count(522), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Cure, DeleteByOptionOrByHost) {
    load_with_module(nullptr);
    const std::string path = work.file("todelete");
    write_file(path, infected());
    ScanObject* o = scan(path, 2 | kDelete);
    EXPECT_EQ(o->result & (result::kDeleted | result::kDeleteRequested),
              result::kDeleted | result::kDeleteRequested);
    EXPECT_EQ(codes({514, 520, 512}), (std::vector<uint32_t>{514, 520, 512}));
    EXPECT_FALSE(std::filesystem::exists(path));

    write_file(path, infected());
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    log.answers[263] = 2;
    o = scan(path);
    EXPECT_NE(o->result & result::kDeleted, 0u);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Report only: the file stays as it was.
    write_file(path, infected());
    o = scan(path, 2 | 0x1000);
    EXPECT_EQ(o->result & (result::kDeleted | result::kCured), 0u);
    EXPECT_EQ(read_file(path), infected());
}

}  // namespace
}  // namespace qivkernel
