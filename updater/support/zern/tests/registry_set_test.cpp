// Registry sets and object checks of the ZERN library over registries and
// objects made by the qivgen generator.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/temp_dir.h"
#include "zern/zern.h"
#include "zern/zern_internal.h"

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
    std::string text = qivtest::read_text(std::string(ZERN_FIXTURES) + "/" + name);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The content the generator signs and lists (object.bin without its block).
std::vector<uint8_t> listedContent() {
    auto data = fixture("object.bin");
    data.resize(data.size() - zern::kSignatureBlockSize);
    return data;
}

uint32_t resultOf(DTNode* node) {
    return zern::getU32(node, zern::kPropResult, 0);
}

uint32_t signatureType(DTNode* list, DTNode* object) {
    uint32_t value = 0, size = 4;
    return ZERN_GetObjectProperty(list, object, 4, &value, &size) == ZERN_SUCCESS ? value : 0;
}

uint32_t childCount(DTNode* node) {
    uint32_t n = 0;
    for (DTNode* c = node ? dt_first_child(node, nullptr, 0) : nullptr; c;
         c = dt_next_sibling(c, nullptr))
        ++n;
    return n;
}

DTNode* section(DTNode* context, uint32_t id) {
    const uint32_t path[] = {id, 0};
    return dt_find_node(context, path);
}

class RegistrySet : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ZERN_Init(std::malloc, std::free, nullptr, 1);
        ASSERT_NE(context_, nullptr);
        auto keys = fixture("first.keys");
        ASSERT_EQ(ZERN_SetFirstLevelKeys(keys.data(), keys.size()), ZERN_SUCCESS);
        ASSERT_EQ(ZERN_CreateList(&registries_), ZERN_SUCCESS);
        ASSERT_EQ(ZERN_CreateList(&objects_), ZERN_SUCCESS);
    }
    void TearDown() override {
        ZERN_DeleteList(registries_);
        ZERN_DeleteList(objects_);
        ZERN_SetFirstLevelKeys(nullptr, 0);
        ZERN_Deinit(context_, 0);
    }
    DTNode* add(const std::string& name) {
        datas_.push_back(fixture(name));
        const auto& d = datas_.back();
        return ZERN_AddRegistryBuffer(registries_, 0, d.data(), uint32_t(d.size()), nullptr,
                                      nullptr);
    }
    DTNode* object(const std::vector<uint8_t>& data) {
        datas_.push_back(data);
        const auto& d = datas_.back();
        return ZERN_AddObjectBuffer(objects_, 0, d.data(), uint32_t(d.size()), nullptr, nullptr);
    }

    DTNode* context_ = nullptr;
    DTNode* registries_ = nullptr;
    DTNode* objects_ = nullptr;
    std::vector<std::vector<uint8_t>> datas_{};

    RegistrySet() { datas_.reserve(32); }
};

// Preparation outcomes, per list of registries: the answer and the result
// each registry carries afterwards (0: no result property).
TEST_F(RegistrySet, PreparationTable) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool firstLevelKeys;
        uint32_t answer;
        std::vector<uint32_t> results;
    } cases[] = {
        {"no base registry",
         {"second.reg", "typed.reg"},
         true,
         ZERN_REGISTRY_NOT_FOUND,
         {ZERN_INVALID_OBJECT_TYPE, ZERN_INVALID_OBJECT_TYPE}},
        {"a second-level registry twice",
         {"base.reg", "second.reg", "second.reg", "typed.reg"},
         true,
         ZERN_SUCCESS,
         {ZERN_SUCCESS, ZERN_SUCCESS, ZERN_SUCCESS, ZERN_SUCCESS}},
        {"two base registries of one type",
         {"base.reg", "second.reg", "typedbase1.reg", "typedbase2.reg"},
         true,
         ZERN_SUCCESS,
         {ZERN_SUCCESS, ZERN_SUCCESS, ZERN_SUCCESS, ZERN_ANOTHER_BASE_REGISTRY}},
        {"a registry signed with an unknown key",
         {"base.reg", "stranger.reg"},
         true,
         ZERN_REGISTRY_NOT_FOUND,
         {ZERN_SUCCESS, ZERN_SIGNATURE_NOT_VALID}},
        {"no first-level keys",
         {"base.reg", "second.reg"},
         false,
         ZERN_REGISTRY_NOT_FOUND,
         {ZERN_KEY_NOT_FOUND, ZERN_INVALID_OBJECT_TYPE}},
        {"a broken registry beside good ones",
         {"magic.reg", "base.reg", "second.reg"},
         true,
         ZERN_SUCCESS,
         {ZERN_INVALID_REGISTRY_FILE, ZERN_SUCCESS, ZERN_SUCCESS}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        if (!c.firstLevelKeys) ZERN_SetFirstLevelKeys(nullptr, 0);
        std::vector<DTNode*> nodes;
        for (const auto& f : c.files) nodes.push_back(add(f));
        EXPECT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), c.answer) << c.what;
        for (size_t i = 0; i < nodes.size(); ++i)
            EXPECT_EQ(resultOf(nodes[i]), c.results[i]) << c.what << " #" << i;
    }
}

