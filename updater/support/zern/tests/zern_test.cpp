// The ZERN library on registries, keys and objects made by the qivgen
// generator: loading, hashes with hashing properties, inside signatures,
// hooks, lists and properties.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/hex.h"
#include "qivtest/temp_dir.h"
#include "zern/zern.h"
#include "zern/zern_internal.h"

namespace {

// Takes single steps of the library (load a registry, build a key list, hash content, check an
// inside signature) and compares their answers with result codes and generator values. Fixture
// bytes become either entries of the shared list_ or parsed trees, and key lists drawn from those
// trees are then tried on the entries. Entries refer to their buffer by address, so the bytes must
// outlive each check, while trees and key lists are parked in trees_ and freed at teardown.
// First-level keys and data-tree hooks are set outside any one context, so each test has to leave
// them in a state the next can start from.
std::vector<uint8_t> fixture(const std::string& name) {
    std::string text = qivtest::read_text(std::string(ZERN_FIXTURES) + "/" + name);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Reads whitespace-separated pairs of name and value. A repeated name keeps its last value, and a
// name without a value at the end is dropped. Looking up a missing name through operator[] gives
// an empty string, which cannot equal a 64-digit hash, so the comparison fails visibly.
std::map<std::string, std::string> values() {
    std::map<std::string, std::string> out;
    std::istringstream in(qivtest::read_text(std::string(ZERN_FIXTURES) + "/values.txt"));
    std::string name, value;
    while (in >> name >> value) out[name] = value;
    return out;
}

using qivtest::hex;

// The widened lower-case base name, as the signature 6 checker gives it.
std::vector<uint8_t> nameProperty(const std::string& name) {
    // Each character becomes two bytes, low byte first, and two zero bytes end the name:
    // "Daily.AVC" has 9 characters and gives 9 * 2 + 2 = 20 bytes. The terminator is part of the
    // hashed property.
    std::vector<uint8_t> out;
    for (char c : name) {
        // The cast keeps characters above 127 from reaching tolower as negative numbers, for which
        // its behaviour is undefined.
        out.push_back(uint8_t(std::tolower(static_cast<unsigned char>(c))));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// One context on malloc/free (also the data trees' hooks) per test, with
// the generated first-level keys.
class Zern : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 1 installs malloc and free as the data trees' hooks. The lists and
        // trees below need them, so this comes first.
        context_ = ZERN_Init(std::malloc, std::free, nullptr, 1);
        ASSERT_NE(context_, nullptr);
        auto keys = fixture("first.keys");
        ASSERT_EQ(ZERN_SetFirstLevelKeys(keys.data(), keys.size()), ZERN_SUCCESS);
        ASSERT_EQ(ZERN_CreateList(&list_), ZERN_SUCCESS);
    }
    // Uses EXPECT, not ASSERT, because a fatal check would return at once and skip the rest of the
    // cleanup. The list and trees go before the context. The first-level keys are cleared by a
    // call that takes no context, so they would otherwise stay set for the next test. The final 0
    // leaves the hooks installed.
    void TearDown() override {
        EXPECT_EQ(ZERN_DeleteList(list_), ZERN_SUCCESS);
        for (DTNode* n : trees_) dt_free_node(n, nullptr);
        ZERN_SetFirstLevelKeys(nullptr, 0);
        EXPECT_EQ(ZERN_Deinit(context_, 0), ZERN_SUCCESS);
    }

    // Identifier 0 asks the library to draw a free one. The entry keeps the address of the data,
    // so the caller must hold the vector unchanged until the last check on the object.
    DTNode* object(const std::vector<uint8_t>& data, uint32_t id = 0) {
        return ZERN_AddObjectBuffer(list_, id, data.data(), uint32_t(data.size()), nullptr,
                                    nullptr);
    }
    // A registry's tree, freed with the fixture.
    DTNode* loaded(const std::string& name, uint32_t type = 0) {
        auto data = fixture(name);
        DTNode* tree = nullptr;
        // A fatal ASSERT cannot be used in a function that returns a value, so a failure is
        // recorded here and the caller has to test the returned pointer for null.
        EXPECT_EQ(zern::loadRegistryFromMemory(data.data(), uint32_t(data.size()), nullptr, nullptr,
                                               type, &tree),
                  ZERN_SUCCESS)
            << name;
        if (tree) trees_.push_back(tree);
        return tree;
    }
    // Gives the keys of the source that apply to one object type, or null if there are none. The
    // reason code is dropped here; a test that wants it calls zern::keyList itself.
    DTNode* keys(DTNode* source, uint32_t type) {
        uint32_t r = 0;
        DTNode* list = zern::keyList(context_, source, type, &r);
        if (list) trees_.push_back(list);
        return list;
    }
    uint32_t verify(const std::string& name, DTNode* keyList) {
        // The bytes are parked in datas_ because the object points into them. When the outer
        // vector grows, it moves the inner ones, and a moved vector keeps its heap block, so
        // addresses taken earlier stay valid.
        datas_.push_back(fixture(name));
        DTNode* o = object(datas_.back());
        return o ? zern::verifyInsideSignature(context_, o, keyList) : 0;
    }

    DTNode* context_ = nullptr;
    DTNode* list_ = nullptr;
    std::vector<DTNode*> trees_;
    std::vector<std::vector<uint8_t>> datas_;
};

TEST(ZernText, SignatureTextDecode) {
    // The return value is the number of bytes written, and 0 also means the call was refused.
    uint8_t out[8] = {};
    EXPECT_EQ(signatureTextDecode("0123", 4, out, 3), 3u);
    // Taking the characters as 0, 1, 2, 3 with six bits each, lowest first, gives 0 + (1 << 6) +
    // (2 << 12) + (3 << 18) = 0x0c2040, stored low byte first as 40 20 0c. Two characters carry
    // only 12 bits, hence the single byte in the last check of this test.
    EXPECT_EQ(hex(out, 3), "40200c");
    // Four characters need three bytes; six need 3 * 1 + 2 = 5.
    EXPECT_EQ(signatureTextDecode("0123", 4, out, 2), 0u);
    EXPECT_EQ(signatureTextDecode("012345", 6, out, 4), 0u);
    EXPECT_EQ(signatureTextDecode("0123", 4, nullptr, 3), 0u);
    EXPECT_EQ(signatureTextDecode(nullptr, 4, out, 3), 0u);
    // Decoding stops at the first character outside the alphabet.
    EXPECT_EQ(signatureTextDecode("01=3", 4, out, 3), 1u);
}

TEST_F(Zern, RegistryLoading) {
    struct Case {
        std::string file;
        // 0 sets no expectation, so a registry of another type loads as well; any other value must
        // equal the type in the file.
        uint32_t expected_type;
        uint32_t result;
    } cases[] = {
        {"magic.reg", 0, ZERN_INVALID_REGISTRY_FILE},
        {"version2.reg", 0, ZERN_INVALID_REGISTRY_VERSION},
        {"base.reg", ZERN_TYPE_SECOND_LEVEL_REGISTRY, ZERN_INVALID_REGISTRY_OBJECT_TYPE},
        {"body.reg", 0, ZERN_CANNOT_READ_REGISTRY_FILE},
        {"base.reg", ZERN_TYPE_BASE_REGISTRY, ZERN_SUCCESS},
        {"typed.reg", 0x10, ZERN_SUCCESS},
    };
    for (const Case& c : cases) {
        auto data = fixture(c.file);
        DTNode* tree = nullptr;
        EXPECT_EQ(zern::loadRegistryFromMemory(data.data(), uint32_t(data.size()), nullptr, nullptr,
                                               c.expected_type, &tree),
                  c.result)
            << c.file;
        EXPECT_EQ(tree != nullptr, c.result == ZERN_SUCCESS) << c.file;
        // Only rows that succeed add a tree, so trees_[0] is the base registry and trees_[1] the
        // typed one. The checks after the loop depend on this order, and a new succeeding row
        // placed earlier would shift them.
        if (tree) trees_.push_back(tree);
    }
    // A short buffer and no buffer.
    uint8_t few[7] = {'V', 'R', 'r', 'g', 1, 0, 0};
    // Both refusals come with a null result pointer, as there is no tree to hand back.
    EXPECT_EQ(zern::loadRegistryFromMemory(few, 7, nullptr, nullptr, 0, nullptr),
              ZERN_CANNOT_READ_REGISTRY_FILE);
    EXPECT_EQ(zern::loadRegistryFromMemory(nullptr, 7, nullptr, nullptr, 0, nullptr),
              ZERN_INVALID_BUFFER);

    // The good registries carry their type and, the typed one, the flag.
    DTNode* base = trees_[0];
    DTNode* typed = trees_[1];
    uint32_t type = 0;
    EXPECT_EQ(dt_get_value_at(base, nullptr, zern::kPropObjectType, &type, 4), 4u);
    EXPECT_EQ(type, ZERN_TYPE_BASE_REGISTRY);
    EXPECT_EQ(dt_get_property(base, nullptr, zern::kPropAdditional), nullptr);
    // The variable still holds the base registry's type, so the returned length of 4 is checked to
    // show that this read really wrote a value.
    EXPECT_EQ(dt_get_value_at(typed, nullptr, zern::kPropObjectType, &type, 4), 4u);
    EXPECT_EQ(type, 0x10u);
    EXPECT_NE(dt_get_property(typed, nullptr, zern::kPropAdditional), nullptr);
    EXPECT_EQ(dt_array_count(dt_get_property(typed, nullptr, zern::kPropHashArray)), 2u);
}

// A registry fed through a read function in small pieces loads the same.
struct Feed {
    std::vector<uint8_t> data;
    // Moves forward only. ZERN_READ_START does not rewind it, so one Feed serves a single pass
    // over the data.
    size_t pos = 0;
    // Upper limit for one read, whatever room the caller's buffer has.
    size_t piece = 0;
    // The mode of each call in order, so that a test can check how the reading was opened and
    // closed.
    std::vector<uint32_t> modes;
};

int32_t feed(uint32_t mode, void* buffer, uint32_t size, void* user) {
    auto* f = static_cast<Feed*>(user);
    f->modes.push_back(mode);
    if (mode != ZERN_READ_DATA) return 0;
    // The smallest of the caller's room, the piece size and what is left. With 20 bytes of data, a
    // piece of 9 and room for 16, the reads give 9, 9, 2 and then 0, which marks the end.
    size_t n = std::min({size_t(size), f->piece, f->data.size() - f->pos});
    std::memcpy(buffer, f->data.data() + f->pos, n);
    f->pos += n;
    return int32_t(n);
}

TEST_F(Zern, RegistryThroughReadFunction) {
    // Pieces of 9 bytes are smaller than the 16-byte buffer, so the loader has to cope with reads
    // that return less than it has room for.
    Feed f{fixture("second.reg"), 0, 9, {}};
    std::vector<uint8_t> buffer(16);
    DTNode* tree = nullptr;
    EXPECT_EQ(zern::loadRegistryFromMemory(buffer.data(), uint32_t(buffer.size()), feed, &f,
                                           ZERN_TYPE_SECOND_LEVEL_REGISTRY, &tree),
              ZERN_SUCCESS);
    ASSERT_NE(tree, nullptr);
    trees_.push_back(tree);
    EXPECT_EQ(f.modes.front(), ZERN_READ_START);
    EXPECT_EQ(f.modes.back(), ZERN_READ_END);
    Feed shortFeed{fixture("second.reg"), 0, 100, {}};
    // Seven bytes are too few for a registry, as in the memory case. The tree of the first load is
    // already in trees_, so reusing the same variable loses nothing.
    shortFeed.data.resize(7);
    EXPECT_EQ(zern::loadRegistryFromMemory(buffer.data(), uint32_t(buffer.size()), feed, &shortFeed,
                                           0, &tree),
              ZERN_CANNOT_READ_REGISTRY_FILE);
}

// Chained hashing properties give what the generator computes on its own.
TEST_F(Zern, ContentHashWithHashingProperties) {
    auto v = values();
    const std::string abc = "abc";
    const std::string p1 = "first property";
    // Starts with a zero byte, so the property must be hashed by its given length and not as text.
    const uint8_t p2[] = {0, 1, 2};
    DTNode* o = ZERN_AddObjectBuffer(list_, 5, abc.data(), 3, nullptr, nullptr);
    ASSERT_NE(o, nullptr);
    uint8_t hash[32];
    // Hashed before the properties, then again with them: the cache is dropped.
    ASSERT_EQ(zern::contentHash(context_, o, hash), ZERN_SUCCESS);
    ASSERT_EQ(ZERN_SetHashingProperty(list_, o, p1.data(), uint32_t(p1.size())), ZERN_SUCCESS);
    ASSERT_EQ(ZERN_SetHashingProperty(list_, o, p2, 3), ZERN_SUCCESS);
    ASSERT_EQ(zern::contentHash(context_, o, hash), ZERN_SUCCESS);
    EXPECT_EQ(hex(hash, 32), v["chained"]);

    auto content = fixture("object.bin");
    // The generator's "content" value covers the object without its signature block, so the block
    // is cut off before hashing.
    content.resize(content.size() - zern::kSignatureBlockSize);
    DTNode* plain = object(content);
    ASSERT_EQ(zern::contentHash(context_, plain, hash), ZERN_SUCCESS);
    EXPECT_EQ(hex(hash, 32), v["content"]);

    // A hash object's own value is its hash; other kinds have none.
    DTNode* bare = dt_create_node(list_, nullptr, 0x2A0C0010u, dt_ptr(hash), 32);
    // Zeroed first, so a match proves that the call filled it.
    uint8_t again[32] = {};
    ASSERT_EQ(zern::contentHash(context_, bare, again), ZERN_SUCCESS);
    EXPECT_EQ(hex(again, 32), v["content"]);
    // The low half of a node id is the identifier and the upper half tells the kind. This node
    // differs from the one above in kind, 0x2A30 instead of 0x2A0C, and so its 32-byte value is
    // not taken as a hash.
    DTNode* other = dt_create_node(list_, nullptr, 0x2A300011u, dt_ptr(hash), 32);
    EXPECT_EQ(zern::contentHash(context_, other, again), ZERN_HASH_NOT_FOUND);
}

// Objects signed by the generator verify with the object key of the
// second-level registry; every fault of the block fails.
TEST_F(Zern, InsideSignatures) {
    DTNode* second = loaded("second.reg", ZERN_TYPE_SECOND_LEVEL_REGISTRY);
    DTNode* base = loaded("base.reg", ZERN_TYPE_BASE_REGISTRY);
    ASSERT_TRUE(second && base);
    DTNode* objectKeys = keys(second, 0x10);
    DTNode* otherKeys = keys(base, ZERN_TYPE_SECOND_LEVEL_REGISTRY);
    ASSERT_TRUE(objectKeys && otherKeys);
    uint32_t r = 0;
    // A type for which the registry has no key gives null, not an empty list, and the reason
    // arrives through the last argument.
    EXPECT_EQ(zern::keyList(context_, second, 0x11, &r), nullptr);
    EXPECT_EQ(r, ZERN_KEY_NOT_FOUND);

    struct Case {
        std::string file;
        DTNode* keys;
        // The two failures mean different things: with ZERN_SIGNATURE_NOT_FOUND no signature block
        // was recognised, with ZERN_SIGNATURE_NOT_VALID a signature was there but did not verify
        // with the keys given.
        uint32_t result;
    } cases[] = {
        {"unnamed.bin", objectKeys, ZERN_SUCCESS},
        {"unnamed.bin", otherKeys, ZERN_SIGNATURE_NOT_VALID},
        {"len63.bin", objectKeys, ZERN_SIGNATURE_NOT_VALID},
        {"nopercent.bin", objectKeys, ZERN_SIGNATURE_NOT_FOUND},
        {"false.bin", objectKeys, ZERN_SIGNATURE_NOT_FOUND},
        // Signed with its name property, which this object lacks.
        {"object.bin", objectKeys, ZERN_SIGNATURE_NOT_VALID},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(c.file, c.keys), c.result) << c.file;

    // With the lower-cased name of the file it verifies.
    auto data = fixture("object.bin");
    DTNode* named = object(data);
    auto name = nameProperty("Daily.AVC");
    // The property takes part in the hash, so it must be set before the signature is checked. The
    // same bytes without it fail in the table above.
    ASSERT_EQ(ZERN_SetHashingProperty(list_, named, name.data(), uint32_t(name.size())),
              ZERN_SUCCESS);
    EXPECT_EQ(zern::verifyInsideSignature(context_, named, objectKeys), ZERN_SUCCESS);
}

// A false marker before the block: the whole content is hashed as data.
TEST_F(Zern, FalseMarkerHashesEverything) {
    auto data = fixture("false.bin");
    DTNode* o = object(data);
    uint8_t hash[32], block[zern::kSignatureBlockSize], whole[32];
    // The hash is filled although the call reports that no block was found; the comparison below
    // relies on that.
    EXPECT_EQ(zern::signedPartHash(context_, o, hash, block), ZERN_SIGNATURE_NOT_FOUND);
    ASSERT_EQ(zern::contentHash(context_, o, whole), ZERN_SUCCESS);
    EXPECT_EQ(hex(hash, 32), hex(whole, 32));
}

// Registries verify along the key chain: the base registry with the
// first-level keys, the second-level one with the base registry's keys.
TEST_F(Zern, RegistriesVerifyAlongTheKeyChain) {
    uint32_t r = 0;
    DTNode* first = zern::firstLevelKeys(&r);
    ASSERT_NE(first, nullptr);
    // The caller owns the tree that firstLevelKeys returns, so it is freed with the fixture.
    trees_.push_back(first);
    DTNode* firstKeys = keys(first, ZERN_TYPE_BASE_REGISTRY);
    DTNode* base = loaded("base.reg");
    DTNode* baseKeys = keys(base, ZERN_TYPE_SECOND_LEVEL_REGISTRY);
    ASSERT_TRUE(firstKeys && baseKeys);
    // Each registry is used in two forms: its parsed tree supplies keys, and its raw bytes, held
    // here for the list entries, are what the signature covers.
    auto b = fixture("base.reg"), s = fixture("second.reg");
    DTNode* baseNode =
        ZERN_AddRegistryBuffer(list_, 0, b.data(), uint32_t(b.size()), nullptr, nullptr);
    DTNode* secondNode =
        ZERN_AddRegistryBuffer(list_, 0, s.data(), uint32_t(s.size()), nullptr, nullptr);
    EXPECT_EQ(zern::verifyInsideSignature(context_, baseNode, firstKeys), ZERN_SUCCESS);
    EXPECT_EQ(zern::verifyInsideSignature(context_, secondNode, baseKeys), ZERN_SUCCESS);
    // A level cannot be skipped: the keys that verify the base registry do not verify the
    // second-level one.
    EXPECT_EQ(zern::verifyInsideSignature(context_, secondNode, firstKeys),
              ZERN_SIGNATURE_NOT_VALID);
    DTNode* tree = nullptr;
    EXPECT_EQ(zern::loadRegistryNode(secondNode, ZERN_TYPE_SECOND_LEVEL_REGISTRY, &tree),
              ZERN_SUCCESS);
    if (tree) trees_.push_back(tree);

    // Without first-level keys nothing verifies a base registry.
    ZERN_SetFirstLevelKeys(nullptr, 0);
    EXPECT_EQ(zern::firstLevelKeys(&r), nullptr);
    EXPECT_EQ(r, ZERN_KEY_NOT_FOUND);
    EXPECT_EQ(ZERN_SetFirstLevelKeys("VRsw1234", 8), ZERN_INVALID_BUFFER);
}

// An object fed through its read function in blocks finds the same block
// and hash as from memory, also when the marker is split across reads; fed
// data goes on past a false marker to the real block.
TEST_F(Zern, SignedPartThroughReadFunction) {
    auto data = fixture("false.bin");
    // The expected hash for the fed case: everything before the real block, with the false marker
    // counted as ordinary data.
    std::vector<uint8_t> beforeBlock(data.begin(), data.end() - zern::kSignatureBlockSize);
    uint8_t hash[32];
    ASSERT_EQ(zern::contentHash(context_, object(beforeBlock), hash), ZERN_SUCCESS);
    auto unnamed = fixture("unnamed.bin");
    DTNode* direct = object(unnamed);
    uint8_t directHash[32], directBlock[zern::kSignatureBlockSize];
    ASSERT_EQ(zern::signedPartHash(context_, direct, directHash, directBlock), ZERN_SUCCESS);
    // Pieces of 1 and 3 bytes force the marker and the block to be put together from many reads,
    // while larger pieces place the read boundaries elsewhere. The result must not depend on the
    // piece size.
    for (size_t piece : {1u, 3u, 50u, 95u, 4096u}) {
        Feed f{unnamed, 0, piece, {}};
        std::vector<uint8_t> buffer(piece);
        // The entry refers to the buffer and the Feed, which live for one turn of the loop, so it
        // must be hashed before the turn ends.
        DTNode* o = ZERN_AddObjectBuffer(list_, 0, buffer.data(), uint32_t(piece), feed, &f);
        ASSERT_NE(o, nullptr);
        uint8_t h[32], b[zern::kSignatureBlockSize];
        ASSERT_EQ(zern::signedPartHash(context_, o, h, b), ZERN_SUCCESS) << piece;
        EXPECT_EQ(hex(h, 32), hex(directHash, 32)) << piece;
        EXPECT_EQ(hex(b, sizeof b), hex(directBlock, sizeof b)) << piece;
        // A new Feed, because the first one has already been read to its end. The buffer can be
        // shared, as the first object is finished with it.
        Feed g{data, 0, piece, {}};
        DTNode* o2 = ZERN_AddObjectBuffer(list_, 0, buffer.data(), uint32_t(piece), feed, &g);
        // The same file gives ZERN_SIGNATURE_NOT_FOUND when hashed from memory, so the two ways of
        // reading differ here and this check pins that down.
        EXPECT_EQ(zern::signedPartHash(context_, o2, h, b), ZERN_SUCCESS) << piece;
        EXPECT_EQ(hex(h, 32), hex(hash, 32)) << piece;
    }
}

int32_t failingFeed(uint32_t mode, void*, uint32_t, void*) {
    // Opening and closing succeed, so the error can only come from the data read itself.
    return mode == ZERN_READ_DATA ? -1 : 0;
}

TEST_F(Zern, ReadFunctionFailure) {
    uint8_t buffer[16] = {};
    DTNode* o = ZERN_AddObjectBuffer(list_, 0, buffer, sizeof buffer, failingFeed, nullptr);
    uint8_t hash[32], block[zern::kSignatureBlockSize];
    EXPECT_EQ(zern::contentHash(context_, o, hash), ZERN_CALLBACK_READ_ERROR);
    EXPECT_EQ(zern::signedPartHash(context_, o, hash, block), ZERN_CALLBACK_READ_ERROR);
}

TEST_F(Zern, HooksAndContexts) {
    auto otherAlloc = [](size_t n) { return std::malloc(n); };
    // The function behaves like malloc but has another address, and that is enough for a refusal.
    // With flag 0 nothing is installed: the functions given must be the ones the data trees
    // already use.
    EXPECT_EQ(ZERN_Init(otherAlloc, std::free, nullptr, 0), nullptr);
    DTNode* second = ZERN_Init(std::malloc, std::free, nullptr, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, context_);
    EXPECT_EQ(ZERN_Deinit(second, 0), ZERN_SUCCESS);
}

// The I/O interface is released with its context.
TEST_F(Zern, IoInterfaceReleased) {
    // A lambda without captures is needed to convert to a plain function pointer, and a static
    // variable can be used in it without being captured.
    static int released = 0;
    ZERN_IO io{};
    io.release = [](ZERN_IO*) { ++released; };
    DTNode* c = ZERN_Init(std::malloc, std::free, &io, 0);
    ASSERT_NE(c, nullptr);
    ZERN_Deinit(c, 0);
    EXPECT_EQ(released, 1);
}

TEST_F(Zern, ListsAndFailedObjects) {
    const char a[] = "a", b[] = "b", c[] = "c";
    EXPECT_EQ(ZERN_CreateList(nullptr), ZERN_INVALID_PARAMETER);
    EXPECT_EQ(ZERN_GetListResult(nullptr), ZERN_INVALID_PARAMETER);
    EXPECT_EQ(ZERN_AddObjectBuffer(list_, 1, nullptr, 1, nullptr, nullptr), nullptr);
    // The add call can only answer null, so the reason is kept in the list and read from there.
    // The next successful call replaces it with ZERN_SUCCESS.
    EXPECT_EQ(ZERN_GetListResult(list_), ZERN_INVALID_PARAMETER);
    DTNode* o1 = ZERN_AddObjectBuffer(list_, 1, a, 1, nullptr, nullptr);
    EXPECT_EQ(ZERN_GetListResult(list_), ZERN_SUCCESS);
    EXPECT_EQ(ZERN_AddObjectBuffer(list_, 1, a, 1, nullptr, nullptr), nullptr);  // taken
    EXPECT_EQ(ZERN_GetListResult(list_), ZERN_DATA_PROCESSING_ERROR);
    DTNode* o2 = ZERN_AddObjectBuffer(list_, 2, b, 1, nullptr, nullptr);
    DTNode* r3 = ZERN_AddRegistryBuffer(list_, 3, c, 1, nullptr, nullptr);
    ASSERT_TRUE(o1 && o2 && r3);

    // All three are unchecked: each is a failed object in list order.
    uint32_t result = 0;
    EXPECT_EQ(ZERN_FirstFailedObject(list_, &result), 1u);
    EXPECT_EQ(result, ZERN_NOT_CHECKED_YET);
    // Success takes object 2 out of the walk. The search after identifier 1 therefore passes over
    // 2 and stops at 3, which shows that registries are walked together with objects.
    zern::setResult(o2, ZERN_SUCCESS);
    zern::setResult(r3, ZERN_HASH_NOT_FOUND);
    EXPECT_EQ(ZERN_NextFailedObject(list_, 1, &result), 3u);
    EXPECT_EQ(result, ZERN_HASH_NOT_FOUND);
    // 0 means that no failed object follows, and an unknown starting identifier gives the same
    // answer. This is why 0 can never be an object's identifier.
    EXPECT_EQ(ZERN_NextFailedObject(list_, 3, &result), 0u);
    EXPECT_EQ(ZERN_NextFailedObject(list_, 99, &result), 0u);

    EXPECT_EQ(ZERN_GetObjectById(list_, 2, nullptr, nullptr), o2);
    EXPECT_EQ(ZERN_GetObjectById(list_, 4, nullptr, nullptr), nullptr);
    EXPECT_EQ(ZERN_GetListResult(list_), ZERN_OBJECT_NOT_FOUND);
    const void* address = nullptr;
    // Holds the room available for the address on the way in. With too little room the call
    // returns null even though the object exists, and the list result tells this apart from an
    // unknown identifier.
    uint32_t size = sizeof address;
    EXPECT_EQ(ZERN_GetObjectById(list_, 2, &address, &size), o2);
    EXPECT_EQ(address, static_cast<const void*>(b));
    size = 1;
    EXPECT_EQ(ZERN_GetObjectById(list_, 2, &address, &size), nullptr);
    EXPECT_EQ(ZERN_GetListResult(list_), ZERN_SIZE_INVALID);

    // Drawn identifiers are free ones, never 0.
    for (int i = 0; i < 50; ++i) {
        DTNode* o = ZERN_AddObjectBuffer(list_, 0, a, 1, nullptr, nullptr);
        ASSERT_NE(o, nullptr);
        // The identifier is the low 16 bits of the node id; the upper bits hold the kind and would
        // hide a zero.
        EXPECT_NE(dt_node_id(o, nullptr) & 0xFFFF, 0u);
    }
    // Hashing properties only on objects.
    EXPECT_EQ(ZERN_SetHashingProperty(list_, r3, a, 1), ZERN_INVALID_PARAMETER);
}

TEST_F(Zern, ObjectProperties) {
    const char data[] = "content";
    int user = 0;
    DTNode* o = ZERN_AddObjectBuffer(list_, 9, data, 7, failingFeed, &user);
    ASSERT_NE(o, nullptr);
    uint32_t size = 0;
    // Size queries with a null buffer, then a short buffer.
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 1, nullptr, &size), ZERN_SUCCESS);
    EXPECT_EQ(size, sizeof(void*));
    size = 2;
    uint8_t small[2];
    // A buffer that is too short is refused, but the size is still set to what is needed, so the
    // caller can try again with enough room.
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 1, small, &size), ZERN_SIZE_INVALID);
    EXPECT_EQ(size, sizeof(void*));
    void* p = nullptr;
    size = sizeof p;
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 1, &p, &size), ZERN_SUCCESS);
    EXPECT_EQ(p, static_cast<const void*>(data));
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 2, &p, &size), ZERN_SUCCESS);
    EXPECT_EQ(p, static_cast<void*>(&user));
    uint32_t result = 0;
    size = 4;
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 3, &result, &size), ZERN_SUCCESS);
    EXPECT_EQ(result, ZERN_NOT_CHECKED_YET);
    zern::setResult(o, ZERN_SUCCESS);
    // Success is stored by having no result property, so after it the query finds nothing instead
    // of returning a success code.
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 3, &result, &size), ZERN_PROPERTY_NOT_FOUND);
    // User property 4 (signature type) as the registry set stores it.
    const uint32_t type = 2;
    ASSERT_NE(dt_add_property(o, nullptr, 0x2A5A0004u, dt_ptr(&type), 4), nullptr);
    size = 0;
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 4, nullptr, &size), ZERN_SUCCESS);
    EXPECT_EQ(size, 4u);
    // The size still holds the 4 from the size query, which is how the two calls are meant to be
    // paired.
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 4, &result, &size), ZERN_SUCCESS);
    EXPECT_EQ(result, 2u);
    EXPECT_EQ(ZERN_GetObjectProperty(list_, o, 5, &result, &size), ZERN_PROPERTY_NOT_FOUND);
    // Numbers 1 and 2 only for buffers.
    uint8_t hash[32] = {};
    DTNode* h = dt_create_node(list_, nullptr, 0x2A0C0007u, dt_ptr(hash), 32);
    ASSERT_NE(h, nullptr);
    // A hash object has no buffer behind it, so there is no address to report.
    EXPECT_EQ(ZERN_GetObjectProperty(list_, h, 1, nullptr, &size), ZERN_PROPERTY_NOT_FOUND);
}

