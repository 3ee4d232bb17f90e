// Helpers of the data-tree and signature tests: fixture paths, files, and
// the canonical dump of a tree (the same text form that
// the generator's datatree.dump() writes).
#ifndef QIV_DATATREE_TESTS_TEST_UTIL_H
#define QIV_DATATREE_TESTS_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "datatree/datatree.h"

namespace dttest {

inline std::string fixture(const std::string& name) {
    return std::string(DT_FIXTURES) + "/" + name;
}

// A file that cannot be opened marks the test as failed and gives an empty vector, so callers go
// on with no data.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(in.good()) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Bytes are kept as they are, line ends included, because the text is compared with dump()
// exactly.
inline std::string read_text(const std::string& path) {
    auto v = read_file(path);
    return std::string(v.begin(), v.end());
}

// Replaces an existing file. The stream closes on return, so the data is on file before a loader
// opens it.
inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Two lower-case digits per byte in memory order. With n 0 the pointer is not read, so it may be
// null.
inline std::string hex(const void* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline std::string ufmt(uint64_t v) {
    char buf[32];
    // Hex without prefix or leading zeros: 255 becomes u:ff. The longest result is 18 characters
    // and the terminator.
    std::snprintf(buf, sizeof buf, "u:%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Counts 16-bit units before the zero unit, so callers double it for bytes. w may not be null.
inline size_t wlen(const uint16_t* w) {
    size_t n = 0;
    while (w[n]) ++n;
    return n;
}

inline std::string scalar_text(uint32_t type, const uint8_t* storage) {
    // Cleared first, because the 2- and 4-byte copies below fill just the low part on a
    // little-endian host. Nothing is sign-extended: FF FF prints as u:ffff.
    uint64_t v = 0;
    switch (type) {
        case 1:
            return "-";
        case 2:
        case 6:
        case 7:
            return ufmt(storage[0]);
        case 3:
        case 4:
        case 8:
            std::memcpy(&v, storage, 2);
            return ufmt(v);
        case 5:
        case 9:
        case 14:
        case 15:
        case 10:
            std::memcpy(&v, storage, 4);
            return ufmt(v);
        case 11:
        case 12:
        case 16:
        case 17:
            std::memcpy(&v, storage, 8);
            return ufmt(v);
        case 13:
            return "x:" + hex(storage, 16);
        case 40: {
            const char* s;
            // The storage holds a pointer, which is copied out because storage is a plain byte
            // pointer that need not be aligned for it.
            std::memcpy(&s, storage, sizeof s);
            // Null and empty strings stay distinct: s:null against s: with nothing after it.
            return s ? "s:" + hex(s, std::strlen(s)) : "s:null";
        }
        case 41: {
            const uint16_t* w;
            std::memcpy(&w, storage, sizeof w);
            return w ? "w:" + hex(w, wlen(w) * 2) : "w:null";
        }
        case 42: {
            DTBinaryValue b;
            std::memcpy(&b, storage, sizeof b);
            return "b:" + hex(b.data, b.size);
        }
        default:
            return "?";
    }
}

inline std::string value_text(const DTProperty* p) {
    uint32_t type = DT_TYPE(p->id);
    // A single value is read from the start of the value field, in the same raw form as an array
    // element.
    if (!DT_IS_ARRAY(p->id)) return scalar_text(type, reinterpret_cast<const uint8_t*>(&p->v));
    std::string s = "[";
    const DTArrayValue& a = p->v.arr;
    for (uint32_t i = 0; i < a.count; ++i) {
        if (i) s += ",";
        // Widened before multiplying, so a large array does not overflow 32 bits.
        const uint8_t* e = a.items + size_t(i) * a.elem_size;
        if (type == 10) {
            uint32_t v;
            std::memcpy(&v, e, 4);
            s += ufmt(v);
        } else {
            s += scalar_text(type, e);
        }
    }
    // The delta is part of the text, so arrays with equal elements but different deltas differ:
    // [u:1,u:0]d=1.
    return s + "]d=" + std::to_string(a.delta);
}

// Writes a node before its children, two spaces per level. Properties and children appear in
// stored order, so a changed order changes the dump.
inline void dump_into(DTNode* node, int depth, std::string& out) {
    std::string pad(size_t(depth) * 2, ' ');
    char id[16];
    std::snprintf(id, sizeof id, "%08x", dt_node_id(node, nullptr));
    out += pad + "node " + id + " " + value_text(dt_node_value(node, nullptr)) + "\n";
    // The node's own value heads the property list and is already on the node line, so the walk
    // starts behind it.
    for (DTProperty* p = dt_next_property(dt_node_value(node, nullptr)); p;
         p = dt_next_property(p)) {
        std::snprintf(id, sizeof id, "%08x", dt_property_id(p));
        out += pad + "  prop " + id + " " + value_text(p) + "\n";
    }
    for (DTNode* c = dt_first_child(node, nullptr, 0); c; c = dt_next_sibling(c, nullptr))
        dump_into(c, depth + 1, out);
}

// A null root gives an empty string.
inline std::string dump(DTNode* root) {
    std::string out;
    if (root) dump_into(root, 0, out);
    return out;
}

// Every test installs malloc/free; installing the same pair again is fine.
inline void install_hooks() {
    // A failure here ends just this helper, not the test that called it.
    ASSERT_EQ(dt_init(std::malloc, std::free), 1);
}

}  // namespace dttest

#endif
