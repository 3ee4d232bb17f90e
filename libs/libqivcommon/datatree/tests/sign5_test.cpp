// "Signature 5" against files signed by the Python generator with test keys.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "datatree/sign5.h"
#include "test_util.h"

namespace {

using dttest::fixture;
using dttest::read_file;
using dttest::read_text;

// A key from the fixtures: "a" is a.key (binary form), "a_txt" a.txt,
// "a_0002" a_0002.txt (text forms, zero-terminated).
std::vector<uint8_t> key_bytes(const std::string& name) {
    std::string file = name;
    // The part before the underscore names the key and the rest picks the form. Any suffix other
    // than "_txt" leads to the _0002.txt file.
    auto u = name.find('_');
    if (u != std::string::npos)
        file = name.substr(0, u) + (name.substr(u) == "_txt" ? ".txt" : "_0002.txt");
    else
        file = name + ".key";
    return read_file(fixture(file));
}

// The pointer list refers to the bytes in keys, which must stay alive during the call. No key
// lengths are passed, because a key states its own length or, as text, ends with a zero.
int check_with(const std::string& path, const std::vector<std::vector<uint8_t>>& keys, int all,
               int builtin = 0) {
    std::vector<const void*> ptrs;
    for (const auto& k : keys) ptrs.push_back(k.data());
    return sign_check_file(path.c_str(), builtin, ptrs.data(), int(ptrs.size()), all);
}

// Each line of sign.txt is one case: file name, comma-separated key names, the flag for all keys,
// and the expected code.
TEST(Sign5, GeneratedFilesGiveTheExpectedCodes) {
    std::istringstream in(read_text(fixture("sign.txt")));
    std::string file, keys;
    int all, expected;
    int n = 0;
    while (in >> file >> keys >> all >> expected) {
        std::vector<std::vector<uint8_t>> list;
        std::istringstream ks(keys);
        std::string k;
        while (std::getline(ks, k, ',')) list.push_back(key_bytes(k));
        EXPECT_EQ(check_with(fixture(file), list, all), expected)
            << file << " " << keys << " " << all;
        ++n;
    }
    // Reading stops at the first malformed or missing line. Without this lower bound an empty or
    // damaged table would pass with no case run.
    EXPECT_GT(n, 25);
}

TEST(Sign5, AnyChangedByteFailsTheCheck) {
    auto signed_file = read_file(fixture("one.sig"));
    auto key = key_bytes("a");
    const void* keys[] = {key.data()};
    // The untouched file has to pass first, otherwise every failure in the loop would prove
    // nothing.
    ASSERT_EQ(sign_check_memory(signed_file.data(), signed_file.size(), nullptr, 0, keys, 1, 0), 0);
    for (size_t i = 0; i < signed_file.size(); ++i) {
        auto bad = signed_file;
        // Flips one bit in each byte in turn, over content and signature data alike. Only a
        // non-zero result is required, since the code depends on which part was hit.
        bad[i] ^= 0x04;
        EXPECT_NE(sign_check_memory(bad.data(), bad.size(), nullptr, 0, keys, 1, 0), 0) << i;
    }
}

TEST(Sign5, ContentLengthAndMemoryCheck) {
    auto signed_file = read_file(fixture("two.sig"));
    auto content = read_file(fixture("small.content"));
    auto key = key_bytes("b");
    const void* keys[] = {key.data()};
    uint64_t length = 0;
    EXPECT_EQ(sign_check_memory(signed_file.data(), signed_file.size(), &length, 0, keys, 1, 0), 0);
    // The reported length covers the content alone, without the signature data that follows it in
    // the file.
    EXPECT_EQ(length, content.size());
    EXPECT_EQ(sign_check_memory(content.data(), content.size(), &length, 0, keys, 1, 0),
              SIGN_NO_SIGNATURE);
    EXPECT_EQ(length, content.size());
    // With no data at all the answer is SIGN_NO_KEY even though a key is given.
    EXPECT_EQ(sign_check_memory(content.data(), 0, &length, 0, keys, 1, 0), SIGN_NO_KEY);
}

// Binary key with fields changed; the checksum is made right again unless
// the case is about the checksum.
std::vector<uint8_t> altered(std::vector<uint8_t> key, int field, int64_t value,
                             bool fix_sum = true) {
    // Writes the least significant byte first. The cast to unsigned turns negative values into
    // two's complement, so -5 in four bytes becomes FB FF FF FF.
    auto put = [&](size_t off, int width, int64_t v) {
        for (int i = 0; i < width; ++i) key[off + i] = uint8_t(uint64_t(v) >> (8 * i));
    };
    // field is the byte offset inside the key: 4 is the two-byte length, 6 the four-byte version,
    // 10 the two-byte N.
    if (field == 4) put(4, 2, value);
    if (field == 6) put(6, 4, value);
    if (field == 10) put(10, 2, value);
    if (fix_sum) {
        // The sum runs from byte 4 up to the length stored in the key, so it has to be computed
        // after the field is changed. The second bound keeps a length of 397 from reading past the
        // 400 bytes.
        uint32_t len = key[4] | (key[5] << 8);
        uint32_t sum = 0;
        for (uint32_t i = 4; i < len && i < key.size(); ++i) sum += key[i];
        put(0, 4, sum);
    } else {
        key[0] ^= 1;
    }
    return key;
}

TEST(Sign5, KeysAreParsedAndCheckedField) {
    auto a = key_bytes("a");
    a.resize(400, 0);  // room for lengths up to 396
    int len = 0;
    EXPECT_EQ(sign_parse_pubkey(nullptr, a.data(), &len), 0);
    // 12 bytes of fixed fields, the 28-character name checked further down, and 192 bytes after
    // it: 232. The zeros appended above are not counted.
    EXPECT_EQ(len, 12 + 28 + 192);
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
        int expected;
    };
    // The pairs pin the limits: 396 is accepted and 397 refused, N = 23 accepted and 22 refused.
    // Version -5 passes while 2 fails, so the version is compared as a signed number.
    const Case cases[] = {
        {"version 2", altered(a, 6, 2), SIGN_BAD_KEY_VERSION},
        {"version 1", altered(a, 6, 1), 0},
        {"version -5", altered(a, 6, -5), 0},
        {"L = 34", altered(a, 4, 34), SIGN_BAD_KEY},
        {"L = 35", altered(a, 4, 35), SIGN_BAD_KEY},  // the 28-byte name no longer fits
        {"L = 397", altered(a, 4, 397), SIGN_BAD_KEY},
        {"L = 396", altered(a, 4, 396), 0},
        {"checksum", altered(a, 0, 0, false), SIGN_BAD_KEY},
        {"N = 22", altered(a, 10, 22), SIGN_BAD_KEY},
        {"N = 129", altered(a, 10, 129), SIGN_BAD_KEY},
        {"N = -1", altered(a, 10, -1), SIGN_BAD_KEY},
        {"N = 23", altered(a, 10, 23), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_parse_pubkey(nullptr, c.key.data(), nullptr), c.expected) << c.what;
    EXPECT_EQ(sign_parse_pubkey(nullptr, nullptr, nullptr), SIGN_NO_KEY);

    auto t1 = key_bytes("a_txt");
    auto t2 = key_bytes("a_0002");
    EXPECT_EQ(sign_pubkey_form(t1.data()), 1);
    EXPECT_EQ(sign_pubkey_form(t2.data()), 2);
    EXPECT_EQ(sign_pubkey_form(a.data()), 0);
    EXPECT_EQ(sign_pubkey_form(nullptr), SIGN_NO_KEY);
    // Zeroed first, so fields the parser doesn't touch are equal and whole contexts can be
    // compared. All three forms of one key must give the same context.
    sign_context c1{}, c2{}, c3{};
    ASSERT_EQ(sign_parse_pubkey(&c1, t1.data(), nullptr), 0);
    ASSERT_EQ(sign_parse_pubkey(&c2, t2.data(), nullptr), 0);
    ASSERT_EQ(sign_parse_pubkey(&c3, a.data(), nullptr), 0);
    EXPECT_EQ(std::memcmp(&c1, &c2, sizeof c1), 0);
    EXPECT_EQ(std::memcmp(&c1, &c3, sizeof c1), 0);
    EXPECT_EQ(std::memcmp(c1.name, "Test key Alpha for qiv tests\0", 29), 0);

    // A text that would decode to more than 396 bytes, and one whose
    // decoded bytes are fewer than the length it claims.
    std::string longtext = "0001" + std::string(600, 'A');
    // 600 characters of six bits make 450 bytes, more than the 396 a key may have.
    EXPECT_EQ(sign_parse_pubkey(nullptr, longtext.c_str(), nullptr), SIGN_BAD_KEY);
    // Sixty characters carry at most 45 bytes, while this key claims 232. The string adds the zero
    // that ends the text.
    std::string shorttext(reinterpret_cast<const char*>(t1.data()), 60);
    EXPECT_EQ(sign_parse_pubkey(nullptr, shorttext.c_str(), nullptr), SIGN_BAD_KEY);
}

TEST(Sign5, ArgumentChecksAndTheEmptyKeyList) {
    auto a = key_bytes("a");
    auto bad = altered(a, 6, 2);
    const void* keys[] = {a.data()};
    const void* none[] = {nullptr};
    const void* bad_first[] = {bad.data(), a.data()};
    std::string one = fixture("one.sig");
    std::vector<uint8_t> buffer(64);
    // 64 bytes of working buffer are too few; the size is refused before the missing stream
    // matters.
    EXPECT_EQ(sign_check_stream(Sign_check_call_back, nullptr, buffer.data(), 64, nullptr, 1,
                                nullptr, 0, 0),
              SIGN_BUFFER_TOO_SMALL);
    EXPECT_EQ(sign_check_file(one.c_str(), 0, nullptr, 0, 0), SIGN_NO_KEY);
    // An empty list is no list: the built-in key alone is tried.
    EXPECT_EQ(sign_check_file(one.c_str(), 1, keys, 0, 0), SIGN_NO_SIGNATURE);
    // With neither the built-in key nor a list entry there is nothing to try. A null entry and a
    // negative count end the same way.
    EXPECT_EQ(sign_check_file(one.c_str(), 0, keys, 0, 0), SIGN_NO_KEY);
    EXPECT_EQ(sign_check_file(one.c_str(), 0, none, 1, 0), SIGN_NO_KEY);
    EXPECT_EQ(sign_check_file(one.c_str(), 0, keys, -1, 0), SIGN_NO_KEY);
    // A malformed key ends the check even when a later key would verify.
    EXPECT_EQ(sign_check_file(one.c_str(), 0, bad_first, 2, 0), SIGN_BAD_KEY_VERSION);
    EXPECT_EQ(sign_check_file(fixture("no such file").c_str(), 0, keys, 1, 0), SIGN_CANNOT_OPEN);
}

TEST(Sign5, ReadFailuresAreReported) {
    auto a = key_bytes("a");
    const void* keys[] = {a.data()};
    std::vector<uint8_t> buffer(128);
    auto failing = [](void*, void*, int) { return -1; };
    // Claims one byte more than was asked for. Such a count must be treated as a failed read,
    // since using it would run past the buffer.
    auto too_much = [](void*, void*, int size) { return size + 1; };
    EXPECT_EQ(sign_check_stream(failing, nullptr, buffer.data(), 128, nullptr, 0, keys, 1, 0),
              SIGN_READ_FAILED);
    EXPECT_EQ(sign_check_stream(too_much, nullptr, buffer.data(), 128, nullptr, 0, keys, 1, 0),
              SIGN_READ_FAILED);
}

TEST(Sign5, BuiltinKeyIsASetting) {
    int len = 0;
    std::vector<uint8_t> buf(400);
    // A null buffer asks for the length alone; 227 bytes, one too few, are then refused.
    EXPECT_EQ(sign_copy_builtin_pubkey(nullptr, 0, &len), 0);
    EXPECT_EQ(len, 228);
    EXPECT_EQ(sign_copy_builtin_pubkey(buf.data(), 227, &len), SIGN_BUFFER_TOO_SMALL);
    EXPECT_EQ(sign_copy_builtin_pubkey(buf.data(), 228, &len), 0);
    EXPECT_EQ(sign_parse_pubkey(nullptr, buf.data(), &len), 0);
    EXPECT_EQ(len, 228);

    std::string one = fixture("one.sig");
    std::string bad_b = fixture("two_bad_b.sig");
    std::string unsigned_file = fixture("unsigned.sig");
    EXPECT_EQ(sign_check_file_hr(one.c_str()), kSignHrFailed);  // no block for the default key

    auto a_txt = key_bytes("a_txt");
    // The text form is accepted here too. The built-in key is shared by later checks, so the test
    // puts the default back at its end.
    ASSERT_EQ(sign_set_builtin_pubkey(a_txt.data()), 0);
    EXPECT_EQ(sign_check_file_hr(one.c_str()), kSignHrOk);
    EXPECT_EQ(sign_check_file(one.c_str(), 1, nullptr, 0, 0), 0);
    // No signature gives the general failure, while a block that belongs to the key but does not
    // verify, as below, gives kSignHrBadSignature.
    EXPECT_EQ(sign_check_file_hr(unsigned_file.c_str()), kSignHrFailed);
    auto b = key_bytes("b");
    ASSERT_EQ(sign_set_builtin_pubkey(b.data()), 0);
    EXPECT_EQ(sign_check_file_hr(bad_b.c_str()), kSignHrBadSignature);
    EXPECT_EQ(sign_copy_builtin_pubkey(buf.data(), 400, &len), 0);
    EXPECT_EQ(std::memcmp(buf.data(), b.data(), size_t(len)), 0);
    // The built-in key comes first, then the list.
    auto c = key_bytes("c");
    const void* keys[] = {c.data()};
    // With the last argument 1 every key must verify. The built-in key is b now and two.sig
    // carries blocks for a and b, so adding c fails and adding a succeeds.
    EXPECT_EQ(sign_check_file(fixture("two.sig").c_str(), 1, keys, 1, 1), SIGN_NO_SIGNATURE);
    auto a = key_bytes("a");
    const void* akeys[] = {a.data()};
    EXPECT_EQ(sign_check_file(fixture("two.sig").c_str(), 1, akeys, 1, 1), 0);

    auto broken = altered(b, 6, 2);
    EXPECT_EQ(sign_set_builtin_pubkey(broken.data()), SIGN_BAD_KEY_VERSION);
    // Null restores the default key, again 228 bytes long.
    ASSERT_EQ(sign_set_builtin_pubkey(nullptr), 0);
    EXPECT_EQ(sign_copy_builtin_pubkey(nullptr, 0, &len), 0);
    EXPECT_EQ(len, 228);
}

TEST(Sign5, HashOfALongFileAgreesWithSha1sum) {
    std::string path = fixture("long.content");
    auto content = read_file(path);
    sign_hash_context h;
    sign_hash_init(&h);
    // Pieces of odd sizes, some larger than 28672 bytes.
    size_t pos = 0;
    // Steps grow as 1, 4, 13, 40 and so on up to 29524, so pieces end at uneven places inside the
    // hash blocks. The last piece is whatever remains.
    size_t step = 1;
    while (pos < content.size()) {
        size_t n = std::min(step, content.size() - pos);
        ASSERT_EQ(sign_hash_buffer(&h, content.data() + pos, int(n)), 0);
        pos += n;
        step = step * 3 + 1;
    }
    uint8_t out[20];
    sign_hash_finish(&h, out);
    std::string cmd = "sha1sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // sha1sum prints 40 hex digits before the file name.
    std::string standard(line, 40);
    // The library writes each result word least significant byte first.
    std::string ours;
    // Reads each word's bytes from 3 down to 0 to get the usual digit order.
    for (int w = 0; w < 5; ++w)
        for (int b = 3; b >= 0; --b) ours += dttest::hex(out + 4 * w + b, 1);
    EXPECT_EQ(ours, standard);
    EXPECT_EQ(sign_hash_buffer(nullptr, content.data(), 1), SIGN_NO_KEY);
    EXPECT_EQ(sign_hash_buffer(&h, nullptr, 1), SIGN_NO_KEY);
    EXPECT_EQ(sign_hash_buffer(&h, content.data(), -1), SIGN_NO_KEY);
}

TEST(Sign5, SixBitText) {
    uint8_t bytes[27];
    for (int i = 0; i < 27; ++i) bytes[i] = uint8_t(i * 37 + 1);
    char text[64] = {};
    // 27 bytes are 216 bits, exactly 36 characters of six bits. A buffer of 35 is refused with 0,
    // as is one of 26 bytes for decoding.
    EXPECT_EQ(sign_text_encode(bytes, 27, text, 35), 0);
    ASSERT_EQ(sign_text_encode(bytes, 27, text, 36), 36);
    uint8_t back[27] = {};
    EXPECT_EQ(sign_text_decode(text, 36, back, 26), 0);
    EXPECT_EQ(sign_text_decode(text, 36, back, 27), 27);
    EXPECT_EQ(std::memcmp(back, bytes, 27), 0);
    // Decoding stops at the first character outside the alphabet.
    char cut[64];
    std::memcpy(cut, text, 36);
    cut[8] = ';';
    // Eight characters come before the semicolon: 48 bits, or 6 bytes.
    EXPECT_EQ(sign_text_decode(cut, 36, back, 27), 6);
    // Encoding onto the source itself is refused; the in-place form works
    // with any overlap.
    char same[64];
    std::memcpy(same, bytes, 27);
    EXPECT_EQ(sign_text_encode(same, 27, same, 64), 0);
    EXPECT_EQ(sign_text_encode_inplace(same, 27, same, 64), 36);
    EXPECT_EQ(std::memcmp(same, text, 36), 0);
    char shifted[80];
    std::memcpy(shifted + 10, bytes, 27);
    // The output covers 4 to 39 and the source 10 to 36. A plain pass in either direction would
    // overwrite source bytes not yet read; going forward, the seventh group of four already
    // reaches byte 31, which is still needed.
    EXPECT_EQ(sign_text_encode_inplace(shifted + 10, 27, shifted + 4, 64), 36);
    EXPECT_EQ(std::memcmp(shifted + 4, text, 36), 0);
}

}  // namespace