TEST_F(RegistrySet, SecondLevelRegistryAddedOnce) {
    add("base.reg");
    add("second.reg");
    add("second.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    EXPECT_EQ(childCount(section(context_, zern::kSectionSecond)), 1u);
    // Preparing again with one more registry keeps one of each.
    add("typed.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    EXPECT_EQ(childCount(section(context_, zern::kSectionSecond)), 1u);
    EXPECT_EQ(childCount(section(context_, zern::kSectionTyped | 0x10)), 1u);
    EXPECT_NE(section(context_, zern::kSectionBase), nullptr);
}

// The second base registry of a type is refused; the first stays (identifier
// 0 of the type's section) and still lists its hash.
TEST_F(RegistrySet, AnotherBaseRegistryLeavesTheFirst) {
    add("base.reg");
    add("second.reg");
    add("typedbase1.reg");
    DTNode* second = add("typedbase2.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    EXPECT_EQ(resultOf(second), ZERN_ANOTHER_BASE_REGISTRY);
    DTNode* typed = section(context_, zern::kSectionTyped | 0x10);
    ASSERT_EQ(childCount(typed), 1u);
    EXPECT_EQ(dt_node_id(dt_first_child(typed, nullptr, 0), nullptr), zern::kSectionTyped);
    DTNode* o = object(listedContent());
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_SUCCESS);
    EXPECT_EQ(signatureType(objects_, o), 1u);
}

// Object checks on a full set: found in a typed registry, signed inside with
// a second-level key, or neither.
TEST_F(RegistrySet, ObjectTable) {
    add("base.reg");
    add("second.reg");
    add("typed.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t answer;
        uint32_t signatureType;
        uint32_t result;  // 0: no result property
    } cases[] = {
        {"listed in a typed registry", listedContent(), ZERN_SUCCESS, 1, 0},
        {"signed inside with a second-level key", fixture("unnamed.bin"), ZERN_SUCCESS, 2, 0},
        {"listed nowhere and unsigned",
         {'x', 'y', 'z'},
         ZERN_ERROR_PROCESSING_LIST,
         0,
         ZERN_HASH_NOT_FOUND},
        {"signed with a wrong name property", fixture("object.bin"), ZERN_ERROR_PROCESSING_LIST, 0,
         ZERN_SIGNATURE_NOT_VALID},
    };
    for (const Case& c : cases) {
        ZERN_DeleteList(objects_);
        ASSERT_EQ(ZERN_CreateList(&objects_), ZERN_SUCCESS);
        DTNode* o = object(c.data);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), c.answer) << c.what;
        EXPECT_EQ(signatureType(objects_, o), c.signatureType) << c.what;
        EXPECT_EQ(resultOf(o), c.result) << c.what;
        uint32_t failed = 0;
        EXPECT_EQ(ZERN_FirstFailedObject(objects_, &failed) != 0, c.result != 0) << c.what;
    }
}

