// The 0xADAD stream reader, container files and the stage chain, against
// streams written by the Python generator.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "datatree/container.h"
#include "datatree/dtstream.h"
#include "qivtest/temp_dir.h"
#include "test_util.h"

namespace {

using dttest::dump;
using dttest::fixture;
using dttest::read_file;
using dttest::read_text;

// In-memory source that bytes_read serves to a loader or a stage chain. Each call moves pos
// forward and nothing rewinds it, so one object feeds one pass; tests that load the same data
// again build a fresh Bytes from it.
struct Bytes {
    std::vector<uint8_t> data;
    size_t pos = 0;
    size_t max_chunk = SIZE_MAX;  // answer at most this many bytes per call
    // Zero-based: 3 fails the fourth call. The default of -1 matches no call, because calls counts
    // up from 0.
    int fail_at_call = -1;        // make this call fail
    int calls = 0;
};

// Raw read callback. It returns 0 for a failure, leaving pos and *count as they were, and 1
// otherwise. The end of the data is not a failure: the call succeeds with *count set to 0.
int bytes_read(void* buffer, uint32_t capacity, uint32_t* count, void* context) {
    // The second pointer of the context record belongs to the byte source. The first is left to
    // the stage chain and is null when there is none.
    auto* src = static_cast<Bytes*>(static_cast<dt_context_record*>(context)->second);
    if (src->calls++ == src->fail_at_call) return 0;
    // The smallest of bytes left, capacity and max_chunk wins. With 12 bytes left, capacity 7 and
    // max_chunk 5, successive calls give 5, 5, 2 and then 0. Clamping to the 32-bit capacity also
    // keeps the cast of n below lossless.
    size_t n = src->data.size() - src->pos;
    if (n > capacity) n = capacity;
    if (n > src->max_chunk) n = src->max_chunk;
    // A null buffer skips: nothing is copied, but pos still advances and the count is still
    // reported.
    if (buffer && n) std::memcpy(buffer, src->data.data() + src->pos, n);
    src->pos += n;
    *count = uint32_t(n);
    return 1;
}

// The tree code and the stage code take their allocators separately, so both are set here. A
// failed ASSERT leaves just this helper, and the calling test goes on.
void setup_hooks() {
    dttest::install_hooks();
    ASSERT_EQ(sw_set_allocator(std::malloc, std::free), 1);
}

// Loads a stream through `read` over the bytes (a callback-fed reader).
DTNode* load_via_callback(Bytes& src, uint32_t buffer_size, uint32_t* consumed = nullptr) {
    // No stages sit between the loader and the source, so the chain pointer is null.
    dt_context_record rec{nullptr, &src};
    dt_stream_descriptor d{};
    d.read = bytes_read;
    d.context = &rec;
    // Refill buffer for the loader, gone when this function returns. Callers dump the tree
    // afterwards, so the tree may not point into it.
    std::vector<uint8_t> buf(buffer_size);
    return load_data_tree(&d, buf.data(), buffer_size, consumed);
}

// Makes a manager with the chosen stages registered. It lists what is available, while the
// stream's own headers say which stages are needed, so the full set can also read a stream that
// uses just one. The caller frees it.
sw_manager* make_template(bool crc = true, bool scramble = true, bool pack = true) {
    sw_manager* m = sw_manager_new();
    EXPECT_NE(m, nullptr);
    if (crc) {
        EXPECT_EQ(sw_add_crc_reader(m), 1);
    }
    if (scramble) {
        EXPECT_EQ(sw_add_decrypter(m), 1);
    }
    if (pack) {
        EXPECT_EQ(sw_add_unpacker(m), 1);
    }
    return m;
}

// Loads a tree through the stages a chained stream asks for. The chain is built from templ and
// freed here; templ stays with the caller and can be used for further chains.
DTNode* load_via_chain(Bytes& src, sw_manager* templ) {
    dt_read_callback head = nullptr;
    // Building the chain puts bytes_read at its bottom and hands back in head the callback that
    // the loader has to call.
    sw_manager* chain = sw_build_reader_chain(templ, bytes_read, &head);
    EXPECT_NE(chain, nullptr);
    if (!chain) return nullptr;
    // The stages find their state through the first pointer and bytes_read finds its data through
    // the second, so both must be set before the first read.
    dt_context_record rec{chain, &src};
    dt_stream_descriptor d{};
    d.read = head;
    d.context = &rec;
    std::vector<uint8_t> buf(16384);
    DTNode* root = load_data_tree(&d, buf.data(), 16384, nullptr);
    // The chain has to live until the load is over, since head works through rec. The returned
    // tree must not depend on it.
    EXPECT_EQ(sw_manager_free(chain), 0);
    return root;
}

// Reads everything the chain delivers, `request` bytes per call; false when
// a read fails.
bool read_chain(Bytes& src, sw_manager* templ, uint32_t request, std::vector<uint8_t>* out) {
    dt_read_callback head = nullptr;
    sw_manager* chain = sw_build_reader_chain(templ, bytes_read, &head);
    if (!chain) return false;
    dt_context_record rec{chain, &src};
    std::vector<uint8_t> buf(request);
    bool ok = true;
    // Only a successful read of 0 bytes ends the data; a short read just means another round.
    // Bytes delivered before a failure stay in out, so callers check the result before comparing.
    for (;;) {
        uint32_t got = 0;
        if (!head(buf.data(), request, &got, &rec)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        // The read may fill less than the buffer, and what lies past got is left from earlier
        // rounds.
        out->insert(out->end(), buf.begin(), buf.begin() + got);
    }
    sw_manager_free(chain);
    return ok;
}

// One entry of trees.txt. The kind picks the loader: "stream" is a bare stream, "file" a
// container, and anything else is read through a stage chain.
struct TreeCase {
    std::string kind, file, expect;
};

// Entries are three words separated by white space. Reading stops at the first incomplete entry,
// which is dropped.
std::vector<TreeCase> tree_cases() {
    std::vector<TreeCase> cases;
    std::istringstream in(read_text(fixture("trees.txt")));
    TreeCase c;
    while (in >> c.kind >> c.file >> c.expect) cases.push_back(c);
    return cases;
}

TEST(DataTreeStream, GeneratedTreesLoadIntoTheSameTrees) {
    setup_hooks();
    auto cases = tree_cases();
    // Without a lower bound, a missing or shortened list would let the loop below pass with little
    // or nothing checked.
    ASSERT_GT(cases.size(), 30u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string expected = read_text(fixture(c.expect));
        auto data = read_file(fixture(c.file));
        if (c.kind == "stream") {
            // From memory, then through callbacks with small buffers.
            uint32_t consumed = 0;
            // With no descriptor, the buffer itself is the whole input instead of a refill area.
            DTNode* root = load_data_tree(nullptr, data.data(), uint32_t(data.size()), &consumed);
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(consumed, data.size());
            EXPECT_EQ(dump(root), expected);
            dt_free_node(root, nullptr);
            // The 5-byte answers are shorter than two of these buffers, so fields and check words
            // get split across refills at many places. None of that may change the tree or the
            // consumed count.
            for (uint32_t bufsize : {1u, 7u, 4096u}) {
                Bytes src{data};
                src.max_chunk = 5;
                root = load_via_callback(src, bufsize, &consumed);
                ASSERT_NE(root, nullptr) << bufsize;
                EXPECT_EQ(consumed, data.size());
                EXPECT_EQ(dump(root), expected);
                dt_free_node(root, nullptr);
            }
        } else if (c.kind == "file") {
            // A null root asks for a new tree; a non-null one would make the loader attach to the
            // existing tree.
            DTNode* root = nullptr;
            ASSERT_EQ(load_data_tree_file(fixture(c.file).c_str(), &root), 1);
            EXPECT_EQ(dump(root), expected);
            dt_free_node(root, nullptr);
        } else {
            sw_manager* templ = make_template();
            Bytes src{data};
            DTNode* root = load_via_chain(src, templ);
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(dump(root), expected);
            dt_free_node(root, nullptr);
            // The payload is what remains once the stages are undone, so this checks the bytes
            // themselves and not just the tree made from them.
            auto payload = read_file(fixture(c.file + ".payload"));
            // Small requests make a stage keep decoded bytes over from one call to the next, while
            // the 333-byte input chunks break up its input independently of that.
            for (uint32_t request : {1u, 3u, 1000u, 70000u}) {
                Bytes again{data};
                again.max_chunk = 333;
                std::vector<uint8_t> out;
                ASSERT_TRUE(read_chain(again, templ, request, &out)) << request;
                EXPECT_EQ(out, payload) << request;
            }
            EXPECT_EQ(sw_manager_free(templ), 0);
        }
    }
}

// Built byte by byte, so the result does not depend on host byte order or alignment. The caller
// makes sure that off + 3 is inside d.
uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
    return uint32_t(d[off]) | (uint32_t(d[off + 1]) << 8) | (uint32_t(d[off + 2]) << 16) |
           (uint32_t(d[off + 3]) << 24);
}

// Loads from a private copy: the caller's bytes stay unchanged whatever the loader does with its
// buffer. The copy is gone on return, so the tree has to own its strings and binary data.
DTNode* load_memory(const std::vector<uint8_t>& data, uint32_t* consumed = nullptr) {
    std::vector<uint8_t> copy(data);
    return load_data_tree(nullptr, copy.data(), uint32_t(copy.size()), consumed);
}

TEST(DataTreeStream, CheckWordsSitWhereTheIntervalSaysAndAreVerified) {
    setup_hooks();
    auto data = read_file(fixture("big_n1024.stream"));
    // The reads and changes below reach up to offset 2055.
    ASSERT_GT(data.size(), 2100u);
    // The first check word follows 1014 bytes after the header, the next
    // one 1024 bytes after that.
    EXPECT_EQ(le32(data, 1024), dt_crc_update(1014, data.data() + 10, 0xFFFFFFFFu));
    // The first word fills bytes 1024 to 1027, so the next run is 1028 to 2051 and its word sits
    // at 2052. Each run starts again from the same seed, and the words are not part of the runs.
    EXPECT_EQ(le32(data, 1028 + 1024), dt_crc_update(1024, data.data() + 1028, 0xFFFFFFFFu));
    // Both ends of the first word, a byte inside the second, and one data byte from each run.
    for (size_t off : {size_t(1024), size_t(1027), size_t(2053), size_t(500), size_t(1500)}) {
        auto bad = data;
        bad[off] ^= 0x40;
        EXPECT_EQ(load_memory(bad), nullptr) << off;
    }
}

TEST(DataTreeStream, FinalCheckWordOnlyWhenBytesAreLeftOver) {
    setup_hooks();
    auto exact = read_file(fixture("check_exact.stream"));
    auto plus5 = read_file(fixture("check_plus5.stream"));
    // 64 bytes of header and records and one check word; then 5 more bytes
    // and a final word over them.
    ASSERT_EQ(exact.size(), 68u);
    // 68 + 5 + 4 bytes.
    ASSERT_EQ(plus5.size(), 77u);
    // The last word covers just the bytes since the previous one, 68 to 72, and not the whole
    // stream.
    EXPECT_EQ(le32(plus5, 73), dt_crc_update(5, plus5.data() + 68, 0xFFFFFFFFu));
    uint32_t consumed = 0;
    DTNode* root = load_memory(exact, &consumed);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(consumed, 68u);
    dt_free_node(root, nullptr);
    root = load_memory(plus5, &consumed);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(consumed, 77u);
    dt_free_node(root, nullptr);
    // The final word is needed: a buffer that ends before it does not load.
    std::vector<uint8_t> cut(plus5.begin(), plus5.end() - 4);
    EXPECT_EQ(load_memory(cut), nullptr);
}

TEST(DataTreeStream, BytesAfterTheRootAreNotRead) {
    setup_hooks();
    auto data = read_file(fixture("nested_n0.stream"));
    size_t size = data.size();
    data.insert(data.end(), {1, 2, 3, 4, 5});
    uint32_t consumed = 0;
    DTNode* root = load_memory(data, &consumed);
    ASSERT_NE(root, nullptr);
    // The loader stops where the root record ends, so the count tells a caller where its own data
    // continues.
    EXPECT_EQ(consumed, size);
    dt_free_node(root, nullptr);
}

TEST(DataTreeStream, MalformedStreamsFailCleanly) {
    setup_hooks();
    auto good = read_file(fixture("siblings.stream"));
    // The first case below removes this byte, so it has to be the list terminator.
    ASSERT_EQ(good.back(), 0xFF);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    std::vector<Case> cases;
    cases.push_back({"sibling list cut before its 0xFF", {good.begin(), good.end() - 1}});
    cases.push_back({"cut in the header", {good.begin(), good.begin() + 6}});
    auto magic = good;
    magic[0] = 0xAC;
    cases.push_back({"wrong magic", magic});
    auto version = good;
    version[2] = 2;
    cases.push_back({"version 2", version});
    auto flags = good;
    // Byte 10 is the first after the header, the root record's flags. Bits 0 to 2 stand for an own
    // value, a first child and following siblings; 8 is outside them.
    flags[10] = 8;
    cases.push_back({"flags byte 8", flags});
    auto type = good;
    type[14] = 0x20;  // root id's type byte: type 32 is invalid
    cases.push_back({"invalid type", type});
    // The interval counts the 10 header bytes too, so a value up to 10 would put a check word
    // inside or right behind the header with no record bytes to cover.
    for (uint32_t n : {1u, 5u, 10u}) {
        auto small = good;
        small[6] = uint8_t(n);
        cases.push_back({"interval inside the header", small});
    }
    for (const auto& c : cases) {
        uint32_t consumed = 12345;
        EXPECT_EQ(load_memory(c.data, &consumed), nullptr) << c.what;
        // A failed load still reports a count, which may not go past the end of the input.
        EXPECT_LE(consumed, c.data.size()) << c.what;
    }
    // A failing callback fails the load.
    Bytes src{good};
    src.max_chunk = 10;
    // Three calls deliver at most 30 bytes before the fourth fails. The loader has to give up its
    // partly built tree and return null.
    src.fail_at_call = 3;
    EXPECT_EQ(load_via_callback(src, 64), nullptr);
    // No buffer: null and the count left alone.
    uint32_t consumed = 99;
    EXPECT_EQ(load_data_tree(nullptr, nullptr, 10, &consumed), nullptr);
    EXPECT_EQ(consumed, 99u);
}

// Hand-made records: header, then the root record's bytes.
std::vector<uint8_t> stream_of(std::initializer_list<uint8_t> records) {
    // Magic, version 1 and, in the last four bytes, a check interval of 0, so the records need no
    // check words.
    std::vector<uint8_t> s = {0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0};
    s.insert(s.end(), records);
    return s;
}

TEST(DataTreeStream, StringAndBinaryEncodings) {
    setup_hooks();
    // Root of type 1 with properties: string 0xFFFF, string "", binary of
    // length 0, boolean array of 9 elements in 2 bytes.
    auto data = stream_of({0,    1,    0, 0, 0x01, 1,    0,    0,    0x28, 0xFF, 0xFF, 2, 0,
                           0,    0x28, 0, 0, 3,    0,    0,    0x2A, 0,    0,    4,    0, 0,
                           0x4A, 9,    0, 1, 0,    0x81, 0x01, 1,    0,    0,    0x09});
    // An id is stored as three number bytes and a type byte: 2, 0, 0, 0x28 is DT_ID(40, 2). The id
    // 1, 0, 0, 0x09 at the end closes the property list.
    DTNode* root = load_memory(data);
    ASSERT_NE(root, nullptr);
    DTProperty* none = dt_get_property(root, nullptr, DT_ID(40, 1));
    ASSERT_NE(none, nullptr);
    // Length 0xFFFF gives a null string, while length 0 gives an allocated empty one; the two must
    // stay distinct.
    EXPECT_EQ(none->v.str, nullptr);
    DTProperty* empty = dt_get_property(root, nullptr, DT_ID(40, 2));
    ASSERT_NE(empty->v.str, nullptr);
    EXPECT_STREQ(empty->v.str, "");
    DTProperty* bin = dt_get_property(root, nullptr, DT_ID(42, 3));
    EXPECT_EQ(bin->v.bin.size, 0u);
    EXPECT_EQ(bin->v.bin.data, nullptr);
    // The type byte 0x4A is type 10 with the array bit 0x40 added, which the third argument of
    // DT_ID stands for.
    DTProperty* bits = dt_get_property(root, nullptr, DT_ID(10, 4, true));
    ASSERT_EQ(dt_array_count(bits), 9u);
    uint32_t v[9];
    // The elements are packed bits in the stream but come out as 32-bit values: 9 * 4 = 36 bytes.
    ASSERT_EQ(dt_get_value(bits, v, sizeof v), 36u);
    // Bits are taken lowest first: 0x81 gives 1, six zeros and 1, and the lowest bit of 0x01 gives
    // the ninth element.
    const uint32_t expected[9] = {1, 0, 0, 0, 0, 0, 0, 1, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], expected[i]) << i;
    // A node without bit 0 keeps an empty own value.
    EXPECT_EQ(dt_get_value(dt_node_value(root, nullptr), nullptr, 0), 0u);
    dt_free_node(root, nullptr);
}

