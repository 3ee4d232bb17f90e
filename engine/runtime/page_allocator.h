// PageAllocator: the pages that hold the code sections of linked modules.
//
// The kernel creates one per kernel object, with read+write protection before
// the bases are loaded, and switches every chunk to read+execute once the last
// base file is linked; from then on a module that writes to code faults.
// Blocks are never freed one by one: `release_all` drops every chunk when the
// bases are unloaded. Chunks come from the code zone of a BaseCodeCpu and the
// protection is the emulator's (the host side of the arena stays read+write,
// so host code can never fault on it).
//
// Not thread-safe; belongs to the thread of its BaseCodeCpu.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base_code_cpu.h"

class PageAllocator {
public:
    // Protection flags: bit 0 read, bit 1 read and write, bit 2 read and execute.
    static constexpr uint32_t flag_read = 1, flag_write = 2, flag_exec = 4;

    explicit PageAllocator(BaseCodeCpu& cpu) : cpu_(cpu) {}
    ~PageAllocator();
    PageAllocator(const PageAllocator&) = delete;
    PageAllocator& operator=(const PageAllocator&) = delete;

    // Sets the protection for new chunks and the minimum chunk size. With a
    // fixed buffer (a guest range of fixed_size bytes, for example from the
    // heap) every block comes from it and no chunk is ever mapped. Releases
    // what the allocator held before.
    void init(uint32_t flags, uint32_t fixed_buffer = 0, uint32_t fixed_size = 0,
              uint32_t min_chunk_size = 0);
    // A block of size bytes aligned to alignment (a power of two); its guest
    // address, or 0 when no chunk has room and no new chunk can be mapped.
    uint32_t allocate(uint32_t size, uint32_t alignment);
    // Changes the protection of every chunk (not of a fixed buffer) and of the
    // chunks made later.
    void protect(uint32_t flags);
    // Unmaps every chunk; a fixed buffer is zeroed and reset instead.
    void release_all();

    uint32_t flags() const { return flags_; }
    // The emulator protection that flags stand for.
    static uint32_t system_protection(uint32_t flags);
    size_t chunk_count() const { return chunks_.size(); }

private:
    struct PageChunk {
        uint32_t start;   // guest address of the mapping
        uint32_t length;  // bytes mapped
        uint32_t free;    // next free byte
        uint32_t left;    // bytes left after free
    };
    static uint32_t place(PageChunk& chunk, uint32_t size, uint32_t alignment);

    BaseCodeCpu& cpu_;
    uint32_t flags_ = flag_read | flag_write;
    std::vector<PageChunk> chunks_;
    bool fixed_ = false;
    uint32_t min_chunk_size_ = 0;
};