// Drawing identifiers leaves the C library's generator alone.
TEST_F(Zern, IdentifiersDoNotTouchRand) {
    std::srand(1234);
    // The first number after the seed is the reference. Seeding again puts the generator back, so
    // a single draw inside the library would make the last call return a later number of the
    // sequence.
    const int expected = std::rand();
    std::srand(1234);
    const char a[] = "a";
    for (int i = 0; i < 10; ++i) {
        DTNode* o = ZERN_AddObjectBuffer(list_, 0, a, 1, nullptr, nullptr);
        ASSERT_NE(o, nullptr);
        // Run together with the zero identifier above, so that adding objects and adding hashing
        // properties are both covered.
        ASSERT_EQ(ZERN_SetHashingProperty(list_, o, a, 1), ZERN_SUCCESS);
    }
    EXPECT_EQ(std::rand(), expected);
}

}  // namespace

namespace {

// With the flag, de-initialising releases the data-tree hooks, so trees can
// no longer be built until a context installs them again.
TEST(ZernHooks, DeinitReleasesDataTreeHooksWithTheFlag) {
    // Written without the fixture because the test takes the shared hooks away, which a fixture's
    // own list and context would still need at teardown.
    DTNode* context = ZERN_Init(std::malloc, std::free, nullptr, 1);
    ASSERT_NE(context, nullptr);
    DTNode* list = nullptr;
    ASSERT_EQ(ZERN_CreateList(&list), ZERN_SUCCESS);
    // The list must be deleted while the hooks are still installed, so before the context is
    // closed with the flag.
    ZERN_DeleteList(list);
    EXPECT_EQ(ZERN_Deinit(context, 1), ZERN_SUCCESS);
    EXPECT_EQ(ZERN_CreateList(&list), ZERN_DATA_PROCESSING_ERROR);
    // Flag 0 only accepts hooks that are already in place. There are none now, so even malloc and
    // free are refused until a call with flag 1 installs them.
    EXPECT_EQ(ZERN_Init(std::malloc, std::free, nullptr, 0), nullptr);
    context = ZERN_Init(std::malloc, std::free, nullptr, 1);
    ASSERT_NE(context, nullptr);
    // Closing with 0 leaves the hooks installed, the same state the fixture's teardown leaves
    // behind.
    EXPECT_EQ(ZERN_Deinit(context, 0), ZERN_SUCCESS);
}

}  // namespace
