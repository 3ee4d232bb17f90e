/*
 * Checks the name table that linked modules share and the guest heap that provides storage for its
 * entries. The table tests add, find, prune and remove names, and watch the messages and heap
 * block counts that result. The heap is tested once with fixed steps and once with a long random
 * run against a simple model that must give the same addresses. The third argument of
 * name_table_find decides whether the entry found is also taken out of the table.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using NameTableTest = LinkFixture;

TEST_F(NameTableTest, AddFindAndRemove) {
    // No module exists at this address. The table may compare an owner but must not read through
    // it.
    const LinkModule* owner = reinterpret_cast<const LinkModule*>(0x1);
    ASSERT_NE(name_table_add(names, "_Header", 0x1000, nullptr, 0), nullptr);
    ASSERT_NE(name_table_add(names, "_x", 0x2000, owner, 0), nullptr);
    EXPECT_EQ(name_table_find(names, "_Header", false), 0x1000u);
    EXPECT_EQ(name_table_find(names, "_Head", false), 0u);  // exact names only
    EXPECT_EQ(name_table_find(names, "_Header_", false), 0u);
    EXPECT_EQ(name_table_find(names, "_x", true), 0x2000u);
    EXPECT_EQ(name_table_find(names, "_x", false), 0u);
    EXPECT_TRUE(messages.empty());
    // Adding an existing name reports 1030 and replaces the entry, including its owner; that is
    // why removal by owner below empties the table.
    name_table_add(names, "_Header", 0x3000, owner, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 1030u);
    EXPECT_EQ(messages[0].text, "_Header");
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(name_table_find(names, "_Header", false), 0x3000u);
    name_table_remove_owned(names, owner);
    EXPECT_EQ(names.size(), 0u);
}

// With a storage size given, the value passed is not an address: it becomes the first word of a
// new heap block, and the entry's address is that block.
TEST_F(NameTableTest, StorageHoldsTheInitialWordAndIsFreedWithTheEntry) {
    const size_t blocks = cpu.heap().blocks_in_use();
    NameEntry* entry = name_table_add(names, "_var", 0xAABBCCDD, nullptr, 12);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->storage_size, 12u);
    EXPECT_TRUE(cpu.writable(entry->address, 12));
    EXPECT_EQ(cpu.read_u32(entry->address), 0xAABBCCDDu);
    EXPECT_EQ(cpu.read_u32(entry->address + 4), 0u);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks + 1);
    // Taking the entry out also frees its block, so the address returned must not be used any
    // more.
    name_table_find(names, "_var", true);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks);

    // More than the heap can give: the add returns null, sends 1031 with the name and leaves no
    // entry.
    EXPECT_EQ(name_table_add(names, "_huge", 0, nullptr, 0xFFFFFFF0), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 1031u);
    EXPECT_EQ(messages[0].text, "_huge");
    EXPECT_EQ(names.size(), 0u);
}

// Pruning drops plain entries but keeps "_gr01". An entry with storage stays too, at the same
// place in memory, but loses its name and can no longer be found.
TEST_F(NameTableTest, PruneKeepsStorageAndTheSpecialName) {
    name_table_add(names, "_plain", 0x10, nullptr, 0);
    NameEntry* stored = name_table_add(names, "_stored", 0, nullptr, 4);
    name_table_add(names, "_gr01", 0x20, nullptr, 0);
    name_table_add(names, "_other", 0x30, nullptr, 0);
    ASSERT_NE(stored, nullptr);
    name_table_prune(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.list()[0], stored);
    EXPECT_FALSE(stored->name.has_value());
    EXPECT_TRUE(cpu.writable(stored->address, 4));
    EXPECT_EQ(name_table_find(names, "_stored", false), 0u);
    EXPECT_EQ(name_table_find(names, "_gr01", false), 0x20u);
}

// Also covers refusals: an address inside a block, address 0, a second free of the same block and
// a size one byte above the whole heap.
TEST(GuestHeapTest, AlignsReusesAndCoalesces) {
    GuestHeap heap(0x10000, 0x1000);
    const uint32_t a = heap.allocate(10, 16);
    // The first block ends at 0x1000A, so the next multiple of 64 has to be found past it.
    const uint32_t b = heap.allocate(10, 64);
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(b % 64, 0u);
    EXPECT_EQ(heap.block_size(b), 10u);
    EXPECT_FALSE(heap.free(b + 1));
    EXPECT_FALSE(heap.free(0));
    EXPECT_EQ(heap.allocate(10, 3), 0u);  // not a power of two
    EXPECT_EQ(heap.allocate(0x1001), 0u);
    EXPECT_TRUE(heap.free(a));
    EXPECT_TRUE(heap.free(b));
    EXPECT_FALSE(heap.free(b));
    EXPECT_EQ(heap.blocks_in_use(), 0u);
    // Everything coalesced back: the whole heap fits again.
    EXPECT_EQ(heap.allocate(0x1000, 1), 0x10000u);
    EXPECT_EQ(heap.allocate(1, 1), 0u);
}

// The heap against a model that keeps one flag per byte: a block is placed
// in the lowest run of free bytes where it fits once aligned, and owns the
// bytes skipped for its alignment until it is freed. Guest addresses are
// visible to base code, so they must follow this rule exactly, whatever
// the heap keeps for its own bookkeeping.
TEST(GuestHeapTest, PlacesBlocksLikeAFirstFitOverFreeBytes) {
    constexpr uint32_t base = 0x10000, size = 4096;
    // Deliberately plain: it scans byte flags, so its answers are easy to verify by reading.
    struct Model {
        std::vector<bool> taken = std::vector<bool>(size, false);
        std::map<uint32_t, std::pair<uint32_t, uint32_t>> blocks;  // addr -> size, padding
        uint64_t in_use = 0;
        uint32_t allocate(uint32_t n, uint32_t align) {
            // A request for zero bytes counts as one byte, and an alignment of 0 as 1.
            if (n == 0) n = 1;
            if (align == 0) align = 1;
            if ((align & (align - 1)) != 0) return 0;
            for (uint32_t at = 0; at < size;) {
                if (taken[at]) {
                    ++at;
                    continue;
                }
                uint32_t end = at;
                while (end < size && !taken[end]) ++end;
                // Aligns the guest address, not the offset, in 64 bits so that the sum cannot
                // wrap. With at = 10 and align = 64, 0x1000A becomes 0x10040: offset 64, with 54
                // bytes of padding.
                const uint64_t aligned = (uint64_t{base} + at + align - 1) & ~uint64_t{align - 1};
                if (aligned + n <= uint64_t{base} + end) {
                    const uint32_t first = static_cast<uint32_t>(aligned - base);
                    // Starts at the free run, not at the aligned address, so the padding is taken
                    // as well.
                    for (uint32_t i = at; i < first + n; ++i) taken[i] = true;
                    blocks[static_cast<uint32_t>(aligned)] = {n, first - at};
                    // Counts the requested bytes without the padding; free() subtracts the same
                    // amount.
                    in_use += n;
                    return static_cast<uint32_t>(aligned);
                }
                // This run is too short once aligned, so the search goes on behind it.
                at = end;
            }
            return 0;
        }
        bool free(uint32_t addr) {
            auto it = blocks.find(addr);
            if (it == blocks.end()) return false;
            // Goes back over the padding: offset 64 minus 54 gives 10, where the run began.
            const uint32_t from = addr - base - it->second.second;
            for (uint32_t i = from; i < addr - base + it->second.first; ++i) taken[i] = false;
            in_use -= it->second.first;
            blocks.erase(it);
            return true;
        }
    };
    GuestHeap heap(base, size);
    Model model;
    // The fixed seed makes each run identical, so a step number from a failure can be reproduced.
    std::mt19937 random(63);
    // Includes 0, which counts as 1, and 3, which is refused.
    const uint32_t aligns[] = {0, 1, 2, 4, 16, 64, 256, 3};
    std::vector<uint32_t> live;
    for (int step = 0; step < 20000; ++step) {
        // 0 to 4 allocate, with 0 for the larger sizes; 5 to 8 free a live block; 9 frees a random
        // address.
        const uint32_t pick = random() % 10;
        if (pick < 5 || live.empty()) {
            const uint32_t n = pick == 0 ? random() % 1200 : random() % 96;
            const uint32_t align = aligns[random() % 8];
            const uint32_t got = heap.allocate(n, align);
            ASSERT_EQ(got, model.allocate(n, align)) << "step " << step;
            if (got != 0) {
                live.push_back(got);
                EXPECT_EQ(heap.block_size(got), n == 0 ? 1u : n);
            }
        } else if (pick == 9) {
            // Such an address may happen to be the start of a live block, so the model decides
            // which result is right and the block is dropped from the list if it was there.
            const uint32_t wrong = base + random() % size;
            ASSERT_EQ(heap.free(wrong), model.free(wrong)) << "step " << step;
            std::erase(live, wrong);
        } else {
            const size_t i = random() % live.size();
            ASSERT_TRUE(heap.free(live[i]));
            ASSERT_TRUE(model.free(live[i]));
            EXPECT_EQ(heap.block_size(live[i]), 0u);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
        ASSERT_EQ(heap.bytes_in_use(), model.in_use) << "step " << step;
        ASSERT_EQ(heap.blocks_in_use(), model.blocks.size());
    }
    for (uint32_t addr : live) ASSERT_TRUE(heap.free(addr));
    // Succeeds only if the freed pieces have merged back into one run.
    EXPECT_EQ(heap.allocate(size, 1), base);
}

}  // namespace

namespace {

// Three rounds over 500 names give 1000 replacements, as the first round only adds. "_n7" ends
// with the value of the last round, 2 * 1000 + 7.
TEST_F(NameTableTest, ManyRedefinitionsKeepOneLiveEntryPerName) {
    for (uint32_t round = 0; round < 3; ++round)
        for (uint32_t i = 0; i < 500; ++i)
            name_table_add(names, "_n" + std::to_string(i), round * 1000 + i, nullptr, 0);
    EXPECT_EQ(names.size(), 500u);
    EXPECT_EQ(count(1030), 1000u);
    EXPECT_EQ(name_table_find(names, "_n7", false), 2007u);
    const std::vector<const NameEntry*> live = names.list();
    EXPECT_EQ(*live.front()->name, "_n0");  // order of the last additions
    EXPECT_EQ(*live.back()->name, "_n499");
}

}  // namespace
