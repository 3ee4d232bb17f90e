// The in-memory data tree: hooks, nodes, properties, values and arrays.
#include <cstdlib>
#include <cstring>

#include "datatree/datatree.h"
#include "test_util.h"

namespace {

using dttest::install_hooks;

// The first DT_ID argument is the type, which dt_property_type_at reports back (40 for kString1);
// the second tells ids of one type apart. An optional third argument of true marks an array
// property.
constexpr uint32_t kDword1 = DT_ID(5, 1);
constexpr uint32_t kDword2 = DT_ID(5, 2);
constexpr uint32_t kWord1 = DT_ID(3, 1);
constexpr uint32_t kString1 = DT_ID(40, 1);
constexpr uint32_t kWString1 = DT_ID(41, 1);
constexpr uint32_t kBinary1 = DT_ID(42, 1);

class DataTree : public ::testing::Test {
protected:
    void SetUp() override { install_hooks(); }
    // Only the tree still held in root_ is freed here. A node created without a parent and not
    // attached to that tree has to be freed by its test, as CopyIsDeep does with its copy.
    void TearDown() override {
        if (root_) dt_free_node(root_, nullptr);
    }
    DTNode* root_ = nullptr;
};

// These behave exactly like malloc and free but have other addresses, so a refusal of this pair
// can only come from comparing the function pointers.
void* other_alloc(size_t n) {
    return std::malloc(n);
}
void other_free(void* p) {
    std::free(p);
}
int g_locks = 0;
int g_unlocks = 0;
// Adds the int behind ctx instead of a fixed 1, so the counters move only if the library hands
// back the context pointer it was given.
void count_lock(void* ctx) {
    g_locks += *static_cast<int*>(ctx);
}
void count_unlock(void* ctx) {
    g_unlocks += *static_cast<int*>(ctx);
}

// Not based on the DataTree fixture, because it sets and clears the hooks itself. It ends with no
// pair installed; the fixture's SetUp calls install_hooks before each of its tests, so they don't
// depend on what is left here.
TEST(DataTreeHooks, SamePairAcceptedOtherRefusedAndReleaseClears) {
    // Half a pair is refused, which keeps memory from being allocated with no matching way to free
    // it.
    EXPECT_EQ(dt_set_value_allocator(std::malloc, nullptr), 0);
    EXPECT_EQ(dt_init(std::malloc, std::free), 1);
    EXPECT_EQ(dt_init(std::malloc, std::free), 1);
    EXPECT_EQ(dt_set_value_allocator(other_alloc, other_free), 0);
    EXPECT_EQ(dt_release_value_allocator(), 1);
    // Two successful dt_init calls are undone by one release, so repeated initialisation is not
    // counted.
    EXPECT_EQ(dt_release_value_allocator(), 0);
    // Without a tree pair nothing can be allocated.
    EXPECT_EQ(dt_create_node(nullptr, nullptr, kDword1, 1, 0), nullptr);
    int ctx = 1;
    g_locks = g_unlocks = 0;
    EXPECT_EQ(
        dt_set_value_allocator_locked(other_alloc, other_free, count_lock, count_unlock, &ctx), 1);
    // Installing takes the lock once and releasing takes it once more, hence 1 and then 2 below.
    // Equal lock and unlock counts show that neither call leaves the lock held.
    EXPECT_EQ(g_locks, 1);
    EXPECT_EQ(g_unlocks, 1);
    EXPECT_EQ(dt_release_value_allocator(), 1);
    EXPECT_EQ(g_locks, 2);
    EXPECT_EQ(g_unlocks, 2);
    EXPECT_EQ(dt_release_value_allocator(), 0);
}

TEST_F(DataTree, ChildIdsAreUniquePerParentIgnoringBit31) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    ASSERT_NE(root_, nullptr);
    DTNode* a = dt_create_node(root_, nullptr, kDword2, 5, 0);
    ASSERT_NE(a, nullptr);
    // Setting bit 31 does not make a new id: this one equals that of child a, so creation fails
    // and the value 6 is dropped.
    EXPECT_EQ(dt_create_node(root_, nullptr, kDword2 | 0x80000000u, 6, 0), nullptr);
    DTNode* b = dt_create_node(root_, nullptr, DT_ID(5, 3), 0, 0);
    ASSERT_NE(b, nullptr);
    // The same id is accepted under b, since only children of one parent are compared.
    EXPECT_NE(dt_create_node(b, nullptr, kDword2, 7, 0), nullptr);
    EXPECT_EQ(dt_node_id(a, nullptr), kDword2);
    EXPECT_EQ(dt_parent(a, nullptr), root_);
    EXPECT_EQ(dt_first_child(root_, nullptr, 0), a);
    EXPECT_EQ(dt_last_child(root_, nullptr, 0), b);
    EXPECT_EQ(dt_next_sibling(a, nullptr), b);
    EXPECT_EQ(dt_prev_sibling(b, nullptr), a);
    EXPECT_EQ(dt_prev_sibling(a, nullptr), nullptr);
    // With kDTSiblingRow the given node stands for the row it belongs to, not for a parent:
    // starting from b the first of the row is a, and starting from a the last is b.
    EXPECT_EQ(dt_first_child(b, nullptr, kDTSiblingRow), a);
    EXPECT_EQ(dt_last_child(a, nullptr, kDTSiblingRow), b);
    // A path is a list of child ids ended by 0, followed one level at a time. Here it goes to b
    // and then to b's child holding 7; a lookup that wrongly stopped at root's own kDword2 child
    // would return 5.
    const uint32_t path[] = {DT_ID(5, 3), kDword2, 0};
    DTNode* deep = dt_find_node(root_, path);
    ASSERT_NE(deep, nullptr);
    uint32_t v = 0;
    EXPECT_EQ(dt_get_value_at(root_, path, 0, &v, sizeof v), 4u);
    EXPECT_EQ(v, 7u);
    // A path with a missing step finds nothing, and creating through it fails as well: the missing
    // node is not made on the way.
    const uint32_t missing[] = {DT_ID(5, 9), 0};
    EXPECT_EQ(dt_find_node(root_, missing), nullptr);
    EXPECT_EQ(dt_create_node(root_, missing, DT_ID(5, 10), 0, 0), nullptr);
}

