// The Montgomery multiplication under "signature 5" against two references:
// the earlier multiplication over 32 digits of 16 bits (the results must
// stay the same to the bit, for hostile numbers too) and plain big-number
// arithmetic (the result is below p and times 2^512 equals a * b mod p).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "datatree/sign5_constants.h"
#include "datatree/sign5_internal.h"

namespace {

using Bytes = std::array<uint8_t, 64>;

// ---- reference 1: the earlier multiplication, kept here unchanged --------------------

struct Digits {
    uint16_t d[32];
};

Digits digits_of(const Bytes& b) {
    Digits x{};
    for (int i = 0; i < 64; ++i) x.d[i / 2] |= uint16_t(b[i]) << (8 * (i % 2));
    return x;
}

Bytes bytes_of(const Digits& x) {
    Bytes out{};
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = uint8_t(x.d[i]);
        out[2 * i + 1] = uint8_t(x.d[i] >> 8);
    }
    return out;
}

Bytes modulus() {
    Bytes p;
    std::memcpy(p.data(), sign5::kModulusP, 64);
    return p;
}

bool geq16(const uint32_t* t, uint32_t top, const Digits& p) {
    if (top) return true;
    for (int i = 31; i >= 0; --i) {
        if (t[i] != p.d[i]) return t[i] > p.d[i];
    }
    return true;
}

Bytes old_mont_mul(const Bytes& a_bytes, const Bytes& b_bytes) {
    const Digits a = digits_of(a_bytes), b = digits_of(b_bytes), p = digits_of(modulus());
    const uint32_t mp = sign5::kMontgomeryInverse;
    constexpr int kDigits = 32;
    uint32_t t[kDigits + 2] = {};
    for (int i = 0; i < kDigits; ++i) {
        uint32_t carry = 0;
        for (int j = 0; j < kDigits; ++j) {
            uint32_t s = t[j] + uint32_t(a.d[j]) * b.d[i] + carry;
            t[j] = s & 0xFFFF;
            carry = s >> 16;
        }
        uint32_t s = t[kDigits] + carry;
        t[kDigits] = s & 0xFFFF;
        t[kDigits + 1] = s >> 16;
        uint32_t m = (t[0] * mp) & 0xFFFF;
        s = t[0] + m * p.d[0];
        carry = s >> 16;
        for (int j = 1; j < kDigits; ++j) {
            s = t[j] + m * p.d[j] + carry;
            t[j - 1] = s & 0xFFFF;
            carry = s >> 16;
        }
        s = t[kDigits] + carry;
        t[kDigits - 1] = s & 0xFFFF;
        t[kDigits] = t[kDigits + 1] + (s >> 16);
        t[kDigits + 1] = 0;
    }
    while (geq16(t, t[kDigits], p)) {
        uint32_t borrow = 0;
        for (int i = 0; i < kDigits; ++i) {
            uint32_t v = t[i] - p.d[i] - borrow;
            borrow = (v >> 31) & 1;
            t[i] = v & 0xFFFF;
        }
        t[kDigits] -= borrow;
    }
    Digits r;
    for (int i = 0; i < kDigits; ++i) r.d[i] = uint16_t(t[i]);
    return bytes_of(r);
}

// ---- reference 2: schoolbook product and bit-by-bit remainder ------------------------

// x (n bytes, least significant first) mod p, by shifting bits in from the
// top and taking p off whenever the remainder reaches it.
Bytes mod_p(const std::vector<uint8_t>& x) {
    const Bytes p = modulus();
    uint8_t r[65] = {};  // the remainder doubled can need 513 bits
    for (size_t bit = x.size() * 8; bit-- > 0;) {
        unsigned in = (x[bit / 8] >> (bit % 8)) & 1;
        for (int i = 0; i < 65; ++i) {
            unsigned out = r[i] >> 7;
            r[i] = uint8_t((r[i] << 1) | in);
            in = out;
        }
        bool over = r[64] != 0;
        if (!over) {
            over = true;
            for (int i = 63; i >= 0; --i) {
                if (r[i] != p[i]) {
                    over = r[i] > p[i];
                    break;
                }
            }
        }
        if (over) {
            int borrow = 0;
            for (int i = 0; i < 65; ++i) {
                int v = int(r[i]) - (i < 64 ? p[i] : 0) - borrow;
                borrow = v < 0;
                r[i] = uint8_t(v);
            }
        }
    }
    Bytes out;
    std::memcpy(out.data(), r, 64);
    return out;
}

std::vector<uint8_t> product(const Bytes& a, const Bytes& b) {
    std::vector<uint32_t> acc(128, 0);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) acc[size_t(i + j)] += uint32_t(a[i]) * b[j];
    std::vector<uint8_t> out(128);
    uint64_t carry = 0;
    for (int k = 0; k < 128; ++k) {
        uint64_t v = acc[size_t(k)] + carry;
        out[size_t(k)] = uint8_t(v);
        carry = v >> 8;
    }
    return out;
}

