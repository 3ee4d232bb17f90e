// Shared pieces of the base-code tests: the assembled test modules and a
// linking setup with a recorded message sink.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base_code_cpu.h"
#include "runtime/link_module.h"
#include "runtime/name_table.h"
#include "runtime/page_allocator.h"

inline std::vector<uint8_t> read_module(const std::string& stem) {
    const std::string path = std::string(QIV_TEST_MODULES_DIR) + "/" + stem + ".obj";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing test module " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

inline uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
inline uint16_t get_u16(const std::vector<uint8_t>& b, size_t at) {
    uint16_t v;
    std::memcpy(&v, &b[at], 2);
    return v;
}
inline void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}
inline void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    std::memcpy(&b[at], &v, 2);
}

struct Message {
    uint32_t code;
    std::string text;               // the argument read as a string, for the codes that carry one
    void* arg;                      // valid only while the message is being sent
    const void* carried = nullptr;  // 265: the module pointer after the name's terminator
};

// A kernel-like setup: emulator, page allocator (read+write), name table and
// a sink that records every message but the frequent 258.
class LinkFixture : public ::testing::Test {
protected:
    LinkFixture() : env(cpu), pages(cpu), names(env) {
        pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
        env.pages = &pages;
        env.send = [this](uint32_t code, void* arg) -> uint32_t {
            if (code == 258) {
                ++yields;
                return 0;
            }
            const bool text = code == 265 || code == 1030 || code == 1031 || code == 1032;
            messages.push_back(Message{
                code, text ? std::string(static_cast<const char*>(arg)) : std::string(), arg});
            if (code == 265)
                std::memcpy(&messages.back().carried,
                            static_cast<const char*>(arg) + messages.back().text.size() + 1,
                            sizeof(void*));
            return 0;
        };
    }

    std::unique_ptr<LinkModule> link(const std::string& stem, int expect = 1) {
        auto module = std::make_unique<LinkModule>(names);
        const std::vector<uint8_t> image = read_module(stem);
        EXPECT_EQ(engine_link_module(*module, image), expect) << stem;
        return module;
    }

    // Switches the code pages to read+execute, as after a set load.
    void lock_code() { pages.protect(PageAllocator::flag_exec); }

    size_t count(uint32_t code) const {
        size_t n = 0;
        for (const Message& m : messages) n += m.code == code;
        return n;
    }

    BaseCodeCpu cpu;
    LinkEnv env;
    PageAllocator pages;
    NameTable names;
    std::vector<Message> messages;
    size_t yields = 0;
};
