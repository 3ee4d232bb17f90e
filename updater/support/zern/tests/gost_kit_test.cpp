// The GOST kit: GOST R 34.11-94 against the published examples and
// libgcrypt's own digests, and GOST R 34.10-2001 verification against the
// published example.
#include <gcrypt.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/hex.h"
#include "zern/gost_kit.h"

namespace {

using qivtest::hex;
using qivtest::unhex;

std::string ownHash(zern::GostHashParams params, const std::vector<uint8_t>& data, size_t piece) {
    zern::GostHash h(params);
    EXPECT_TRUE(h.ok());
    for (size_t off = 0; off < data.size(); off += piece)
        EXPECT_TRUE(h.add(data.data() + off, std::min(piece, data.size() - off)));
    uint8_t out[32];
    EXPECT_TRUE(h.finish(out));
    return hex(out, 32);
}

std::string gcryptHash(int algo, const std::vector<uint8_t>& data) {
    uint8_t out[32];
    gcry_md_hash_buffer(algo, out, data.data(), data.size());
    return hex(out, 32);
}

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(GostHash, PublishedExamplesWithTestParameters) {
    struct Case {
        std::string message, digest;
    } cases[] = {
        {"This is message, length=32 bytes",
         "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
        {"Suppose the original message has length = 50 bytes",
         "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
        {"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ownHash(zern::GostHashParams::Test, bytes(c.message), 7), c.digest) << c.message;
}

// Both parameter sets from the zero start equal libgcrypt's digests, over
// lengths around the 32-byte block and 1 MiB, fed in uneven pieces.
TEST(GostHash, EqualsLibgcryptFromTheZeroStart) {
    std::mt19937 rng(5);
    for (size_t length : {0u, 1u, 31u, 32u, 33u, 1u << 20}) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = uint8_t(rng());
        for (size_t piece : {size_t(1) << 30, size_t(13)}) {
            if (length > 4096 && piece == 13) piece = 4099;
            EXPECT_EQ(ownHash(zern::GostHashParams::Test, data, piece),
                      gcryptHash(GCRY_MD_GOSTR3411_94, data))
                << length;
            EXPECT_EQ(ownHash(zern::GostHashParams::CryptoPro, data, piece),
                      gcryptHash(GCRY_MD_GOSTR3411_CP, data))
                << length;
        }
    }
}

// A start value changes the hash, and hashing again from the zero start
// gives the plain digest back (the object restarts after finish).
TEST(GostHash, StartValue) {
    zern::GostHash h;
    uint8_t start[32], a[32], b[32];
    for (int i = 0; i < 32; ++i) start[i] = uint8_t(i * 7);
    h.start(start);
    h.add("abc", 3);
    ASSERT_TRUE(h.finish(a));
    h.add("abc", 3);
    ASSERT_TRUE(h.finish(b));
    EXPECT_NE(hex(a, 32), hex(b, 32));
    EXPECT_EQ(hex(b, 32), gcryptHash(GCRY_MD_GOSTR3411_CP, bytes("abc")));
}

// The example of GOST R 34.10-2001 on its test curve.
struct Example {
    std::vector<uint8_t> e, r, s, key;
};

std::vector<uint8_t> number(const char* hexText) {
    return unhex(hexText);
}

Example example() {
    Example x;
    x.e = number("2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5");
    x.r = number("41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493");
    x.s = number("01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40");
    auto xq = number("7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b");
    auto yq = number("26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da");
    // The kit's key form: X then Y, least significant byte first.
    x.key.assign(xq.rbegin(), xq.rend());
    x.key.insert(x.key.end(), yq.rbegin(), yq.rend());
    return x;
}

TEST(GostVerifier, PublishedExampleAndOneChangedBit) {
    Example x = example();
    zern::GostVerifier v("GOST2001-test");
    ASSERT_TRUE(v.setPublicKey(x.key.data()));
    EXPECT_EQ(v.verifyNumbers(x.e.data(), x.r.data(), x.s.data()), zern::kGostValid);
    for (std::vector<uint8_t>* part : {&x.e, &x.r, &x.s}) {
        (*part)[17] ^= 0x08;
        EXPECT_EQ(v.verifyNumbers(x.e.data(), x.r.data(), x.s.data()), zern::kGostInvalid);
        (*part)[17] ^= 0x08;
    }
    // The same through the kit's byte form (least significant byte first).
    std::vector<uint8_t> hash(x.e.rbegin(), x.e.rend()), sig(x.r.rbegin(), x.r.rend());
    sig.insert(sig.end(), x.s.rbegin(), x.s.rend());
    EXPECT_EQ(v.verify(sig.data(), hash.data()), zern::kGostValid);
    hash[0] ^= 1;
    EXPECT_EQ(v.verify(sig.data(), hash.data()), zern::kGostInvalid);
}

TEST(GostVerifier, RefusesPointsOffTheCurve) {
    Example x = example();
    zern::GostVerifier v("GOST2001-test");
    x.key[40] ^= 1;
    EXPECT_FALSE(v.setPublicKey(x.key.data()));
    EXPECT_EQ(v.verifyNumbers(x.e.data(), x.r.data(), x.s.data()), zern::kGostError);
    // The test curve's key is no point of the product's curve.
    zern::GostVerifier product;
    EXPECT_FALSE(product.setPublicKey(example().key.data()));
}

}  // namespace