TEST(DataTreeStream, SiblingsOfTheRootAreReadAndDropped) {
    setup_hooks();
    // Root (bit 2) followed by a sibling record and the 0xFF ending the list.
    auto data = stream_of({4, 1, 0, 0, 0x01, 1, 0, 0, 0x09, 0, 2, 0, 0, 0x01, 1, 0, 0, 0x09, 0xFF});
    uint32_t consumed = 0;
    DTNode* root = load_memory(data, &consumed);
    ASSERT_NE(root, nullptr);
    // The sibling list is read through its 0xFF even though just the root is returned, so the
    // count covers it as well.
    EXPECT_EQ(consumed, data.size());
    EXPECT_EQ(dt_node_id(root, nullptr), DT_ID(1, 1));
    EXPECT_EQ(dt_next_sibling(root, nullptr), nullptr);
    EXPECT_EQ(dt_first_child(root, nullptr, 0), nullptr);
    dt_free_node(root, nullptr);
}

TEST(DataTreeStream, DuplicateIdsFailTheLoad) {
    setup_hooks();
    // The values 7 and 8 differ, but the id alone decides: both properties are DT_ID(2, 1).
    auto dup_prop =
        stream_of({0, 1, 0, 0, 0x01, 1, 0, 0, 0x02, 7, 1, 0, 0, 0x02, 8, 1, 0, 0, 0x09});
    EXPECT_EQ(load_memory(dup_prop), nullptr);
    // Root with a first child (id 2) whose sibling list repeats id 2.
    auto dup_child = stream_of({2, 1, 0, 0,    0x01, 1, 0, 0, 0x09, 4, 2, 0, 0,    0x01,
                                1, 0, 0, 0x09, 0,    2, 0, 0, 0x01, 1, 0, 0, 0x09, 0xFF});
    EXPECT_EQ(load_memory(dup_child), nullptr);
}

