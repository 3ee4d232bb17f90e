/*
 * Hands out blocks of guest memory by moving a free pointer through chunks. allocate tries the
 * chunks in order and maps another only when none has room; a fixed buffer is the sole chunk and
 * never grows. The flags kept by init and protect decide how later chunks are mapped.
 */
#include "runtime/page_allocator.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint32_t page_size = 4096;
}

PageAllocator::~PageAllocator() {
    release_all();
}

uint32_t PageAllocator::system_protection(uint32_t flags) {
    uint32_t prot = 0;
    if (flags & flag_write)
        prot = BaseCodeCpu::prot_read | BaseCodeCpu::prot_write;
    else if (flags & flag_read)
        prot = BaseCodeCpu::prot_read;
    if (flags & flag_exec) prot |= BaseCodeCpu::prot_read | BaseCodeCpu::prot_exec;
    return prot;
}

void PageAllocator::init(uint32_t flags, uint32_t fixed_buffer, uint32_t fixed_size,
                         uint32_t min_chunk_size) {
    // Runs before fixed_ changes, since the old value decides between zeroing and unmapping. A
    // fixed chunk survives it, hence the clear that follows.
    release_all();
    chunks_.clear();
    flags_ = flags;
    min_chunk_size_ = min_chunk_size;
    fixed_ = fixed_buffer != 0 && fixed_size != 0 && cpu_.writable(fixed_buffer, fixed_size);
    if (fixed_) chunks_.push_back(PageChunk{fixed_buffer, fixed_size, fixed_buffer, fixed_size});
}

uint32_t PageAllocator::place(PageChunk& chunk, uint32_t size, uint32_t alignment) {
    // Computed in 64 bits so that rounding up near 4 GiB cannot wrap. With free 0x1003, left 100,
    // size 80 and alignment 16, the block starts at 0x1010 after a skip of 13, leaving 7 bytes.
    const uint64_t aligned =
        (static_cast<uint64_t>(chunk.free) + alignment - 1) & ~static_cast<uint64_t>(alignment - 1);
    const uint64_t skip = aligned - chunk.free;
    if (skip > chunk.left || chunk.left - skip < size) return 0;
    chunk.left -= static_cast<uint32_t>(skip + size);
    chunk.free = static_cast<uint32_t>(aligned + size);
    return static_cast<uint32_t>(aligned);
}

uint32_t PageAllocator::allocate(uint32_t size, uint32_t alignment) {
    if (alignment == 0) alignment = 1;
    if ((alignment & (alignment - 1)) != 0 || alignment > page_size) return 0;
    for (PageChunk& chunk : chunks_)
        if (uint32_t addr = place(chunk, size, alignment)) return addr;
    if (fixed_) return 0;
    const uint64_t wanted = std::max(size, min_chunk_size_);
    // Rounds up to whole pages: 5000 bytes become 8192. A size above 0xFFFFF000 rounds to 4 GiB,
    // which the next check refuses.
    const uint64_t length = (wanted + page_size - 1) / page_size * page_size;
    if (length == 0 || length > UINT32_MAX) return 0;
    const uint32_t start =
        cpu_.map_code_chunk(static_cast<uint32_t>(length), system_protection(flags_));
    if (start == 0) return 0;
    chunks_.push_back(
        PageChunk{start, static_cast<uint32_t>(length), start, static_cast<uint32_t>(length)});
    return place(chunks_.back(), size, alignment);
}

void PageAllocator::protect(uint32_t flags) {
    flags_ = flags;
    if (fixed_) return;
    for (const PageChunk& chunk : chunks_)
        cpu_.protect_code_chunk(chunk.start, chunk.length, system_protection(flags));
}

void PageAllocator::release_all() {
    if (fixed_) {
        for (PageChunk& chunk : chunks_) {
            // The chunk stays listed with its full length free, so allocate can use the buffer
            // again.
            std::memset(BaseCodeCpu::host_ptr(chunk.start), 0, chunk.length);
            chunk.free = chunk.start;
            chunk.left = chunk.length;
        }
        return;
    }
    for (const PageChunk& chunk : chunks_) cpu_.unmap_code_chunk(chunk.start, chunk.length);
    chunks_.clear();
}