bool below_p(const Bytes& x) {
    const Bytes p = modulus();
    for (int i = 63; i >= 0; --i)
        if (x[i] != p[i]) return x[i] < p[i];
    return false;
}

// r * 2^512 = a * b (mod p) and r < p.
void expect_montgomery_product(const Bytes& a, const Bytes& b, const Bytes& r) {
    ASSERT_TRUE(below_p(r));
    std::vector<uint8_t> shifted(128, 0);
    std::memcpy(shifted.data() + 64, r.data(), 64);
    ASSERT_EQ(mod_p(shifted), mod_p(product(a, b)));
}

Bytes multiply(const Bytes& a, const Bytes& b) {
    Bytes r;
    sign_montgomery_multiply(a.data(), b.data(), r.data());
    return r;
}

// ---- inputs ----------------------------------------------------------------------------

// x + k (k may be negative), modulo 2^512.
Bytes add_small(Bytes x, int64_t k) {
    uint64_t step = uint64_t(k < 0 ? -k : k);
    for (int i = 0; i < 64 && step; ++i) {
        if (k > 0) {
            uint64_t v = x[i] + (step & 0xFF);
            x[i] = uint8_t(v);
            step = (step >> 8) + (v >> 8);
        } else {
            int64_t v = int64_t(x[i]) - int64_t(step & 0xFF);
            x[i] = uint8_t(v);
            step = (step >> 8) + (v < 0 ? 1 : 0);
        }
    }
    return x;
}

Bytes filled(uint8_t value) {
    Bytes x;
    x.fill(value);
    return x;
}

Bytes bit(int n) {
    Bytes x{};
    x[size_t(n / 8)] = uint8_t(1u << (n % 8));
    return x;
}

std::vector<Bytes> edge_inputs() {
    const Bytes p = modulus();
    const Bytes zero{};
    const Bytes top = filled(0xFF);  // 2^512 - 1
    Bytes r_mod_p{};                 // 2^512 - p, the Montgomery form of 1
    int borrow = 0;
    for (int i = 0; i < 64; ++i) {
        int v = 0 - int(p[i]) - borrow;
        borrow = v < 0;
        r_mod_p[i] = uint8_t(v);
    }
    Bytes low_word_zero = top;  // every 64-bit word but the lowest all ones
    std::memset(low_word_zero.data(), 0, 8);
    Bytes p_high_words = p;  // p with its low word all ones: above p
    std::memset(p_high_words.data(), 0xFF, 8);
    return {zero,
            add_small(zero, 1),
            add_small(zero, 2),
            add_small(p, -1),
            p,
            add_small(p, 1),
            add_small(p, 2),
            add_small(p, int64_t(1) << 40),
            top,
            add_small(top, -1),
            r_mod_p,
            add_small(r_mod_p, -1),
            add_small(top, -int64_t(0x7FFFFFFF)),
            bit(511),
            add_small(bit(511), -1),
            bit(64),
            add_small(bit(64), -1),
            bit(448),
            low_word_zero,
            p_high_words};
}

TEST(Sign5Arithmetic, EdgeInputsAgreeWithBothReferences) {
    const auto edges = edge_inputs();
    for (size_t i = 0; i < edges.size(); ++i) {
        for (size_t j = 0; j < edges.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "edge inputs " << i << " and " << j);
            const Bytes r = multiply(edges[i], edges[j]);
            ASSERT_EQ(r, old_mont_mul(edges[i], edges[j]));
            expect_montgomery_product(edges[i], edges[j], r);
        }
    }
}

// Random numbers of several shapes: any 512 bits (about half of them p or
// more), below p, close to p or to 2^512, and words drawn from carry-prone
// values (zero, all ones, p's own words and their neighbours).
TEST(Sign5Arithmetic, RandomInputsAgreeWithBothReferences) {
    const uint64_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const Bytes p = modulus();
    auto word_of = [](const Bytes& x, int w) {
        uint64_t v;
        std::memcpy(&v, x.data() + 8 * w, 8);
        return v;
    };
    auto draw = [&](int shape) {
        Bytes x;
        for (int w = 0; w < 8; ++w) {
            uint64_t v = rng();
            if (shape == 3) {
                const uint64_t pw = word_of(p, w);
                const uint64_t choices[] = {0, ~uint64_t(0), pw, pw - 1, pw + 1, rng()};
                v = choices[rng() % 6];
            }
            std::memcpy(x.data() + 8 * w, &v, 8);
        }
        if (shape == 1) x[63] &= 0x7F;  // below 2^511, so below p
        if (shape == 2) x = add_small(rng() & 1 ? p : filled(0xFF), int64_t(rng() % 2001) - 1000);
        return x;
    };
    for (int n = 0; n < 40000; ++n) {
        const Bytes a = draw(n % 4), b = draw((n / 4) % 4);
        const Bytes r = multiply(a, b);
        ASSERT_EQ(r, old_mont_mul(a, b)) << "round " << n;
        if (n % 100 == 0) expect_montgomery_product(a, b, r);
    }
}

}  // namespace