TEST(DataTreeStream, DeepNestingIsRefused) {
    setup_hooks();
    std::vector<uint8_t> data = {0xAD, 0xAD, 1, 0, 0, 0, 0, 0, 0, 0};
    int depth = kDTMaxRecordDepth + 10;
    // Flag 2 announces a first child, so each 9-byte record is nested inside the one before it,
    // which takes the depth past the limit.
    for (int i = 0; i < depth; ++i) data.insert(data.end(), {2, 1, 0, 0, 0x01, 1, 0, 0, 0x09});
    EXPECT_EQ(load_memory(data), nullptr);
}

TEST(DataTreeContainer, HeadersAndTheDirectLoader) {
    setup_hooks();
    qivtest::TempDir dir;
    auto stream = read_file(fixture("nested_n0.stream"));
    std::string expected = read_text(fixture("nested.expect"));

    // Header length 0; the 6 bytes after the header are not examined.
    std::vector<uint8_t> file = {'V', 'R', 's', 'w', 0, 0, 'V', 'R', 's', 'w', 2, 0};
    file.insert(file.end(), stream.begin(), stream.end());
    dttest::write_file(dir.file("a.vrsw"), file);
    DTNode* root = nullptr;
    ASSERT_EQ(load_data_tree_file(dir.file("a.vrsw").c_str(), &root), 1);
    EXPECT_EQ(dump(root), expected);

    // Loading into an existing tree attaches the new root under its root,
    // unless that root already has a child with the id.
    DTNode* holder = dt_create_node(nullptr, nullptr, DT_ID(1, 77), 0, 0);
    DTNode* inner = dt_create_node(holder, nullptr, DT_ID(1, 78), 0, 0);
    // The loader gets a node below the root, so it has to climb to holder before attaching.
    DTNode* tree = inner;
    ASSERT_EQ(load_data_tree_file(dir.file("a.vrsw").c_str(), &tree), 1);
    // On an attach the caller's pointer is left as it was; the new node is found through the
    // parent.
    EXPECT_EQ(tree, inner);
    DTNode* attached = dt_last_child(holder, nullptr, 0);
    ASSERT_NE(attached, inner);
    EXPECT_EQ(dump(attached), expected);
    // The first attach already put this id under holder, so the same file is now refused.
    EXPECT_EQ(load_data_tree_file(dir.file("a.vrsw").c_str(), &tree), 0);
    // Takes inner and the attached copy with it. The tree in root was loaded separately and needs
    // its own call.
    dt_free_node(holder, nullptr);
    dt_free_node(root, nullptr);

    dt_container_header h{};
    char* text = nullptr;
    // The text comes back as a terminated string that the caller releases with dt_stream_free.
    ASSERT_EQ(read_container_file_header(fixture("nested.vrsw").c_str(), &h, &text), 1);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.header_length, 15);
    EXPECT_STREQ(text, "plain container");
    dt_stream_free(text);

    auto bytes = read_file(fixture("nested.vrsw"));
    // 6 fixed bytes and 15 of text, the offset at which the next header starts.
    EXPECT_EQ(parse_container_header(bytes.data(), uint32_t(bytes.size()), &h, &text), 21u);
    EXPECT_STREQ(text, "plain container");
    dt_stream_free(text);
    // The header needs 21 bytes but only 10 are given, so all 10 count as header. A result of 0 is
    // kept for data that is no container. The text pointer may be null.
    EXPECT_EQ(parse_container_header(bytes.data(), 10, &h, nullptr), 10u);
    // Three bytes cannot hold the full magic, but they agree with its start, so the check still
    // says yes.
    EXPECT_EQ(container_header_check(bytes.data(), 3, &h, nullptr), 1);
    bytes[1] = 'X';
    EXPECT_EQ(parse_container_header(bytes.data(), uint32_t(bytes.size()), &h, nullptr), 0u);
    EXPECT_EQ(container_header_check(bytes.data(), uint32_t(bytes.size()), &h, nullptr), 0);

    struct Bad {
        const char* what;
        std::vector<uint8_t> data;
    };
    const std::vector<Bad> bad = {
        {"empty", {}},
        {"wrong magic", {'V', 'R', 's', 'x', 0, 0, 'V', 'R', 's', 'w', 0, 0}},
        {"header text cut", {'V', 'R', 's', 'w', 9, 0, 'a'}},
        {"stage header cut", {'V', 'R', 's', 'w', 0, 0, 'V', 'R'}},
        {"no stream", {'V', 'R', 's', 'w', 0, 0, 'V', 'R', 's', 'w', 0, 0}},
    };
    for (const auto& b : bad) {
        dttest::write_file(dir.file("bad"), b.data);
        // Starts null for each case, since a failed load may not leave a node behind.
        DTNode* t = nullptr;
        EXPECT_EQ(load_data_tree_file(dir.file("bad").c_str(), &t), 0) << b.what;
        EXPECT_EQ(t, nullptr);
    }
    DTNode* t = nullptr;
    EXPECT_EQ(load_data_tree_file(dir.file("missing").c_str(), &t), 0);
}