TEST_F(DataTree, OwnValueAnswersToIdZeroAndCannotBeAddedAgain) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 1234, 0);
    // A node's own value is a property too, reached by id 0 or 0x01000000. Both ids are therefore
    // taken from the start, and adding either one must fail.
    DTProperty* own = dt_node_value(root_, nullptr);
    EXPECT_EQ(dt_get_property(root_, nullptr, 0), own);
    EXPECT_EQ(dt_get_property(root_, nullptr, 0x01000000u), own);
    EXPECT_EQ(dt_add_property(root_, nullptr, 0, 1, 0), nullptr);
    EXPECT_EQ(dt_add_property(root_, nullptr, 0x01000000u, 1, 0), nullptr);
    EXPECT_EQ(dt_property_node(own), root_);
    EXPECT_EQ(dt_next_property(own), nullptr);
    // The queries answer kDTNoProperty both for a null property and for an id the node lacks, so a
    // lookup result can be passed on without a null test.
    EXPECT_EQ(dt_property_id(nullptr), kDTNoProperty);
    EXPECT_EQ(dt_property_type(nullptr), kDTNoProperty);
    EXPECT_EQ(dt_property_type_at(root_, nullptr, kWord1), kDTNoProperty);
}

TEST_F(DataTree, PropertiesComeBackInOrderAndKnowTheirNode) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    // Four different types in no sorted order, so the walk below can only match if properties keep
    // the order in which they were added.
    const uint32_t ids[] = {kWord1, kDword2, kString1, DT_ID(2, 5)};
    for (uint32_t id : ids) ASSERT_NE(dt_add_property(root_, nullptr, id, 0, 0), nullptr);
    // Bit 31 is ignored for property ids as well, so this counts as a second kDword2.
    EXPECT_EQ(dt_add_property(root_, nullptr, kDword2 | 0x80000000u, 0, 0), nullptr);
    size_t i = 0;
    // The walk starts behind the node's own value, which heads the list and is not among the four
    // ids.
    for (DTProperty* p = dt_next_property(dt_node_value(root_, nullptr)); p;
         p = dt_next_property(p)) {
        // Stops the test before ids[i] is read past its end, should the list be longer than
        // expected.
        ASSERT_LT(i, 4u);
        EXPECT_EQ(dt_property_id(p), ids[i]);
        EXPECT_EQ(dt_property_node(p), root_);
        ++i;
    }
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(dt_remove_property(root_, nullptr, kDword2), 1);
    EXPECT_EQ(dt_get_property(root_, nullptr, kDword2), nullptr);
    EXPECT_EQ(dt_remove_property(root_, nullptr, kDword2), 0);
    EXPECT_EQ(dt_property_type_at(root_, nullptr, kString1), 40u);
}

