// Helpers of the engine-wrapper tests: a private copy of the generated demo
// bases per case (bases, files and the trusted key), file helpers and an
// engine that records what it is told.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"
#include "wrapper/av_engine.h"

namespace wrapper_testing {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Flips one byte of the file at `offset` (negative: from the end).
inline void flip_byte(const std::string& path, long offset) {
    std::string bytes = read_file(path);
    const size_t at =
        offset >= 0 ? static_cast<size_t>(offset) : bytes.size() - static_cast<size_t>(-offset);
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x20);
    write_file(path, bytes);
}

// A fresh copy of the demo folder in a private temporary folder.
class DemoCopy {
public:
    DemoCopy() : root_(dir_.path()) {
        const fs::path demo = fs::path(QIV_BINARY_DIR) / "demo";
        fs::copy(demo, root_, fs::copy_options::recursive);
    }
    DemoCopy(const DemoCopy&) = delete;
    DemoCopy& operator=(const DemoCopy&) = delete;

    std::string root() const { return root_; }
    std::string bases() const { return root_ + "/bases"; }
    std::string base(const std::string& name) const { return bases() + "/" + name; }
    std::string file(const std::string& name) const { return root_ + "/files/" + name; }
    std::string trusted_key() const {
        std::string key = read_file(root_ + "/trusted.key");
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        return key;
    }
    std::vector<std::string> threats() const { return lines("threats.txt"); }
    // Every name line of the bases (threats, packers, extractors).
    std::vector<std::string> names() const { return lines("names.txt"); }
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> out;
        std::ifstream in(root_ + "/" + name);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(line);
        }
        return out;
    }

private:
    qivtest::TempDir dir_{"qivwrapper"};
    std::string root_;
};

// Records the slots the kernel's messages reach.
class RecordingEngine : public QivAvEngine {
public:
    struct Message {
        int code;
        std::string text;
    };
    void on_object_begin() override { begun.push_back(current_name()); }
    void on_object_done(const std::string& object, uint32_t bits) override {
        done.push_back(object);
        done_bits.push_back(bits);
    }
    void on_object_message(int code, const std::string& text) override {
        messages.push_back({code, text});
    }
    uint32_t before_cure(const std::string& object, const std::string& threat) override {
        cure_asked.push_back(object + "|" + threat);
        return allow_cure;
    }

    std::vector<std::string> begun;
    std::vector<std::string> done;
    std::vector<uint32_t> done_bits;
    std::vector<Message> messages;
    std::vector<std::string> cure_asked;
    uint32_t allow_cure = 0;
};

// Restores the built-in trusted key at the end of a case.
struct TrustedKey {
    explicit TrustedKey(const std::string& key) { QivAvEngine::set_trusted_key(key); }
    ~TrustedKey() { QivAvEngine::set_trusted_key({}); }
    TrustedKey(const TrustedKey&) = delete;
    TrustedKey& operator=(const TrustedKey&) = delete;
};

}  // namespace wrapper_testing