TEST(DataTreeStages, EdgeCasesOfTheCrcStageAndThePacker) {
    setup_hooks();
    struct Case {
        const char* file;
        bool ok;
    };
    const Case cases[] = {
        {"crc_zero_block.chain", true},  // the end block ends it despite more bytes
        {"crc_no_terminator.chain", true},
        {"crc_too_long.chain", false},  // longer than the block size, CRC right
        {"crc_mismatch.chain", false},
        {"lz_vector.chain", true},  // A B, match 4 at 2, marker, long match
    };
    sw_manager* templ = make_template();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The outcome may not depend on the request size, even when good bytes have already been
        // handed out before the fault is met.
        for (uint32_t request : {1u, 5u, 4096u}) {
            Bytes src{read_file(fixture(c.file))};
            std::vector<uint8_t> out;
            bool ok = read_chain(src, templ, request, &out);
            EXPECT_EQ(ok, c.ok) << request;
            if (c.ok) {
                EXPECT_EQ(out, read_file(fixture(std::string(c.file) + ".payload"))) << request;
            }
        }
    }
    sw_manager_free(templ);
}

TEST(DataTreeStages, UnregisteredStageAndDamageFailTheLoad) {
    setup_hooks();
    auto data = read_file(fixture("every_crc-pack.chain"));
    // The stream is also packed, and with no unpacker registered the chain cannot deliver the
    // tree's bytes.
    sw_manager* crc_only = make_template(true, false, false);
    Bytes src{data};
    EXPECT_EQ(load_via_chain(src, crc_only), nullptr);
    sw_manager_free(crc_only);

    // Every single-byte change of a CRC-framed stream is caught (but for
    // the block size parameter, bytes 6-9, and the ignored CRC word of the
    // closing empty block); a stream cut anywhere never loads.
    sw_manager* templ = make_template();
    auto small = read_file(fixture("nested_crc.chain"));
    // The step of 7 samples offsets 0, 7, 14, 21 and so on; of these, 7 is the one the skip below
    // leaves out.
    for (size_t off = 0; off < small.size() - 6; off += 7) {
        if (off >= 6 && off < 10) continue;
        auto bad = small;
        // XOR with a nonzero value changes the byte whatever it was.
        bad[off] ^= 0x11;
        Bytes b{bad};
        DTNode* root = load_via_chain(b, templ);
        EXPECT_EQ(root, nullptr) << off;
        if (root) dt_free_node(root, nullptr);
    }
    // Starts with an empty source. Cuts in the last 8 bytes are not tried: crc_no_terminator.chain
    // above shows that a missing end block is accepted.
    for (size_t cut = 0; cut + 8 < small.size(); cut += 97) {
        Bytes b{std::vector<uint8_t>(small.begin(), small.begin() + cut)};
        DTNode* root = load_via_chain(b, templ);
        EXPECT_EQ(root, nullptr) << cut;
        if (root) dt_free_node(root, nullptr);
    }
    // Packed data cut before its end token fails.
    auto packed = read_file(fixture("big_pack.chain"));
    Bytes p{std::vector<uint8_t>(packed.begin(), packed.end() - 3)};
    std::vector<uint8_t> out;
    // Output may already have been delivered by then, so the missing end has to show up as a
    // failed read and not as a normal end of data.
    EXPECT_FALSE(read_chain(p, templ, 4096, &out));
    sw_manager_free(templ);
}