// For a node of type 7 the selector step picks a child by the node's own value. The value 2 leads
// to kids[2], the third child; after it is changed to 9, which none of the four children answers
// to, the lookup gives null.
TEST_F(DataTree, SelectorPathFollowsTheOwnValueOfType7Nodes) {
    root_ = dt_create_node(nullptr, nullptr, DT_ID(7, 1), 2, 0);
    DTNode* kids[4];
    for (uint32_t i = 0; i < 4; ++i)
        kids[i] = dt_create_node(root_, nullptr, DT_ID(5, 10 + i), i, 0);
    const uint32_t sel[] = {kDTSelectorId, 0};
    EXPECT_EQ(dt_find_node(root_, sel), kids[2]);
    dt_set_value(dt_node_value(root_, nullptr), 9, 0);
    EXPECT_EQ(dt_find_node(root_, sel), nullptr);
    // On a node of another type the selector takes the first child.
    const uint32_t sel2[] = {DT_ID(5, 11), kDTSelectorId, 0};
    // Two children are needed to show that the first is taken: the path goes to kids[1], a type 5
    // node, and the selector then yields grand rather than the later sibling.
    DTNode* grand = dt_create_node(kids[1], nullptr, DT_ID(1, 1), 0, 0);
    dt_create_node(kids[1], nullptr, DT_ID(1, 2), 0, 0);
    EXPECT_EQ(dt_find_node(root_, sel2), grand);
}

TEST_F(DataTree, ScalarSizesMustMatchTheType) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTProperty* w = dt_add_property(root_, nullptr, kWord1, 0x1111, 0);
    // A word holds 2 bytes, so a stated size of 4 is refused and the old 0x1111 stays. Size 0,
    // used further down, means the size that belongs to the type.
    EXPECT_EQ(dt_set_value(w, 0x2222, 4), 0u);
    uint16_t v = 0;
    EXPECT_EQ(dt_get_value(w, &v, 2), 2u);
    EXPECT_EQ(v, 0x1111);
    EXPECT_EQ(dt_set_value(w, 0x3333, 0), 2u);
    EXPECT_EQ(dt_get_value(w, &v, 2), 2u);
    EXPECT_EQ(v, 0x3333);
    // A null buffer asks for the size needed. A real buffer that is too small gets 0, because a
    // scalar is not cut the way strings are.
    EXPECT_EQ(dt_get_value(w, nullptr, 0), 2u);
    EXPECT_EQ(dt_get_value(w, &v, 1), 0u);
    uint64_t big = 0x0102030405060708ull;
    // Values of 8 and 16 bytes are passed by address through dt_ptr, while the smaller ones above
    // go directly in the value argument.
    DTProperty* q = dt_add_property(root_, nullptr, DT_ID(16, 1), dt_ptr(&big), 0);
    uint64_t out = 0;
    EXPECT_EQ(dt_get_value(q, &out, 8), 8u);
    EXPECT_EQ(out, big);
    uint8_t o[16];
    for (int i = 0; i < 16; ++i) o[i] = uint8_t(i + 1);
    DTProperty* oword = dt_add_property(root_, nullptr, DT_ID(13, 1), dt_ptr(o), 16);
    uint8_t back[16] = {};
    EXPECT_EQ(dt_get_value(oword, back, 16), 16u);
    EXPECT_EQ(std::memcmp(o, back, 16), 0);
    EXPECT_EQ(dt_set_value(oword, dt_ptr(o), 8), 0u);
    // Type 20 cannot hold a value: setting returns 0 even with size 0, and asking for the size
    // gives 0 too.
    DTProperty* invalid = dt_add_property(root_, nullptr, DT_ID(20, 1), 5, 0);
    EXPECT_EQ(dt_set_value(invalid, 5, 0), 0u);
    EXPECT_EQ(dt_get_value(invalid, nullptr, 0), 0u);
}

