// Loading the signed demo bases: the set types, the bases information, the
// threat names, and every way a folder can be refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kernel/engine_api.h"
#include "wrapper/av_engine.h"
#include "wrapper_test_support.h"

namespace {

using namespace wrapper_testing;

// Returns "" when getcwd fails. The tests compare the value before and after a load to see that
// the working directory is left as it was.
std::string cwd() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Turns a refusal into its code for a single comparison; 0 means the load returned normally. Only
// QivAVerror is caught, so an exception of another type escapes and fails the test.
uint32_t load_error(QivAvEngine& engine, const std::string& folder, int set_type = 0) {
    try {
        engine.load_bases(folder, nullptr, nullptr, set_type);
    } catch (const QivAVerror& e) {
        return e.code();
    }
    return 0;
}

// load_bases hands back the pointer it was given as value, which must therefore be a
// std::vector<std::string>*. push_back builds a std::string, so name need not outlive the call.
void collect_name(const char* name, void* value) {
    static_cast<std::vector<std::string>*>(value)->push_back(name);
}

TEST(WrapperLoad, LoadsTheSignedDemoFolderAndReportsItsBases) {
    DemoCopy demo;
    // Set before the load so that the demo signatures are accepted. Locals die in reverse order,
    // so the engine goes first and then the guard puts the built-in key back for later cases.
    TrustedKey key(demo.trusted_key());
    QivAvEngine engine;
    std::vector<std::string> names;
    const std::string before = cwd();
    engine.load_bases(demo.bases(), &names, collect_name, 0);

    EXPECT_EQ(engine.state(), QivAvEngine::kReady);
    EXPECT_EQ(cwd(), before);
    EXPECT_EQ(names, demo.names());
    const BasesInfo& info = engine.bases_info();
    EXPECT_EQ(info.names, demo.names().size());
    EXPECT_GE(info.records, demo.threats().size());
    EXPECT_EQ(info.year, 2026);
    EXPECT_EQ(info.month, 12);
    EXPECT_EQ(info.day, 16);
    EXPECT_EQ(info.text, "demo.avc");
    // The further key of "ovu.vnd" is what the set and base files are signed with.
    EXPECT_EQ(engine.vnd_keys().size(), 1u);
}

TEST(WrapperLoad, SetTypesChooseTheirSetFile) {
    struct Case {
        int type;
        uint16_t day;  // the extended sets add a newer base file
    };
    // The day of the base date tells which set was loaded: types 1 and 2 expect 17, types 0 and 7
    // expect 16. The engine lives inside the loop body because a second live engine would end the
    // process.
    for (const Case& c : {Case{0, 16}, Case{1, 17}, Case{2, 17}, Case{7, 16}}) {
        SCOPED_TRACE(c.type);
        DemoCopy demo;
        TrustedKey key(demo.trusted_key());
        QivAvEngine engine;
        engine.load_bases(demo.bases(), nullptr, nullptr, c.type);
        EXPECT_EQ(engine.bases_info().day, c.day);
    }
}

TEST(WrapperLoad, RefusedFoldersGiveTheirCodeAndLeaveNoBases) {
    struct Case {
        const char* what;
        std::function<void(const DemoCopy&)> change;
        uint32_t code;
    };
    // Each change works on a fresh copy. flip_byte keeps the file's size, and -10 means the tenth
    // byte from the end. Missing files differ by role: without ovu.vnd the result is an integrity
    // error, while a missing ovu.set or listed base file is reported as not found.
    const std::vector<Case> cases = {
        {"byte flipped in a base file's records",
         [](const DemoCopy& d) { flip_byte(d.base("demo.avc"), 300); }, QIVAV_INTEGRITY},
        {"byte flipped in a base file's header",
         [](const DemoCopy& d) { flip_byte(d.base("demo.avc"), 70); }, QIVAV_INTEGRITY},
        {"byte flipped in the set file", [](const DemoCopy& d) { flip_byte(d.base("ovu.set"), 2); },
         QIVAV_INTEGRITY},
        {"set file without its signature",
         [](const DemoCopy& d) { write_file(d.base("ovu.set"), "demo.avc\r\n"); }, QIVAV_INTEGRITY},
        {"signature block of ovu.vnd damaged",
         [](const DemoCopy& d) { flip_byte(d.base("ovu.vnd"), -10); }, QIVAV_INTEGRITY},
        {"ovu.vnd missing", [](const DemoCopy& d) { std::remove(d.base("ovu.vnd").c_str()); },
         QIVAV_INTEGRITY},
        {"set file missing", [](const DemoCopy& d) { std::remove(d.base("ovu.set").c_str()); },
         QIVAV_FILE_NOT_FOUND},
        {"listed base file missing",
         [](const DemoCopy& d) { std::remove(d.base("demo.avc").c_str()); }, QIVAV_FILE_NOT_FOUND},
        {"folder missing", [](const DemoCopy& d) { std::filesystem::remove_all(d.bases()); },
         QIVAV_DIR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoCopy demo;
        TrustedKey key(demo.trusted_key());
        c.change(demo);
        QivAvEngine engine;
        const std::string before = cwd();
        EXPECT_EQ(load_error(engine, demo.bases()), c.code);
        EXPECT_EQ(engine.state(), QivAvEngine::kNotLoaded);
        EXPECT_EQ(cwd(), before);
        // A failed load leaves the kernel instance in place but empty. The ASSERT guards the
        // dereference on the next line.
        ASSERT_NE(qivkernel::engine_instance(), nullptr);
        EXPECT_TRUE(qivkernel::engine_instance()->bases().empty());
        try {
            engine.bases_info();
            ADD_FAILURE() << "bases information without bases";
        } catch (const QivAVerror& e) {
            EXPECT_EQ(e.code(), QIVAV_NOT_READY);
        }
        try {
            engine.check_file(demo.file("clean.txt").c_str(), 0, nullptr);
            ADD_FAILURE() << "a check without bases";
        } catch (const QivAVerror& e) {
            EXPECT_EQ(e.code(), QIVAV_NOT_READY);
        }
    }
}

TEST(WrapperLoad, BasesSignedForAnotherTrustedKeyAreRefused) {
    DemoCopy demo;
    // No trusted-key setting: the built-in key does not accept the demo bases.
    QivAvEngine engine;
    // The folder is undamaged, so the refusal comes from the key alone. This depends on earlier
    // cases having reset the key through TrustedKey.
    EXPECT_EQ(load_error(engine, demo.bases()), QIVAV_INTEGRITY);
    EXPECT_TRUE(engine.vnd_keys().empty());
}

TEST(WrapperLoad, TrustedKeyThatDoesNotParseIsRefused) {
    try {
        QivAvEngine::set_trusted_key("0001 not a key");
        ADD_FAILURE() << "accepted";
    } catch (const QivAVerror& e) {
        EXPECT_EQ(e.code(), QIVAV_INVALID_ARGUMENT);
    }
}

// The kernel reads a file once and has the wrapper check those very bytes:
// a file put back in place between the read and the check does not make the
// bytes read acceptable.
class SwappingEngine : public QivAvEngine {
public:
    // Cleared after the rename, which limits the swap to one time and tells the test that it took
    // place.
    std::string swap_from;
    std::string swap_to;
    // Swaps first and then passes the call on, so the base class does its work with the intact
    // file already on disk. The code is tested first, and && stops early, so arg is not read as
    // text for other codes.
    uint32_t engine_callback(uint32_t code, void* arg) override {
        if (code == 2048 && !swap_from.empty() &&
            std::string(static_cast<const char*>(arg)).find("demo.avc") != std::string::npos) {
            std::rename(swap_from.c_str(), swap_to.c_str());
            swap_from.clear();
        }
        return QivAvEngine::engine_callback(code, arg);
    }
};

TEST(WrapperLoad, ChecksTheSameBytesItLoads) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    const std::string good = demo.root() + "/good.avc";
    write_file(good, read_file(demo.base("demo.avc")));
    flip_byte(demo.base("demo.avc"), 300);
    SwappingEngine engine;
    engine.swap_from = good;
    engine.swap_to = demo.base("demo.avc");
    // A check that opened the file again would find the good copy and let the load pass; the
    // integrity error shows that the damaged bytes already read were the ones judged.
    EXPECT_EQ(load_error(engine, demo.bases()), QIVAV_INTEGRITY);
    EXPECT_TRUE(engine.swap_from.empty()) << "the file was not checked";
    // The good file is back in place: the next load accepts it.
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    EXPECT_EQ(engine.state(), QivAvEngine::kReady);
}

TEST(WrapperLoad, ReloadAfterAFailureAndAfterSuccess) {
    DemoCopy demo;
    TrustedKey key(demo.trusted_key());
    QivAvEngine engine;
    engine.load_bases(demo.bases(), nullptr, nullptr, 1);
    EXPECT_EQ(engine.bases_info().day, 17);
    // The failed load also drops the bases of the earlier successful one; the engine does not fall
    // back to them.
    EXPECT_EQ(load_error(engine, demo.root() + "/nowhere"), QIVAV_DIR_NOT_FOUND);
    EXPECT_EQ(engine.state(), QivAvEngine::kNotLoaded);
    engine.load_bases(demo.bases(), nullptr, nullptr, 0);
    EXPECT_EQ(engine.bases_info().day, 16);
    ASSERT_NE(qivkernel::engine_instance(), nullptr);
    EXPECT_EQ(qivkernel::engine_instance()->bases().size(), 1u);
}

TEST(WrapperLoad, ErrorTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // 0x8000000d lies between known codes and 1 is far below them, yet both must give the fallback
    // text.
    const Case cases[] = {
        {0, "No error"},
        {0x80000000u, "Unexpected error"},
        {0x80000001u, "File not found"},
        {0x80000002u, "Directory not found"},
        {0x80000003u, "Bad format"},
        {0x80000004u, "Corrupted AV base"},
        {0x80000005u, "Integrity check failed"},
        {0x80000006u, "Buffer too small"},
        {0x80000007u, "Invalid argument"},
        {0x80000008u, "Engine already created"},
        {0x80000009u, "Engine not ready"},
        {0x8000000au, "Engine is busy"},
        {0x8000000bu, "Permission denied"},
        {0x8000000cu, "Out of memory"},
        {0x8000000fu, "Scan error"},
        {0x8000000du, "Unknown error"},
        {1, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(engine_error_text(c.code), c.text) << std::hex << c.code;
        EXPECT_STREQ(QivAVerror(c.code).what(), c.text);
    }
}

TEST(WrapperLoad, BridgeWithoutAnEngineThrowsNotReady) {
    try {
        engine_callback_bridge(258, nullptr);
        ADD_FAILURE() << "answered";
    } catch (const QivAVerror& e) {
        EXPECT_EQ(e.code(), QIVAV_NOT_READY);
    }
}

TEST(WrapperLoadDeathTest, SecondLiveEngineEndsTheProcess) {
    // Both engines are built in the child process of EXPECT_DEATH, so the test process lives on.
    // Throwing would not do: the statement has to end the process.
    EXPECT_DEATH(
        {
            QivAvEngine first;
            QivAvEngine second;
        },
        "");
}

}  // namespace
