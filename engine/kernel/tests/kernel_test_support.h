// Helpers of the kernel tests (each case works in a qivtest::TempDir): the
// bases generator (tools/qivgen) run on a JSON description, and a recorder
// of the kernel's messages with configurable answers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel/engine_api.h"
#include "kernel/engine_callback.h"
#include "kernel/lps.h"
#include "qivtest/temp_dir.h"

namespace qivkernel::testing {

inline void write_file(const std::string& path, const std::string& bytes) {
    qivtest::write_text(path, bytes);
}

inline std::string read_file(const std::string& path) {
    return qivtest::read_text(path);
}

// Runs `python3 -m qivgen.bases <args>` with the generator on PYTHONPATH;
// true on exit status 0.
inline bool run_generator(const std::string& args) {
    const std::string command = std::string("PYTHONPATH='") + QIV_SOURCE_DIR +
                                "/tools/qivgen' python3 -m qivgen.bases " + args;
    return std::system(command.c_str()) == 0;
}

// Runs `python3 -m qivgen <args>` (the generator's own command line).
inline bool run_qivgen(const std::string& args) {
    const std::string command =
        std::string("PYTHONPATH='") + QIV_SOURCE_DIR + "/tools/qivgen' python3 -m qivgen " + args;
    return std::system(command.c_str()) == 0;
}

// Writes a bases folder from a JSON description into `dir`.
inline void generate_folder(const qivtest::TempDir& dir, const std::string& json) {
    const std::string description = dir.file("description.json");
    write_file(description, json);
    ASSERT_TRUE(run_generator("folder '" + description + "' '" + dir.path() + "'")) << json;
}

// Records every message (code and, for messages with a text, the text) and
// answers from a table (0 by default).
class MessageLog {
public:
    struct Message {
        uint32_t code;
        std::string text;
    };

    MessageLog() {
        set_engine_callback([this](uint32_t code, void* arg) { return on_message(code, arg); });
    }
    ~MessageLog() { set_engine_callback(nullptr); }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    std::map<uint32_t, uint32_t> answers;
    // Called for every message before the answer is taken from `answers`.
    std::function<void(uint32_t code, void* arg)> hook;
    std::vector<Message> messages;

    size_t count(uint32_t code) const {
        size_t n = 0;
        for (const Message& m : messages) n += m.code == code ? 1 : 0;
        return n;
    }
    std::vector<std::string> texts(uint32_t code) const {
        std::vector<std::string> out;
        for (const Message& m : messages) {
            if (m.code == code) out.push_back(m.text);
        }
        return out;
    }

private:
    static bool has_text(uint32_t code) {
        switch (code) {
            case msg::kPrint:
            case msg::kObjectName:
            case msg::kVirusName:
            case msg::kCannotOpen:
            case msg::kBadBase:
            case msg::kEntryMissing:
            case 1030:
            case 1031:
            case 1032:
            case msg::kCheckSignature:
            case msg::kBaseSignatureBad:
            case msg::kSetSignatureBad:
            case msg::kBaseOpenFailed:
            case msg::kSetOpenFailed:
            case msg::kPassword:
                return true;
            default:
                return false;
        }
    }

    uint32_t on_message(uint32_t code, void* arg) {
        if (code != msg::kYield) {
            messages.push_back(
                {code, has_text(code) && arg != nullptr ? static_cast<const char*>(arg) : ""});
        }
        if (hook) hook(code, arg);
        auto it = answers.find(code);
        return it == answers.end() ? 0 : it->second;
    }
};

// A kernel object made through the global entry points, destroyed at the end.
struct Kernel {
    Kernel() { ok = engine_init() == 1; }
    ~Kernel() { engine_done(); }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    CBaseWork& operator*() { return *engine_instance(); }
    CBaseWork* operator->() { return engine_instance(); }
    bool ok = false;
};

// The guest address of a name in the kernel's name table (0 when missing).
inline uint32_t find_name(CBaseWork& k, const char* name) {
    return name_table_find(k.names(), name, false);
}

}  // namespace qivkernel::testing
