#include "runtime/guest_heap.h"

#include <cstring>
#include <iterator>

GuestHeap::GuestHeap(uint32_t base, uint32_t size) : base_(base), size_(size) {
    if (size > 0) free_.emplace(base, size);
}

uint32_t GuestHeap::allocate(uint32_t size, uint32_t align) {
    if (size == 0) size = 1;
    if (align == 0) align = 1;
    if ((align & (align - 1)) != 0 || align > (1u << 20)) return 0;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        const uint64_t start = it->first;
        const uint64_t length = it->second;
        const uint64_t aligned = (start + align - 1) & ~static_cast<uint64_t>(align - 1);
        const uint64_t skip = aligned - start;
        if (skip > length || length - skip < size) continue;
        free_.erase(it);
        // Small alignment gaps stay with the block so that free() restores them;
        // the tail goes back to the free list.
        const uint64_t tail_start = aligned + size;
        const uint64_t tail_len = start + length - tail_start;
        if (tail_len > 0)
            free_.emplace(static_cast<uint32_t>(tail_start), static_cast<uint32_t>(tail_len));
        const uint32_t addr = static_cast<uint32_t>(aligned);
        used_.emplace(addr, size);
        if (skip > 0) padding_.emplace(addr, static_cast<uint32_t>(skip));
        in_use_ += size;
        return addr;
    }
    return 0;
}

uint32_t GuestHeap::allocate_zeroed(uint32_t size, uint32_t align) {
    const uint32_t addr = allocate(size, align);
    if (addr != 0)
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), 0, size == 0 ? 1 : size);
    return addr;
}

bool GuestHeap::free(uint32_t addr) {
    auto it = used_.find(addr);
    if (it == used_.end()) return false;
    uint32_t start = addr;
    uint32_t length = it->second;
    in_use_ -= length;
    used_.erase(it);
    if (auto pad = padding_.find(addr); pad != padding_.end()) {
        start -= pad->second;
        length += pad->second;
        padding_.erase(pad);
    }
    auto next = free_.lower_bound(start);
    if (next != free_.end() && static_cast<uint64_t>(start) + length == next->first) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (static_cast<uint64_t>(prev->first) + prev->second == start) {
            prev->second += length;
            return true;
        }
    }
    free_.emplace(start, length);
    return true;
}

uint32_t GuestHeap::block_size(uint32_t addr) const {
    auto it = used_.find(addr);
    return it == used_.end() ? 0 : it->second;
}
