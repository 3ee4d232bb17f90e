// GuestHeap: blocks of guest-visible memory inside the base-code arena.
//
// The kernel takes from it everything base code reads or writes by address:
// the page block, data sections of linked modules, common variables, strings
// handed to base code and the blocks of `_New`. A block's guest address is
// also its host address. The free list and the sizes are kept in host memory,
// so base code that scribbles over the heap can damage only guest data.
//
// Blocks are taken first fit, lowest address first. The kernel takes and
// gives back a few blocks per object it checks, so the bookkeeping keeps the
// nodes of its maps for reuse instead of allocating them again.
//
// Not thread-safe; one heap belongs to one BaseCodeCpu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

class GuestHeap {
public:
    // Manages [base, base+size). Both are guest addresses; the memory itself is
    // owned and mapped by the caller.
    GuestHeap(uint32_t base, uint32_t size);
    GuestHeap(const GuestHeap&) = delete;
    GuestHeap& operator=(const GuestHeap&) = delete;

    // A block of size bytes (at least 1) aligned to align (a power of two, at
    // most 1 MiB); its contents are not set. Returns 0 when there is no room or
    // the arguments are unusable.
    uint32_t allocate(uint32_t size, uint32_t align = 16);
    // Same, filled with zero bytes.
    uint32_t allocate_zeroed(uint32_t size, uint32_t align = 16);
    // Releases a block made by allocate; returns false (and changes nothing)
    // for any other address, including 0.
    bool free(uint32_t addr);
    // Size of the block at addr, or 0 when addr does not start a block.
    uint32_t block_size(uint32_t addr) const;

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    uint64_t bytes_in_use() const { return in_use_; }
    size_t blocks_in_use() const { return used_.size(); }

private:
    struct Used {
        uint32_t length;
        uint32_t padding;  // bytes skipped before the block for its alignment
    };
    // Free ranges by their end (exclusive) -> start; coalesced, so no two
    // touch. Keyed by the end, a range that loses its front to a block or
    // grows down over a freed one keeps its place in the map.
    using FreeMap = std::map<uint64_t, uint32_t>;
    using UsedMap = std::unordered_map<uint32_t, Used>;

    // Adds a free range, with a kept node when there is one.
    void add_free(FreeMap::iterator hint, uint64_t end, uint32_t start);
    void keep(FreeMap::node_type node);
    void keep(UsedMap::node_type node);

    uint32_t base_;
    uint32_t size_;
    uint64_t in_use_ = 0;
    FreeMap free_;
    UsedMap used_;
    // Nodes of blocks and ranges that went away, for the next ones.
    std::vector<FreeMap::node_type> spare_free_;
    std::vector<UsedMap::node_type> spare_used_;
};
