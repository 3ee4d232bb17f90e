#include "runtime/guest_heap.h"

#include <cstring>
#include <iterator>
#include <utility>

namespace {
// Spare nodes kept per map; enough for the blocks of one object check.
constexpr size_t kSpareNodes = 32;
}  // namespace

GuestHeap::GuestHeap(uint32_t base, uint32_t size) : base_(base), size_(size) {
    if (size > 0) free_.emplace(uint64_t{base} + size, base);
}

void GuestHeap::keep(FreeMap::node_type node) {
    if (spare_free_.size() < kSpareNodes) spare_free_.push_back(std::move(node));
}

void GuestHeap::keep(UsedMap::node_type node) {
    if (spare_used_.size() < kSpareNodes) spare_used_.push_back(std::move(node));
}

void GuestHeap::add_free(FreeMap::iterator hint, uint64_t end, uint32_t start) {
    if (spare_free_.empty()) {
        free_.emplace_hint(hint, end, start);
        return;
    }
    FreeMap::node_type node = std::move(spare_free_.back());
    spare_free_.pop_back();
    node.key() = end;
    node.mapped() = start;
    free_.insert(hint, std::move(node));
}

uint32_t GuestHeap::allocate(uint32_t size, uint32_t align) {
    if (size == 0) size = 1;
    if (align == 0) align = 1;
    if ((align & (align - 1)) != 0 || align > (1u << 20)) return 0;
    // First fit: the ranges in address order.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        const uint64_t start = it->second;
        const uint64_t end = it->first;
        const uint64_t aligned = (start + align - 1) & ~static_cast<uint64_t>(align - 1);
        if (aligned > end || end - aligned < size) continue;
        // Small alignment gaps stay with the block so that free() restores them;
        // the tail stays free.
        const uint64_t tail_start = aligned + size;
        if (tail_start < end) {
            it->second = static_cast<uint32_t>(tail_start);
        } else {
            keep(free_.extract(it));
        }
        const uint32_t addr = static_cast<uint32_t>(aligned);
        const Used used{size, static_cast<uint32_t>(aligned - start)};
        if (spare_used_.empty()) {
            used_.emplace(addr, used);
        } else {
            UsedMap::node_type entry = std::move(spare_used_.back());
            spare_used_.pop_back();
            entry.key() = addr;
            entry.mapped() = used;
            used_.insert(std::move(entry));
        }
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
    const uint32_t start = addr - it->second.padding;
    const uint64_t end = uint64_t{addr} + it->second.length;
    in_use_ -= it->second.length;
    keep(used_.extract(it));
    // No free range overlaps the block: the first one ending after its start
    // lies after it, the one before that before it.
    const auto next = free_.upper_bound(start);
    const bool joins_next = next != free_.end() && next->second == end;
    const auto prev = next != free_.begin() ? std::prev(next) : free_.end();
    const bool joins_prev = prev != free_.end() && prev->first == start;
    if (joins_next && joins_prev) {
        next->second = prev->second;
        keep(free_.extract(prev));
    } else if (joins_next) {
        next->second = start;
    } else if (joins_prev) {
        // The range grows up over the block: its end, the key, moves.
        FreeMap::node_type node = free_.extract(prev);
        node.key() = end;
        free_.insert(next, std::move(node));
    } else {
        add_free(next, end, start);
    }
    return true;
}

uint32_t GuestHeap::block_size(uint32_t addr) const {
    auto it = used_.find(addr);
    return it == used_.end() ? 0 : it->second.length;
}
