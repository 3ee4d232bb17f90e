// Helpers of the object-scan tests: a bases folder generated from a JSON
// description with one base file, loaded into a kernel object, and scans of
// real files with every message recorded together with the names the
// object record carried at that moment.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kernel/engine_api.h"
#include "kernel/scan_flags.h"
#include "kernel_test_support.h"

namespace qivkernel::testing {

inline constexpr char kEicar[] =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr char kEicarRecord[] =
    R"({"signature_text": "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*",
        "split": 32, "name": "EICAR-Test-File"})";

// The toy archive format of the test modules: "QAR1", then per entry: u8 name length, name, u32
// data length, data.
inline std::string qar(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "QAR1";
    for (const auto& [name, data] : entries) {
        out += static_cast<char>(name.size());
        out += name;
        const uint32_t n = static_cast<uint32_t>(data.size());
        for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
        out += data;
    }
    return out;
}

// The toy packed format: "QPK1", then the object with every byte XOR 0x5A.
inline std::string qpk(const std::string& object) {
    std::string out = "QPK1";
    for (char c : object) out += static_cast<char>(c ^ 0x5A);
    return out;
}

// The text a guest pointer of the object record points at ("" for 0).
inline std::string guest_text(uint32_t address) {
    if (address == 0) return "";
    return reinterpret_cast<const char*>(BaseCodeCpu::host_ptr(address));
}

struct SeenMessage {
    uint32_t code;
    std::string finding;  // names in the object record when the message was sent
    std::string warning;
    std::string suspicion;
    std::string object_name;
    uint32_t result = 0;
};

class ScanFixture : public ::testing::Test {
protected:
    // The kernel object goes away after the recorded messages: stop recording
    // first.
    ~ScanFixture() override { log.hook = nullptr; }

    // Writes a set "ovu.set" with one base "a.avc" made of `blocks` (JSON
    // array text) and loads it.
    // `base_extra` adds keys to the base's description (JSON text ending in
    // a comma, e.g. "\"std_entry\": false,").
    void load_blocks(const std::string& blocks, const std::string& base_extra = "") {
        const std::string json = R"({"sets": {"ovu.set": {"lines": ["a.avc"]}},
                                 "bases": {"a.avc": {)" +
                                 base_extra + R"("blocks": )" + blocks + "}}}";
        generate_folder(dir, json);
        ASSERT_TRUE(kernel.ok);
        log.hook = [this](uint32_t code, void* arg) { record(code, arg); };
        ASSERT_EQ(engine_load_bases(dir.file("ovu.set").c_str()), 1);
        seen.clear();
    }
    // A base with a names block and the given file records (JSON objects),
    // plus optional modules blocks.
    void load_records(const std::vector<std::string>& names, const std::string& records,
                      const std::string& more_blocks = "") {
        std::string lines;
        for (const std::string& n : names) lines += (lines.empty() ? "\"" : ", \"") + n + "\"";
        load_blocks(R"([{"type": "names", "lines": [)" + lines + R"(]},
                    {"type": "records", "kind": 4, "records": [)" +
                    records + "]}" + (more_blocks.empty() ? "" : ", " + more_blocks) + "]");
    }

    // Scans a file with the options; the record stays valid until the end of
    // the test.
    ScanObject* scan(const std::string& path, uint32_t options = 2) {
        ScanObject* object = engine_new_object();
        objects.push_back(object);
        std::strncpy(object->name, path.c_str(), kObjectNameSize - 1);
        object->options = options;
        seen.clear();
        engine_scan_object(object);
        return object;
    }

    void TearDown() override {
        for (ScanObject* o : objects) engine_free_object(o);
    }

    std::vector<uint32_t> codes(std::initializer_list<uint32_t> only) const {
        std::vector<uint32_t> out;
        for (const SeenMessage& m : seen) {
            for (uint32_t c : only) {
                if (m.code == c) out.push_back(c);
            }
        }
        return out;
    }
    const SeenMessage* first(uint32_t code) const {
        for (const SeenMessage& m : seen) {
            if (m.code == code) return &m;
        }
        return nullptr;
    }
    size_t count(uint32_t code) const {
        size_t n = 0;
        for (const SeenMessage& m : seen) n += m.code == code;
        return n;
    }

    qivtest::TempDir dir;
    qivtest::TempDir work;
    MessageLog log;
    Kernel kernel;
    std::vector<SeenMessage> seen;
    std::vector<ScanObject*> objects;
    std::function<void(uint32_t, void*)> extra_hook;

private:
    void record(uint32_t code, void* arg) {
        if (extra_hook) extra_hook(code, arg);
        static const uint32_t with_record[] = {263, 266, 512, 514, 515, 516, 517, 518,
                                               519, 520, 521, 522, 523, 524, 576, 577};
        SeenMessage m{code, "", "", "", "", 0};
        for (uint32_t c : with_record) {
            if (c == code && arg != nullptr) {
                const ScanObject* o = static_cast<const ScanObject*>(arg);
                m.finding = guest_text(o->finding_name);
                m.warning = guest_text(o->warning_name);
                m.suspicion = guest_text(o->suspicion_name);
                m.object_name = std::string(o->name, strnlen(o->name, kObjectNameSize));
                m.result = o->result;
            }
        }
        if (code == 268 && arg != nullptr) m.object_name = static_cast<const char*>(arg);
        if (code != 258) seen.push_back(m);
    }
};

inline mode_t file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace qivkernel::testing