// Several objects in one list: each gets its own outcome.
TEST_F(RegistrySet, MixedList) {
    add("base.reg");
    add("second.reg");
    add("typed.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    DTNode* listed = object(listedContent());
    DTNode* plain = object({'a'});
    DTNode* signedInside = object(fixture("unnamed.bin"));
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_ERROR_PROCESSING_LIST);
    EXPECT_EQ(signatureType(objects_, listed), 1u);
    EXPECT_EQ(signatureType(objects_, signedInside), 2u);
    EXPECT_EQ(resultOf(plain), ZERN_HASH_NOT_FOUND);
    uint32_t failed = 0;
    EXPECT_EQ(ZERN_FirstFailedObject(objects_, &failed), dt_node_id(plain, nullptr) & 0xFFFF);
    EXPECT_EQ(failed, ZERN_HASH_NOT_FOUND);
}

TEST_F(RegistrySet, Arguments) {
    EXPECT_EQ(ZERN_PrepareRegistrySet(nullptr, registries_, 0), ZERN_INVALID_PARAMETER);
    EXPECT_EQ(ZERN_PrepareRegistrySet(context_, nullptr, 0), ZERN_INVALID_PARAMETER);
    EXPECT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_OBJECT_NOT_FOUND);
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_OBJECT_NOT_FOUND);
    EXPECT_EQ(ZERN_CheckObjects(context_, nullptr, 0), ZERN_INVALID_PARAMETER);
    // Without a set nothing verifies an unsigned object.
    object({'a'});
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_ERROR_PROCESSING_LIST);
}

}  // namespace

namespace {

// Filters: parameters of a list, or of an object's own filter node, select
// the key descriptors (and so the object types) whose entries carry equal
// values; parameters an entry lacks are ignored.
TEST_F(RegistrySet, Filters) {
    add("base.reg");
    add("second.reg");
    add("typed.reg");
    ASSERT_EQ(ZERN_PrepareRegistrySet(context_, registries_, 0), ZERN_SUCCESS);
    const auto listed = listedContent();

    // An object whose own filter names another type: no type, not checked.
    DTNode* other = object(listed);
    DTNode* own = dt_create_node(other, nullptr, zern::kObjectFilter, 0, 0);
    ASSERT_NE(dt_create_node(own, nullptr, zern::kPropObjectType, 0x11, 4), nullptr);
    // One whose own filter names its type, and one with a parameter no
    // entry carries.
    DTNode* same = object(listed);
    own = dt_create_node(same, nullptr, zern::kObjectFilter, 0, 0);
    ASSERT_NE(dt_create_node(own, nullptr, zern::kPropObjectType, 0x10, 4), nullptr);
    DTNode* unknown = object(listed);
    own = dt_create_node(unknown, nullptr, zern::kObjectFilter, 0, 0);
    ASSERT_NE(dt_create_node(own, nullptr, 0x09770001u, 5, 4), nullptr);
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_ERROR_PROCESSING_LIST);
    EXPECT_EQ(resultOf(other), ZERN_INVALID_OBJECT_TYPE);
    EXPECT_EQ(signatureType(objects_, same), 1u);
    EXPECT_EQ(signatureType(objects_, unknown), 1u);

    // A list parameter of another type leaves no typed lookup and no
    // second-level key: the inside signature meets only the first-level and
    // base keys, which do not verify it.
    ZERN_DeleteList(objects_);
    ASSERT_EQ(ZERN_CreateList(&objects_), ZERN_SUCCESS);
    DTNode* plain = object(listed);
    DTNode* signedInside = object(fixture("unnamed.bin"));
    ASSERT_NE(dt_create_node(objects_, nullptr, zern::kPropObjectType, 0x11, 4), nullptr);
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0), ZERN_ERROR_PROCESSING_LIST);
    EXPECT_EQ(resultOf(plain), ZERN_HASH_NOT_FOUND);
    EXPECT_EQ(resultOf(signedInside), ZERN_SIGNATURE_NOT_VALID);
    // The type given to the check is looked at whatever the filters say.
    EXPECT_EQ(ZERN_CheckObjects(context_, objects_, 0x10), ZERN_ERROR_PROCESSING_LIST);
    EXPECT_EQ(signatureType(objects_, plain), 1u);
}

}  // namespace