TEST_F(DataTree, StringsAreCutToTheBufferWithATerminator) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTProperty* s = dt_add_property(root_, nullptr, kString1, dt_ptr("abcdefgh"), 0);
    // Sizes include the terminator: eight letters need 9 bytes. A 5-byte buffer therefore receives
    // four letters and a zero, and 5 is returned.
    EXPECT_EQ(dt_get_value(s, nullptr, 0), 9u);
    char buf[16];
    EXPECT_EQ(dt_get_value(s, buf, 5), 5u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(dt_get_value(s, buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_EQ(dt_set_value(s, dt_ptr("xyz"), 0), 4u);
    EXPECT_EQ(dt_get_value(s, buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "xyz");
    // A value taken from the property's own storage, shorter than it.
    EXPECT_EQ(dt_set_value(s, dt_ptr(s->v.str + 1), 0), 3u);
    // The source pointed at the second letter of the stored "xyz". The setter has to take its copy
    // before it releases or overwrites the old storage, otherwise "yz" would be lost.
    EXPECT_EQ(dt_get_value(s, buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "yz");
    EXPECT_EQ(dt_set_value(s, 0, 0), 0u);
    // Put a non-zero byte in first, so the check below proves that reading an empty string writes
    // a terminator although it returns 0.
    buf[0] = 'q';
    EXPECT_EQ(dt_get_value(s, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 0);

    const uint16_t wide[] = {'w', 'i', 'd', 'e', 0};
    DTProperty* w = dt_add_property(root_, nullptr, kWString1, dt_ptr(wide), 0);
    // Wide strings are measured in bytes, not characters: five units of two bytes make 10. Six
    // bytes leave room for two letters and a two-byte terminator.
    EXPECT_EQ(dt_get_value(w, nullptr, 0), 10u);
    uint16_t wb[8];
    EXPECT_EQ(dt_get_value(w, wb, 6), 6u);
    EXPECT_EQ(wb[0], 'w');
    EXPECT_EQ(wb[1], 'i');
    EXPECT_EQ(wb[2], 0);

    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    DTProperty* b = dt_add_property(root_, nullptr, kBinary1, dt_ptr(bytes), 5);
    uint8_t bb[8] = {};
    EXPECT_EQ(dt_get_value(b, nullptr, 0), 5u);
    // Binary data is cut without a terminator, so all 3 bytes are data and the last of them is 3.
    EXPECT_EQ(dt_get_value(b, bb, 3), 3u);
    EXPECT_EQ(bb[2], 3);
    // Again a source inside the property's own storage: four bytes from the second one on, leaving
    // 2, 3, 4, 5.
    EXPECT_EQ(dt_set_value(b, dt_ptr(b->v.bin.data + 1), 4), 4u);
    EXPECT_EQ(dt_get_value(b, bb, sizeof bb), 4u);
    EXPECT_EQ(bb[0], 2);
    EXPECT_EQ(bb[3], 5);
    // Size 0 with a real buffer returns 0; only a null buffer asks for the length.
    EXPECT_EQ(dt_get_value(b, bb, 0), 0u);
    EXPECT_EQ(dt_set_value(b, 0, 0), 0u);
    EXPECT_EQ(dt_get_value(b, nullptr, 0), 0u);
}

TEST_F(DataTree, FixedArraysInsertWholeElementsAndClampTheIndex) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTProperty* a = dt_add_property(root_, nullptr, DT_ID(5, 1, true), 0, 0);
    // Ten bytes hold two whole 4-byte elements. The last two bytes are ignored, so 8 is returned
    // and the count is 2.
    uint8_t ten[10] = {1, 0, 0, 0, 2, 0, 0, 0, 9, 9};
    EXPECT_EQ(dt_set_array_item(a, 0, ten, 10), 8u);
    EXPECT_EQ(dt_array_count(a), 2u);
    uint32_t three = 3;
    // Index 100 is beyond the end and is clamped to it, so 3 is appended. The next call inserts at
    // 0 and moves the rest up, giving 0, 1, 2, 3.
    EXPECT_EQ(dt_set_array_item(a, 100, &three, 4), 4u);
    uint32_t zero = 0;
    EXPECT_EQ(dt_set_array_item(a, 0, &zero, 4), 4u);
    uint32_t got[8] = {};
    EXPECT_EQ(dt_get_value(a, got, sizeof got), 16u);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], 1u);
    EXPECT_EQ(got[2], 2u);
    EXPECT_EQ(got[3], 3u);
    EXPECT_EQ(dt_get_array_items(a, 2, nullptr, 0), 8u);
    // Seven bytes have room for one whole element only, so 4 bytes are copied. Index 4 equals the
    // count, and reading from there returns 0.
    EXPECT_EQ(dt_get_array_items(a, 2, got, 7), 4u);
    EXPECT_EQ(got[0], 2u);
    EXPECT_EQ(dt_get_array_items(a, 4, got, sizeof got), 0u);
    // Inserting the array's own elements into itself.
    EXPECT_EQ(dt_set_array_item(a, 1, a->v.arr.items, 16), 16u);
    // Four elements went in at index 1 of 0, 1, 2, 3. The source had to keep its old contents
    // while the tail moved and the storage grew: 0, then 0 1 2 3, then the old tail 1 2 3.
    EXPECT_EQ(dt_get_value(a, got, sizeof got), 32u);
    const uint32_t doubled[8] = {0, 0, 1, 2, 3, 1, 2, 3};
    EXPECT_EQ(std::memcmp(got, doubled, sizeof doubled), 0);
    // Less than one element inserts nothing.
    EXPECT_EQ(dt_set_array_item(a, 0, &zero, 3), 0u);
    EXPECT_EQ(dt_array_clear(a), 1);
    EXPECT_EQ(dt_array_count(a), 0u);
    // A property that is not an array counts as 0 elements and refuses to be cleared, without harm
    // to its value type.
    EXPECT_EQ(dt_array_count(dt_node_value(root_, nullptr)), 0u);
    EXPECT_EQ(dt_array_clear(dt_node_value(root_, nullptr)), 0);
}

TEST_F(DataTree, GrowthStepDecidesCapacity) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTProperty* a = dt_add_property(root_, nullptr, DT_ID(5, 1, true), 0, 0);
    uint32_t v = 1;
    dt_set_array_item(a, 0, &v, 4);
    EXPECT_EQ(a->v.arr.capacity, 1u);
    // The index is clamped before storage is sized: 9 becomes 1, and with the default step of 1
    // the capacity grows to 2, not 10.
    dt_set_array_item(a, 9, &v, 4);
    EXPECT_EQ(a->v.arr.capacity, 2u);
    DTProperty* b = dt_add_property(root_, nullptr, DT_ID(5, 2, true), 0, 0);
    // dt_array_delta returns the step that was in force before the call, so 1 here and 8 at the
    // end. With a step of 8 the first insertion already reserves room for eight elements.
    EXPECT_EQ(dt_array_delta(b, 8), 1u);
    dt_set_array_item(b, 0, &v, 4);
    EXPECT_EQ(b->v.arr.capacity, 8u);
    EXPECT_EQ(dt_array_delta(b, 0), 8u);
}

TEST_F(DataTree, StringArraysTerminateAndReadBackCut) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTProperty* a = dt_add_property(root_, nullptr, DT_ID(40, 1, true), 0, 0);
    // A stated length of 3 without the zero gets a terminator added, making 4. Length 0 means
    // measure up to the zero, so "hello" stores 6, and both together take 10.
    EXPECT_EQ(dt_set_array_item(a, 0, "abc", 3), 4u);
    EXPECT_EQ(dt_set_array_item(a, 1, "hello", 0), 6u);
    EXPECT_EQ(dt_get_value(a, nullptr, 0), 10u);
    char buf[16];
    EXPECT_EQ(dt_get_array_items(a, 1, buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(dt_get_array_items(a, 1, buf, 3), 3u);
    EXPECT_STREQ(buf, "he");
    // The strings are read one after another: "abc" with its zero uses 4 of the 7 bytes, and the
    // remaining 3 hold "he" and a terminator.
    EXPECT_EQ(dt_get_value(a, buf, 7), 7u);
    EXPECT_EQ(std::memcmp(buf, "abc\0he\0", 7), 0);

    DTProperty* w = dt_add_property(root_, nullptr, DT_ID(41, 1, true), 0, 0);
    const uint16_t unterminated[] = {'x', 'y'};
    // Four bytes are two wide characters; the added terminator takes two bytes more, hence 6.
    EXPECT_EQ(dt_set_array_item(w, 0, unterminated, 4), 6u);
    uint16_t wb[4];
    EXPECT_EQ(dt_get_array_items(w, 0, wb, sizeof wb), 6u);
    EXPECT_EQ(wb[2], 0);

    DTProperty* bin = dt_add_property(root_, nullptr, DT_ID(42, 1, true), 0, 0);
    EXPECT_EQ(dt_set_array_item(bin, 0, "\x01\x02\x03", 3), 3u);
    EXPECT_EQ(dt_set_array_item(bin, 1, "\x04\x05", 2), 2u);
    // Binary items carry no terminator to measure by, so size 0 inserts nothing. The total stays 5
    // and index 1 still holds its 2 bytes.
    EXPECT_EQ(dt_set_array_item(bin, 1, "", 0), 0u);
    uint8_t bb[8] = {};
    EXPECT_EQ(dt_get_value(bin, nullptr, 0), 5u);
    EXPECT_EQ(dt_get_value(bin, bb, 4), 4u);
    EXPECT_EQ(bb[3], 4);
    EXPECT_EQ(dt_get_array_items(bin, 1, nullptr, 0), 2u);
}

// Frees the middle one of three siblings, which owns a string and a child, so both the links
// around it and the release of what lies below it are exercised.
TEST_F(DataTree, FreeingDetachesAndKeepsSiblings) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTNode* a = dt_create_node(root_, nullptr, DT_ID(5, 2), 0, 0);
    DTNode* b = dt_create_node(root_, nullptr, DT_ID(5, 3), 0, 0);
    DTNode* c = dt_create_node(root_, nullptr, DT_ID(5, 4), 0, 0);
    dt_add_property(b, nullptr, kString1, dt_ptr("owned"), 0);
    dt_create_node(b, nullptr, DT_ID(5, 9), 0, 0);
    EXPECT_EQ(dt_free_node(b, nullptr), 1);
    EXPECT_EQ(dt_next_sibling(a, nullptr), c);
    EXPECT_EQ(dt_prev_sibling(c, nullptr), a);
    EXPECT_EQ(dt_free_node(nullptr, nullptr), 0);
}

TEST_F(DataTree, AttachRefusesDuplicatesAndCycles) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 0, 0);
    DTNode* a = dt_create_node(root_, nullptr, DT_ID(5, 2), 0, 0);
    // Has the same id as a, so it cannot join root's children. The refused call leaves it intact,
    // and it can then go under a.
    DTNode* loose = dt_create_node(nullptr, nullptr, DT_ID(5, 2), 0, 0);
    EXPECT_EQ(dt_attach_node(root_, nullptr, loose, 0), nullptr);
    EXPECT_EQ(dt_attach_node(a, nullptr, loose, 0), loose);
    EXPECT_EQ(dt_parent(loose, nullptr), a);
    // root_ is an ancestor of loose; attaching it there would close a loop that walks over the
    // tree could not leave.
    EXPECT_EQ(dt_attach_node(loose, nullptr, root_, 0), nullptr);
    DTNode* other = dt_create_node(nullptr, nullptr, DT_ID(5, 7), 0, 0);
    // With kDTSiblingRow a names the row to join, so other becomes a child of root_ behind a, not
    // a child of a.
    EXPECT_EQ(dt_attach_node(a, nullptr, other, kDTSiblingRow), other);
    EXPECT_EQ(dt_parent(other, nullptr), root_);
    EXPECT_EQ(dt_next_sibling(a, nullptr), other);
    // Detaching hands the node back alive, and it can be inserted again at another place, here in
    // front of a.
    EXPECT_EQ(dt_detach_node(other, nullptr), other);
    EXPECT_EQ(dt_next_sibling(a, nullptr), nullptr);
    DTNode* before = dt_insert_before(a, nullptr, other);
    EXPECT_EQ(before, other);
    EXPECT_EQ(dt_first_child(root_, nullptr, 0), other);
    // The new id would be DT_ID(5, 2), which sibling a already has. Renaming keeps the rule that
    // ids are unique below one parent.
    EXPECT_EQ(dt_set_identifier(other, nullptr, 2), 0);
    EXPECT_EQ(dt_set_identifier(other, nullptr, 8), 1);
    EXPECT_EQ(dt_node_id(other, nullptr), DT_ID(5, 8));
    // The kind goes into the bits above the low 16 of the number: 3 and identifier 8 together give
    // 0x030008.
    EXPECT_EQ(dt_set_kind(other, nullptr, 3, 0), 1);
    EXPECT_EQ(dt_node_id(other, nullptr), DT_ID(5, 0x030008));
}

