// One kernel object serves check after check: whatever way a check ends
// (the budget of unpacked bytes, a fault of base code, the nesting bound, an
// exception of the host), the next check answers as the fresh object did,
// and a nested object leaves the container's page as it found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernel/archives.h"
#include "scan_test_support.h"

namespace qivkernel {
namespace {

namespace po = page_offset;
using testing::kEicar;
using testing::kEicarRecord;
using testing::qar;
using testing::qpk;
using testing::ScanFixture;
using testing::write_file;

constexpr uint32_t kOptions = 2 | option::kExtractArchives | option::kUnpack;

// Archives inside each other `depth` deep, the EICAR file innermost.
std::string nested_archives(int depth) {
    std::string content = kEicar;
    std::string name = "eicar.com";
    for (int i = 0; i < depth; ++i) {
        content = qar({{name, content}});
        name = "level" + std::to_string(depth - i) + ".qar";
    }
    return content;
}

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Resident set of this process in KiB.
size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// What a check answered: the result and every message with its names.
struct Answer {
    uint32_t result = 0;
    std::vector<std::string> messages;
    bool operator==(const Answer&) const = default;
};

// The page fields that describe the object being examined.
struct PageFields {
    std::string full_name;
    uint32_t name = 0, ext = 0, current = 0, length = 0, object = 0, p_file = 0, v_file = 0;
    uint8_t sub_type = 0;
    uint16_t object_type = 0, aflags = 0;
    bool operator==(const PageFields&) const = default;
};

PageFields fields_of(const EnginePage& page) {
    PageFields f;
    const char* full = reinterpret_cast<const char*>(page.at(po::kFullName));
    f.full_name.assign(full, strnlen(full, po::kFullNameSize));
    f.name = page.u32(po::kName);
    f.ext = page.u32(po::kExt);
    f.current = page.u32(po::kCurrentFile);
    f.length = page.u32(po::kFileLength);
    f.object = page.u32(po::kObject);
    f.p_file = page.u32(po::kPFile);
    f.v_file = page.u32(po::kVFile);
    f.sub_type = page.u8(po::kSubType);
    f.object_type = page.u16(po::kObjectType);
    f.aflags = page.u16(po::kAFlags);
    return f;
}

class CheckIsolation : public ScanFixture {
protected:
    void SetUp() override {
        // The kernel's temporary files go to a folder of this case.
        setenv("TMP", temp.path().c_str(), 1);
        load_blocks(std::string(R"([
      {"type": "names", "lines": ["EICAR-Test-File", "QAR", "Toy.Packer", "Faulty.Packer"]},
      {"type": "records", "kind": 4, "records": [)") +
                    kEicarRecord + R"(]},
      {"type": "records", "kind": 7, "records": [{"k": 0, "mask": 255, "module": 0, "name": "QAR"}]},
      {"type": "records", "kind": 6, "records": [
          {"k": 0, "mask": 255, "module": 0, "name": "Toy.Packer"},
          {"k": 0, "mask": 255, "module": 1, "name": "Faulty.Packer"}]},
      {"type": "modules", "kind": 6, "modules": ["toy_unpack", "toy_unpack_fault"]},
      {"type": "modules", "kind": 7, "modules": ["toy_extract"]}])");
        write_file(work.file("clean.txt"), "nothing to see here\n");
        write_file(work.file("eicar.com"), kEicar);
    }
    void TearDown() override {
        ScanFixture::TearDown();
        unsetenv("TMP");
    }

    Answer answer(const std::string& path) {
        ScanObject* o = scan(path, kOptions);
        Answer a{o->result, {}};
        for (const testing::SeenMessage& m : seen) {
            a.messages.push_back(std::to_string(m.code) + " " + m.object_name + " " + m.finding +
                                 " " + std::to_string(m.result));
        }
        return a;
    }

    // Nothing of the last check is left in the kernel object.
    void expect_no_check_state() {
        const CheckContext& check = kernel->check();
        EXPECT_EQ(check.depth, 0u);
        EXPECT_EQ(check.unpacked_total, 0u);
        EXPECT_TRUE(check.outputs.empty());
        EXPECT_FALSE(check.budget_hit);
        EXPECT_TRUE(kernel->data().new_blocks.empty());
        EXPECT_EQ(kernel->current_file(), nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    }

    qivtest::TempDir temp;
};

TEST_F(CheckIsolation, NextCheckAnswersAsTheFreshEngineDid) {
    const Answer clean = answer(work.file("clean.txt"));
    const Answer eicar = answer(work.file("eicar.com"));
    ASSERT_EQ(clean.result & result::kInfected, 0u);
    ASSERT_NE(eicar.result & result::kInfected, 0u);

    const std::string kb(1000, 'k');
    write_file(work.file("big.qar"), qar({{"1", kb}, {"2", kb}, {"3", kb}, {"4", kb}}));
    write_file(work.file("faulty.bin"), "QPKF and whatever follows");
    write_file(work.file("deep.qar"), nested_archives(static_cast<int>(kMaxNestingDepth) + 1));
    write_file(work.file("throws.qar"), nested_archives(3));

    struct Case {
        const char* how;
        std::string path;
        std::function<void()> before;
        bool throws;
        std::function<void(const ScanObject&)> expect;
    };
    const std::vector<Case> cases = {
        {"budget", work.file("big.qar"), [&] { kernel->unpacked_limit = 2500; }, false,
         [](const ScanObject& o) { EXPECT_NE(o.result & result::kNotChecked, 0u); }},
        {"fault of base code", work.file("faulty.bin"), [] {}, false,
         [&](const ScanObject&) {
             ASSERT_EQ(count(518), 1u);
             EXPECT_EQ(first(518)->finding, "Faulty.Packer");
             EXPECT_EQ(count(531), 0u);  // nothing unpacked
         }},
        {"nesting bound", work.file("deep.qar"), [] {}, false,
         [](const ScanObject& o) {
             EXPECT_NE(o.result & result::kNotChecked, 0u);
             EXPECT_EQ(o.result & result::kInfected, 0u);
         }},
        {"exception of the host", work.file("throws.qar"),
         [&] {
             extra_hook = [](uint32_t code, void*) {
                 static int extracted = 0;
                 if (code == msg::kEntryExtracted && ++extracted % 3 == 0)
                     throw std::runtime_error("host gives up");
             };
         },
         true, [](const ScanObject&) {}},
    };
    const size_t descriptors = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        c.before();
        if (c.throws) {
            EXPECT_THROW(scan(c.path, kOptions), std::runtime_error);
        } else {
            c.expect(*scan(c.path, kOptions));
        }
        extra_hook = nullptr;
        kernel->unpacked_limit = kMaxUnpackedTotal;
        expect_no_check_state();
        EXPECT_EQ(open_descriptors(), descriptors);

        EXPECT_EQ(answer(work.file("clean.txt")), clean);
        EXPECT_EQ(answer(work.file("eicar.com")), eicar);
    }
}

TEST_F(CheckIsolation, NestedObjectLeavesTheContainersPageAsItWas) {
    // The unpacked object is a different length from the packed one, and its
    // check sets the page up for itself.
    write_file(work.file("packed.bin"), qpk(qar({{"inner.txt", "plain text"}}) + "tail"));
    write_file(work.file("outer.qar"), qar({{"a.txt", "one"}, {"b.bin", qpk("two")}}));
    struct Case {
        const char* file;
        uint32_t begins;  // message sent before the nested objects
        uint32_t ends;    // message sent after them
    };
    for (const Case& c : {Case{"packed.bin", msg::kPackedFound, msg::kUnpackDone},
                          Case{"outer.qar", msg::kArchiveFound, msg::kArchiveDone}}) {
        SCOPED_TRACE(c.file);
        std::vector<PageFields> at_begin;
        std::vector<PageFields> at_end;
        uint32_t depth = 0;
        extra_hook = [&](uint32_t code, void*) {
            // Only the top-level object's container messages.
            if (code == msg::kObjectBegin) ++depth;
            if (code == msg::kObjectDone) --depth;
            if (depth != 1) return;
            if (code == c.begins) at_begin.push_back(fields_of(kernel->page()));
            if (code == c.ends) at_end.push_back(fields_of(kernel->page()));
        };
        scan(work.file(c.file), kOptions);
        extra_hook = nullptr;
        ASSERT_EQ(at_begin.size(), 1u);
        ASSERT_EQ(at_end.size(), 1u);
        EXPECT_EQ(at_end[0].full_name, at_begin[0].full_name);
        EXPECT_EQ(at_end[0].name, at_begin[0].name);
        EXPECT_EQ(at_end[0].ext, at_begin[0].ext);
        EXPECT_EQ(at_end[0].length, at_begin[0].length);
        EXPECT_EQ(at_end[0].current, at_begin[0].current);
        EXPECT_EQ(at_end[0].object, at_begin[0].object);
        EXPECT_EQ(at_end[0].object_type, at_begin[0].object_type);
        EXPECT_GE(count(523), 2u);  // a nested object was checked
        expect_no_check_state();
    }
}

TEST_F(CheckIsolation, ThousandMixedChecksKeepMemoryAndDescriptorsFlat) {
    const std::string kb(1000, 'k');
    write_file(work.file("archive.qar"), qar({{"a", "one"}, {"eicar.com", kEicar}}));
    write_file(work.file("packed.bin"), qpk(std::string(kEicar) + "\r\n"));
    write_file(work.file("faulty.bin"), "QPKF and whatever follows");
    write_file(work.file("deep.qar"), nested_archives(static_cast<int>(kMaxNestingDepth) + 1));
    write_file(work.file("throws.qar"), nested_archives(2));
    const std::vector<std::string> files = {"clean.txt",  "eicar.com", "archive.qar", "packed.bin",
                                            "faulty.bin", "deep.qar",  "throws.qar"};
    auto check = [&](size_t i) {
        const std::string& name = files[i % files.size()];
        if (name == "throws.qar") {
            extra_hook = [](uint32_t code, void*) {
                if (code == msg::kEntryExtracted) throw std::runtime_error("host gives up");
            };
            EXPECT_THROW(scan(work.file(name), kOptions), std::runtime_error);
            extra_hook = nullptr;
        } else {
            scan(work.file(name), kOptions);
        }
        // The records are guest memory of the kernel: give them back as we go.
        for (ScanObject* o : objects) engine_free_object(o);
        objects.clear();
    };
    // Caches and pools reach their working size first.
    for (size_t i = 0; i < 70; ++i) check(i);
    const size_t descriptors = open_descriptors();
    const size_t resident = resident_kib();
    for (size_t i = 0; i < 1000; ++i) check(i);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Generous: a leak of one temporary buffer per check would pass this many
    // times over. AddressSanitizer holds freed memory back in its quarantine,
    // so there only its own leak check speaks.
    if (!kAddressSanitizer) {
        EXPECT_LT(resident_kib(), resident + 32 * 1024);
    }
    expect_no_check_state();
}

}  // namespace
}  // namespace qivkernel
