// Signature 5 checks on files signed by the generator with a test key that
// the tests set as the built-in key.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "qivtest/temp_dir.h"
#include "support/signature5.h"
#include "updtest/recording.h"

namespace {

std::string fixture(const std::string& name) {
    return std::string(UPD_FIXTURES) + "/" + name;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::string text = qivtest::read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The test key is the built-in key while the fixture lives.
class Signature5 : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = file_bytes(fixture("test.key"));
        ASSERT_FALSE(key_.empty());
        ASSERT_EQ(sign_set_builtin_pubkey(key_.data()), 0);
    }
    void TearDown() override { sign_set_builtin_pubkey(nullptr); }

    // The 58 bytes that start 60 bytes before the end of the file.
    static std::string text_of(const std::string& path) {
        std::string all = qivtest::read_text(path);
        return all.substr(all.size() - 60, 58);
    }

    std::vector<uint8_t> key_;
};

TEST_F(Signature5, FilesAndBuffers) {
    EXPECT_TRUE(VRUPD::checkSignature5File(fixture("signed.dat")));
    EXPECT_FALSE(VRUPD::checkSignature5File(fixture("changed.dat")));
    EXPECT_FALSE(VRUPD::checkSignature5File(fixture("other.dat")));
    EXPECT_FALSE(VRUPD::checkSignature5File(fixture("short59.dat")));
    EXPECT_FALSE(VRUPD::checkSignature5File(fixture("missing.dat")));

    EXPECT_TRUE(VRUPD::checkSignature5Buffer(file_bytes(fixture("signed.dat"))));
    EXPECT_FALSE(VRUPD::checkSignature5Buffer(file_bytes(fixture("changed.dat"))));
    EXPECT_FALSE(VRUPD::checkSignature5Buffer({}));

    // Only the built-in key counts: with the product's key back, the test
    // file no longer verifies.
    sign_set_builtin_pubkey(nullptr);
    EXPECT_FALSE(VRUPD::checkSignature5File(fixture("signed.dat")));
}

TEST_F(Signature5, SignatureText) {
    char text[VRUPD::kSignature5TextSize + 1] = {};
    updtest::RecordingLog log;
    ASSERT_TRUE(VRUPD::readSignature5Text(fixture("signed.dat"), text, &log));
    EXPECT_EQ(std::string(text, VRUPD::kSignature5TextSize), text_of(fixture("signed.dat")));
    EXPECT_EQ(std::strlen(text), size_t(VRUPD::kSignature5TextSize));
    EXPECT_TRUE(log.lines().empty());

    // 59 bytes: one short of the 60 the text needs.
    EXPECT_FALSE(VRUPD::readSignature5Text(fixture("short59.dat"), text, &log));
    EXPECT_TRUE(log.has("Failed to extract signature from file '" + fixture("short59.dat") +
                        "', failed to read file, last error '"))
        << log.all();
    log.clear();
    EXPECT_FALSE(VRUPD::readSignature5Text(fixture("missing.dat"), text, &log));
    EXPECT_TRUE(log.has("Failed to get signature from file '" + fixture("missing.dat") +
                        "', failed to open file, last error 'No such file or directory(2)'"))
        << log.all();
    EXPECT_FALSE(VRUPD::readSignature5Text(fixture("missing.dat"), text, nullptr));
}

TEST_F(Signature5, Etalon) {
    const std::string signed_text = text_of(fixture("signed.dat"));
    ASSERT_EQ(signed_text.size(), 58u);
    updtest::RecordingLog log;
    EXPECT_TRUE(VRUPD::checkSignature5Etalon(fixture("signed.dat"), signed_text, &log));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    // The same text, content changed after signing: the inside check fails.
    EXPECT_EQ(text_of(fixture("changed.dat")), signed_text);
    EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture("changed.dat"), signed_text, &log));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Inside signature 5 check against etalon failed for file '" +
                                       fixture("changed.dat") + "', actually '" + signed_text +
                                       "' expected '" + signed_text + "'"});

    // An etalon differing in its last character fails before any verification:
    // the file whose content changed gives the same message as a sound one.
    std::string wrong = signed_text;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    for (const char* name : {"signed.dat", "changed.dat"}) {
        log.clear();
        EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture(name), wrong, &log));
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "Wrong signature 5 for file '" + fixture(name) +
                                   "', actually '" + signed_text + "' expected '" + wrong + "'"});
    }
    // The etalon is compared whole: a longer one does not match.
    log.clear();
    EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture("signed.dat"), signed_text + "x", &log));
    EXPECT_TRUE(log.has("Wrong signature 5 for file"));

    log.clear();
    EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture("signed.dat"), "", &log));
    EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture("missing.dat"), "", &log));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(VRUPD::checkSignature5Etalon(fixture("short59.dat"), signed_text, &log));
    EXPECT_TRUE(log.has("Failed to extract signature from file"));
    EXPECT_TRUE(VRUPD::checkSignature5Etalon(fixture("signed.dat"), signed_text, nullptr));
}

}  // namespace