TEST(DataTreeStages, DescramblingDoesNotDependOnHowReadsAreSplit) {
    auto scrambled = read_file(fixture("scrambled.bin"));
    std::vector<uint8_t> plain;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i) plain.push_back(uint8_t(i));
    plain.insert(plain.end(), {'o', 'd', 'd'});
    // 3 * 256 + 3 = 771 bytes, an odd length, so the last piece does not fill a pair or a word.
    ASSERT_EQ(scrambled.size(), plain.size());
    for (size_t split : {size_t(0), size_t(1), size_t(2), size_t(101), size_t(400), plain.size()}) {
        auto data = scrambled;
        // The state carries the position in the scrambling from call to call, so each split needs
        // a fresh one, and its pieces must go through in order.
        sw_scramble_state st;
        sw_scramble_init(&st);
        // Split 0 checks that an empty call leaves the state alone; a split at the full size does
        // everything in one call.
        sw_descramble(&st, data.data(), uint32_t(split));
        // From split 400, the 371 bytes left take 123 calls of 3 bytes and one of 2.
        for (size_t pos = split; pos < data.size(); pos += 3)
            sw_descramble(&st, data.data() + pos, uint32_t(std::min<size_t>(3, data.size() - pos)));
        EXPECT_EQ(data, plain) << split;
    }
}

