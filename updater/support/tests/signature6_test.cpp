// The signature 6 checker and the file signature policy on files, registries
// and index files made by the qivgen generator: a fresh key chain per build,
// whose first-level keys the tests set, and the signature 5 test key as the
// built-in key.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "engine/checksums.h"
#include "engine/file_record.h"
#include "engine/file_signatures.h"
#include "qivtest/temp_dir.h"
#include "support/signature5.h"
#include "support/signature6.h"
#include "support/signature_policy.h"
#include "updtest/callbacks.h"
#include "updtest/recording.h"
#include "zern/zern.h"

namespace {

std::string fixture(const std::string& name) {
    return std::string(UPD_FIXTURES) + "/" + name;
}

std::vector<uint8_t> bytes(const std::string& name) {
    std::string text = qivtest::read_text(fixture(name));
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> md5Of(const std::vector<uint8_t>& data) {
    uint8_t d[16];
    VRUPD::calcMD5(data.data(), uint32_t(data.size()), d);
    return std::vector<uint8_t>(d, d + 16);
}

VRUPD::FileRecord record(const std::string& name, VRUPD::FileType type = VRUPD::kFileTypeBase) {
    return VRUPD::FileRecord(name, "bases/", type, false, 0);
}

class Signature6 : public ::testing::Test {
protected:
    void SetUp() override {
        sign5Key_ = bytes("test.key");
        ASSERT_EQ(sign_set_builtin_pubkey(sign5Key_.data()), 0);
        auto keys = bytes("first.keys");
        ASSERT_EQ(ZERN_SetFirstLevelKeys(keys.data(), keys.size()), ZERN_SUCCESS);
        checker_ = VRUPD::Signature6Checker::create(&log_);
    }
    void TearDown() override {
        checker_.release();
        ZERN_SetFirstLevelKeys(nullptr, 0);
        sign_set_builtin_pubkey(nullptr);
    }
    void addChain(bool typed = true) {
        checker_.addRegistry(bytes("base.reg"));
        checker_.addRegistry(bytes("second.reg"));
        if (typed) checker_.addRegistry(bytes("typed.reg"));
    }

    std::vector<uint8_t> sign5Key_;
    updtest::RecordingLog log_;
    updtest::TestCallbacks callbacks_;
    VRUPD::Signature6Checker checker_;
};

TEST(ZernText, ResultTexts) {
    EXPECT_EQ(VRUPD::zernResultToString(ZERN_SUCCESS), "success");
    EXPECT_EQ(VRUPD::zernResultToString(ZERN_MORE_THAN_ONE_KEY), "More then one key");
    EXPECT_EQ(VRUPD::zernResultToString(ZERN_ANOTHER_BASE_REGISTRY), "Another base registry found");
    EXPECT_EQ(VRUPD::zernResultToString(1), "Unknown Zern code 1");
    EXPECT_EQ(VRUPD::zernResultToString(0xFFFFFFFFu), "Unknown Zern code 4294967295");
}

TEST_F(Signature6, AddingRegistries) {
    EXPECT_FALSE(checker_.registrySetDirty());
    checker_.addRegistry({});
    EXPECT_EQ(checker_.registryCount(), 0u);
    EXPECT_FALSE(checker_.registrySetDirty());
    checker_.addRegistry(bytes("base.reg"));
    EXPECT_TRUE(checker_.registrySetDirty());
    // The same bytes again: one entry, and no new preparation due to them.
    checker_.addRegistry(bytes("base.reg"));
    EXPECT_EQ(checker_.registryCount(), 1u);
    bool inside = false;
    STRING error;
    // Without second-level registries the preparation fails and stays due.
    EXPECT_FALSE(checker_.checkBuffer(bytes("plain.bin"), "plain.bin", inside, error));
    EXPECT_TRUE(checker_.registrySetDirty());
}

// Checks of one buffer: outcome, signature type and the error text.
TEST_F(Signature6, CheckTable) {
    struct Case {
        const char* what;
        std::vector<std::string> registries;
        std::string file;  // fixture, checked under its own name
        std::string name;  // name given to the check
        bool ok;
        bool inside;
        std::string error;
    } cases[] = {
        {"no registries",
         {},
         "daily.avc",
         "daily.avc",
         false,
         false,
         "Signature 6 check error: registry set is empty"},
        {"no base registry",
         {"second.reg"},
         "daily.avc",
         "daily.avc",
         false,
         false,
         "Signature 6 check error: failed to prepare registry set, result 'Registry is not found'"},
        {"listed under its name",
         {"base.reg", "second.reg", "typed.reg"},
         "daily.avc",
         "/some/folder/daily.avc",
         true,
         false,
         ""},
        {"listed name with upper case",
         {"base.reg", "second.reg", "typed.reg"},
         "daily.avc",
         "DAILY.AVC",
         true,
         false,
         ""},
        {"listed under another name",
         {"base.reg", "second.reg", "typed.reg"},
         "daily.avc",
         "other.avc",
         false,
         false,
         "Signature 6 check failed, result 'Hash is not found'"},
        {"signed inside, upper-case name",
         {"base.reg", "second.reg"},
         "Upper.AVC",
         "Upper.AVC",
         true,
         true,
         ""},
        {"signed inside under another name",
         {"base.reg", "second.reg"},
         "inside.bin",
         "x.bin",
         false,
         false,
         "Signature 6 check failed"},
        {"neither",
         {"base.reg", "second.reg"},
         "plain.bin",
         "plain.bin",
         false,
         false,
         "Signature 6 check failed, result 'Hash is not found'"},
    };
    for (const Case& c : cases) {
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(&log_);
        for (const auto& r : c.registries) checker.addRegistry(bytes(r));
        bool inside = !c.inside;
        STRING error = "before. ";
        EXPECT_EQ(checker.checkBuffer(bytes(c.file), c.name, inside, error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(inside, c.inside) << c.what;
        }
        // Texts are appended to what the caller had.
        EXPECT_EQ(error.str(), "before. " + c.error) << c.what;
        checker.release();
    }
}

TEST_F(Signature6, CheckFile) {
    addChain();
    bool inside = true;
    STRING error;
    EXPECT_TRUE(checker_.checkFile(fixture("daily.avc"), inside, error));
    EXPECT_FALSE(inside);
    EXPECT_TRUE(checker_.checkFile(fixture("Upper.AVC"), inside, error));
    EXPECT_TRUE(inside);
    EXPECT_EQ(error.str(), "");
    EXPECT_FALSE(checker_.checkFile(fixture("plain.bin"), inside, error));
    EXPECT_EQ(error.str(), "Signature 6 check failed, result 'Hash is not found'. Current file '" +
                               fixture("plain.bin") + "'");
    error = STRING();
    EXPECT_FALSE(checker_.checkFile(fixture("missing.bin"), inside, error));
    EXPECT_EQ(error.str().rfind("Signature 6 check error: unable to read content of file '" +
                                    fixture("missing.bin") + "', result '",
                                0),
              0u)
        << error.str();
}

TEST_F(Signature6, ReadKeys) {
    checker_.readKeys({}, callbacks_);
    EXPECT_TRUE(
        log_.has("Failed to read signature 6 first and second level keys, buffer is corrupted"));
    const std::string bad = "<UpdateFiles UpdateDate=\"bad\"/>";
    checker_.readKeys(std::vector<uint8_t>(bad.begin(), bad.end()), callbacks_);
    EXPECT_TRUE(
        log_.has("Failed to read signature 6 first and second level keys, XML parse error"));
    EXPECT_EQ(checker_.registryCount(), 0u);

    callbacks_.setVariable("BaseFolder", "/opt/product/bases");
    checker_.readKeys(bytes("keys6.xml"), callbacks_);
    EXPECT_EQ(checker_.registryCount(), 2u);
    EXPECT_TRUE(checker_.registrySetDirty());
    bool inside = false;
    STRING error;
    EXPECT_TRUE(checker_.checkBuffer(bytes("Upper.AVC"), "Upper.AVC", inside, error))
        << error.str();
}

// The policy for downloaded files, per record and file.
TEST_F(Signature6, DownloadedFileTable) {
    callbacks_.setVariable("BaseFolder", "/opt/product/bases");
    const std::vector<uint8_t> signedData = bytes("signed.dat");
    const std::string sign5Text(signedData.end() - 60, signedData.end() - 2);
    struct Case {
        const char* what;
        std::string file;
        VRUPD::FileRecord record;
        bool chain;  // registries in the checker
        int mode;
        bool ok;
        std::string note;
    };
    auto with = [](VRUPD::FileRecord r, auto change) {
        change(r);
        return r;
    };
    const Case cases[] = {
        {"inline content", "plain.bin",
         with(record("plain.bin"), [](auto& r) { r.inlinedContent = {1}; }), false, 0, true,
         "inlined file's signature checked on index file signature check"},
        {"signature 5 etalon", "signed.dat",
         with(record("signed.dat"), [&](auto& r) { r.signature5 = sign5Text; }), false, 0, true,
         ""},
        {"wrong etalon, no signature 6 tried", "daily.avc",
         with(record("daily.avc"), [&](auto& r) { r.signature5 = sign5Text; }), true, 0, false, ""},
        {"MD5", "plain.bin",
         with(record("plain.bin"), [&](auto& r) { r.md5 = md5Of(bytes("plain.bin")); }), false, 0,
         true, ""},
        {"wrong MD5, no signature 6 tried", "daily.avc",
         with(record("daily.avc"),
              [&](auto& r) {
                  r.md5 = md5Of({1, 2});
              }),
         true, 0, false, ""},
        {"signature 6 listed", "daily.avc", record("daily.avc"), true, 0, true, ""},
        {"empty registry set", "daily.avc", record("daily.avc"), false, 0, false,
         "Signature 6 check error: registry set is empty"},
        {"signed-inside base file", "inside.bin", record("inside.bin"), true, 1, false,
         "inside signature for non-index files is error"},
        {"index signed inside, mode 0", "index6.xml", record("index6.xml", VRUPD::kFileTypeIndex),
         true, 0, false, "inside signature is not allowed for current operation"},
        {"index signed inside, mode 1", "index6.xml", record("index6.xml", VRUPD::kFileTypeIndex),
         true, 1, true, ""},
        {"index with its own keys, mode 2", "keys6.xml", record("keys6.xml", VRUPD::kFileTypeIndex),
         false, 2, true, "Signature 6 check error: registry set is empty"},
        {"index with its own keys, mode 1", "keys6.xml", record("keys6.xml", VRUPD::kFileTypeIndex),
         false, 1, false, "Signature 6 check error: registry set is empty"},
        {"index with signature 5 only, mode 1", "index5.xml",
         record("index5.xml", VRUPD::kFileTypeIndex), true, 1, true,
         "Signature 6 check failed, result 'Hash is not found'"},
        {"index with signature 5 only, mode 0", "index5.xml",
         record("index5.xml", VRUPD::kFileTypeIndex), true, 0, false,
         "Signature 6 check failed, result 'Hash is not found'"},
        {"base with signature 5 only, mode 1", "signed.dat", record("signed.dat"), true, 1, false,
         "Signature 6 check failed, result 'Hash is not found'"},
        {"missing file", "missing.bin", record("missing.bin"), true, 0, false,
         "signature check error, unable to read file '"},
    };
    for (const Case& c : cases) {
        VRUPD::Signature6Checker checker = VRUPD::Signature6Checker::create(&log_);
        if (c.chain)
            for (const char* r : {"base.reg", "second.reg", "typed.reg"})
                checker.addRegistry(bytes(r));
        STRING note = "old note";
        EXPECT_EQ(VRUPD::checkDownloadedFileSignature(fixture(c.file), c.record, checker, note,
                                                      c.mode, callbacks_, &log_),
                  c.ok)
            << c.what;
        if (c.file == "missing.bin") {
            EXPECT_EQ(note.str().rfind(c.note + fixture(c.file) + "', result ", 0), 0u) << c.what;
        } else {
            EXPECT_EQ(note.str(), c.note) << c.what;
        }
        checker.release();
    }
}

TEST_F(Signature6, LocalFileTable) {
    addChain();
    struct Case {
        const char* what;
        std::string file;
        VRUPD::FileRecord record;
        bool ok;
    };
    VRUPD::FileRecord inlined = record("plain.bin");
    inlined.inlinedContent = {1};
    VRUPD::FileRecord md5 = record("plain.bin");
    md5.md5 = md5Of(bytes("plain.bin"));
    const Case cases[] = {
        {"inline content", "plain.bin", inlined, true},
        {"inside signature 5", "signed.dat", record("signed.dat"), true},
        {"MD5", "plain.bin", md5, true},
        {"signature 6 listed", "daily.avc", record("daily.avc"), true},
        // The signature type is not looked at for local files.
        {"signature 6 inside", "inside.bin", record("inside.bin"), true},
        {"neither", "plain.bin", record("plain.bin"), false},
    };
    for (const Case& c : cases) {
        STRING note;
        EXPECT_EQ(VRUPD::checkLocalFileSignature(fixture(c.file), c.record, checker_, note), c.ok)
            << c.what;
    }
}

TEST_F(Signature6, BufferCompleteness) {
    addChain();
    const auto daily = bytes("daily.avc");
    const auto plain = bytes("plain.bin");
    const std::vector<uint8_t> half(plain.begin(), plain.begin() + plain.size() / 2);
    VRUPD::FileRecord sized = record("plain.bin");
    sized.size = int32_t(plain.size());
    VRUPD::FileRecord md5 = record("plain.bin");
    md5.md5 = md5Of(plain);
    struct Case {
        const char* what;
        std::vector<uint8_t> received;
        VRUPD::FileRecord record;
        bool complete;
    } cases[] = {
        {"size reached", plain, sized, true},
        {"size not reached", half, sized, false},
        {"signature 5", bytes("signed.dat"), record("x.dat"), true},
        {"signature 6 under the record's name", daily, record("daily.avc"), true},
        {"signature 6 under another name", daily, record("other.avc"), false},
        {"MD5", plain, md5, true},
        {"MD5 of a part", half, md5, false},
        {"nothing received", {}, md5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VRUPD::isBufferComplete(c.received, &checker_, c.record), c.complete) << c.what;
    // Without a checker signature 6 is not tried; nothing is traced.
    EXPECT_FALSE(VRUPD::isBufferComplete(daily, nullptr, record("daily.avc")));
    EXPECT_TRUE(log_.lines().empty());
}

// A checker whose library is up but whose list of registries could not be
// prepared keeps its registries and prepares again at the next check.
TEST_F(Signature6, PreparationRetried) {
    checker_.addRegistry(bytes("second.reg"));
    bool inside = false;
    STRING error;
    EXPECT_FALSE(checker_.checkBuffer(bytes("daily.avc"), "daily.avc", inside, error));
    checker_.addRegistry(bytes("base.reg"));
    checker_.addRegistry(bytes("typed.reg"));
    error = STRING();
    EXPECT_TRUE(checker_.checkBuffer(bytes("daily.avc"), "daily.avc", inside, error))
        << error.str();
    EXPECT_FALSE(checker_.registrySetDirty());
}

}  // namespace

namespace {

// The 65536th object of a checker would get the identifier 0, which asks
// the library for one of its own; the counter passes over it, so that
// check finds its object again.
TEST_F(Signature6, ObjectIdentifierPassesOverZero) {
    addChain();
    const auto plain = bytes("plain.bin");
    const auto daily = bytes("daily.avc");
    bool inside = false;
    for (int i = 1; i < 0x10000; ++i) {
        STRING error;
        ASSERT_FALSE(checker_.checkBuffer(plain, "plain.bin", inside, error)) << i;
    }
    STRING error;
    EXPECT_TRUE(checker_.checkBuffer(daily, "daily.avc", inside, error)) << error.str();
    EXPECT_FALSE(log_.has("failed to get object"));
}

}  // namespace