TEST_F(DataTree, CopyIsDeep) {
    root_ = dt_create_node(nullptr, nullptr, kDword1, 77, 0);
    DTNode* a = dt_create_node(root_, nullptr, DT_ID(40, 2), dt_ptr("text"), 0);
    dt_add_property(a, nullptr, DT_ID(42, 1, true), 0, 0);
    dt_set_array_item(dt_get_property(a, nullptr, DT_ID(42, 1, true)), 0, "\x01\x02", 2);
    dt_add_property(a, nullptr, DT_ID(40, 3, true), 0, 0);
    dt_set_array_item(dt_get_property(a, nullptr, DT_ID(40, 3, true)), 0, "s", 0);
    DTNode* copy = dt_copy_node(nullptr, nullptr, root_, 0);
    ASSERT_NE(copy, nullptr);
    // The dump is taken before the copy is changed, so the later comparison would show a change
    // reaching the original through shared storage.
    std::string before = dttest::dump(root_);
    EXPECT_EQ(dttest::dump(copy), before);
    dt_set_value_at(copy, nullptr, 0, 5, 0);
    EXPECT_EQ(dttest::dump(root_), before);
    // The copy has no parent and is not in root_, so TearDown would not reach it.
    dt_free_node(copy, nullptr);
}

}  // namespace