TEST(DataTreeStages, HooksAndManagers) {
    setup_hooks();
    EXPECT_EQ(sw_set_allocator(std::malloc, std::free), 1);
    // The lambda allocates just like malloc but has another address, and a different pair is
    // refused once one is set.
    EXPECT_EQ(sw_set_allocator(
                  +[](size_t n) { return std::malloc(n); }, std::free),
              0);
    dt_read_callback head = nullptr;
    EXPECT_EQ(sw_build_reader_chain(nullptr, nullptr, &head), nullptr);
    // The global manager: made on first use, forgotten when freed.
    EXPECT_EQ(sw_add_crc_reader(nullptr), 1);
    // A null template means the global manager, which now holds the CRC stage.
    sw_manager* chain = sw_build_reader_chain(nullptr, bytes_read, &head);
    ASSERT_NE(chain, nullptr);
    // The callback given to the caller is the library's own entry point and not bytes_read, which
    // the chain keeps for its lowest level.
    EXPECT_EQ(head, sw_raw_read);
    EXPECT_EQ(sw_manager_free(chain), 0);
    EXPECT_EQ(sw_manager_free(nullptr), 0);
    // The first call released the global manager; with none left, freeing still reports success.
    EXPECT_EQ(sw_manager_free(nullptr), 0);
}

}  // namespace
