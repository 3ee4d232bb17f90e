#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using NameTableTest = LinkFixture;

TEST_F(NameTableTest, AddFindAndRemove) {
    const LinkModule* owner = reinterpret_cast<const LinkModule*>(0x1);
    ASSERT_NE(name_table_add(names, "_Header", 0x1000, nullptr, 0), nullptr);
    ASSERT_NE(name_table_add(names, "_x", 0x2000, owner, 0), nullptr);
    EXPECT_EQ(name_table_find(names, "_Header", false), 0x1000u);
    EXPECT_EQ(name_table_find(names, "_Head", false), 0u);  // exact names only
    EXPECT_EQ(name_table_find(names, "_Header_", false), 0u);
    EXPECT_EQ(name_table_find(names, "_x", true), 0x2000u);
    EXPECT_EQ(name_table_find(names, "_x", false), 0u);
    EXPECT_TRUE(messages.empty());
    name_table_add(names, "_Header", 0x3000, owner, 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 1030u);
    EXPECT_EQ(messages[0].text, "_Header");
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(name_table_find(names, "_Header", false), 0x3000u);
    name_table_remove_owned(names, owner);
    EXPECT_EQ(names.size(), 0u);
}

TEST_F(NameTableTest, StorageHoldsTheInitialWordAndIsFreedWithTheEntry) {
    const size_t blocks = cpu.heap().blocks_in_use();
    NameEntry* entry = name_table_add(names, "_var", 0xAABBCCDD, nullptr, 12);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->storage_size, 12u);
    EXPECT_TRUE(cpu.writable(entry->address, 12));
    EXPECT_EQ(cpu.read_u32(entry->address), 0xAABBCCDDu);
    EXPECT_EQ(cpu.read_u32(entry->address + 4), 0u);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks + 1);
    name_table_find(names, "_var", true);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks);

    EXPECT_EQ(name_table_add(names, "_huge", 0, nullptr, 0xFFFFFFF0), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].code, 1031u);
    EXPECT_EQ(messages[0].text, "_huge");
    EXPECT_EQ(names.size(), 0u);
}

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

TEST(GuestHeapTest, AlignsReusesAndCoalesces) {
    GuestHeap heap(0x10000, 0x1000);
    const uint32_t a = heap.allocate(10, 16);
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

}  // namespace

namespace {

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
