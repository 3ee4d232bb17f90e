/*
 * Checks data that carries its signature as a run of text blocks at the very end.
 * sign_check_stream pulls the data through a read function into a Scanner, which hashes it in one
 * pass with SHA-1 and separates the content from the closing blocks. check_keys then parses the
 * keys, picks the block bearing a key's name and lets verify_block rebuild a group element from
 * signature and key and hash it against the challenge. The memory and file entry points supply a
 * reader and a buffer. Replacing the built-in key changes global state that later checks read.
 */
#include "datatree/sign5.h"

#include <cstring>
#include <new>

#include "datatree/file_source.h"
#include "datatree/sign5_constants.h"
#include "datatree/sign5_internal.h"

namespace {

// ---- small helpers ------------------------------------------------------------

// Byte copy of the library (it must not replace the program's memcpy).
void copy_bytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of `p`
// matters.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// `n` must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers pass
// 1, 5 and 30.
uint32_t rol(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Carriage return, line feed, semicolon, space: the opening of a signature block. The scanner
// searches for the first byte and then compares the rest.
const uint8_t kMarker[4] = {0x0D, 0x0A, 0x3B, 0x20};

// ---- SHA-1 --------------------------------------------------------------------

void sha1_block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(p[4 * t]) << 24) | (uint32_t(p[4 * t + 1]) << 16) |
               (uint32_t(p[4 * t + 2]) << 8) | uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t tmp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void hash_update(sign_hash_context* c, const uint8_t* p, size_t n) {
    c->length += n;
    while (n) {
        // With nothing buffered, whole blocks are hashed straight from the input; otherwise
        // `block` is topped up first. Between calls `fill` stays below 64.
        if (c->fill == 0 && n >= 64) {
            sha1_block(c->h, p);
            p += 64;
            n -= 64;
            continue;
        }
        size_t k = 64 - c->fill;
        if (k > n) k = n;
        copy_bytes(c->block + c->fill, p, k);
        c->fill += static_cast<uint32_t>(k);
        p += k;
        n -= k;
        if (c->fill == 64) {
            sha1_block(c->h, c->block);
            c->fill = 0;
        }
    }
}

// Starts a hash from given words (the challenge hash starts from the
// content hash's words shifted right by 24 bits).
void hash_start(sign_hash_context* c, const uint32_t start[5]) {
    // Length and fill restart at 0 as well, so the padding later counts only the bytes hashed from
    // here on.
    std::memset(c, 0, sizeof *c);
    for (int i = 0; i < 5; ++i) c->h[i] = start[i];
}

}  // namespace

void sign_hash_init(sign_hash_context* c) {
    static const uint32_t kStandard[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                          0xC3D2E1F0};
    hash_start(c, kStandard);
}

int sign_hash_buffer(sign_hash_context* c, const void* bytes, int count) {
    // A negative count would become a huge size_t in the cast below.
    if (!c || !bytes || count < 0) return SIGN_NO_KEY;
    hash_update(c, static_cast<const uint8_t*>(bytes), size_t(count));
    return 0;
}

void sign_hash_finish(sign_hash_context* c, uint8_t out[20]) {
    // Taken before the padding goes in, because hash_update adds padding bytes to `length` too;
    // the true count is put back afterwards.
    uint64_t bits = c->length * 8;
    uint8_t pad[72] = {0x80};
    // Brings the fill to 56 so that the 8 length bytes complete a block. A fill of 10 takes 46
    // bytes; a fill of 60 takes 60, running through the next block to 120 = 64 + 56.
    size_t padlen = (c->fill < 56) ? 56 - c->fill : 120 - c->fill;
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    uint64_t keep = c->length;
    hash_update(c, pad, padlen);
    hash_update(c, len, 8);
    c->length = keep;
    for (int i = 0; i < 5; ++i) {
        // Words go out least significant byte first, not in the usual SHA-1 order, so rd32 on the
        // digest gives the words back.
        out[4 * i] = uint8_t(c->h[i]);
        out[4 * i + 1] = uint8_t(c->h[i] >> 8);
        out[4 * i + 2] = uint8_t(c->h[i] >> 16);
        out[4 * i + 3] = uint8_t(c->h[i] >> 24);
        // Each word keeps only its top byte, the same values verify_block derives from
        // content_words as its start. The context cannot continue the old hash after this.
        c->h[i] >>= 24;
    }
}

namespace {

// ---- Montgomery arithmetic over 8 words of 64 bits ----------------------------------

constexpr int kWords = 8;

// A 512-bit number with d[0] as the least significant word.
struct Num {
    uint64_t d[kWords];
};

Num from_bytes(const uint8_t* b, size_t n) {
    Num x{};
    // Byte 9 lands in d[1], shifted left by 8. Missing bytes count as zero and bytes past 64 are
    // ignored.
    for (size_t i = 0; i < n && i < 64; ++i) x.d[i / 8] |= uint64_t(b[i]) << (8 * (i % 8));
    return x;
}

void to_bytes(const Num& x, uint8_t out[64]) {
    for (int i = 0; i < 64; ++i) out[i] = uint8_t(x.d[i / 8] >> (8 * (i % 8)));
}

// -p^-1 mod 2^64. Each Newton step doubles the bits of x * p0 = 1 that
// hold; an odd p0 is its own inverse modulo 8 (3 bits), five steps give 96.
constexpr uint64_t negated_inverse(uint64_t p0) {
    uint64_t x = p0;
    for (int i = 0; i < 5; ++i) x *= 2 - p0 * x;
    return 0 - x;
}

constexpr uint64_t kLowWordP = [] {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= uint64_t(sign5::kModulusP[i]) << (8 * i);
    return w;
}();
constexpr uint64_t kInverse64 = negated_inverse(kLowWordP);
static_assert((kInverse64 & 0xFFFF) == sign5::kMontgomeryInverse,
              "the 64-bit inverse must extend the generated 16-bit one");

// Constants shared by the group arithmetic. table[j] serves the j-th 24-bit part of `s`, and its
// entry k is used as the odd power 2k + 1.
struct Group {
    Num p;
    Num one;  // 2^512 mod p
    Num table[6][8];
    Group() {
        p = from_bytes(sign5::kModulusP, 64);
        for (int j = 0; j < 6; ++j)
            for (int k = 0; k < 8; ++k) table[j][k] = from_bytes(sign5::kFixedBaseTable[j][k], 64);
        // 2^512 mod p = 2^512 - p, as p has its top bit set.
        uint64_t borrow = 0;
        for (int i = 0; i < kWords; ++i) {
            one.d[i] = 0 - p.d[i] - borrow;
            // Taking anything from a zero word borrows, so after the first non-zero word of p the
            // borrow stays 1 to the top.
            borrow = (p.d[i] | borrow) != 0;
        }
    }
};

const Group& group() {
    // C++ constructs this static once, on first use, even when several threads arrive together.
    static const Group g;
    return g;
}

using u128 = unsigned __int128;

// a * b * 2^-512 mod p, fully reduced, for any a and b below 2^512.
// The word loops are unrolled so that the running sum stays in registers.
Num mont_mul(const Num& a, const Num& b) {
    const Num& p = group().p;
    // Eight words of running sum plus two for what spills over the top within a round.
    uint64_t t[kWords + 2] = {};
#pragma GCC unroll 8
    for (int i = 0; i < kWords; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 8
        for (int j = 0; j < kWords; ++j) {
            // This cannot overflow: with B = 2^64, (B - 1)^2 + 2(B - 1) = B^2 - 1, the largest
            // u128.
            u128 s = u128(a.d[j]) * b.d[i] + t[j] + carry;
            t[j] = uint64_t(s);
            carry = uint64_t(s >> 64);
        }
        u128 s = u128(t[kWords]) + carry;
        t[kWords] = uint64_t(s);
        t[kWords + 1] = uint64_t(s >> 64);
        // `m` is chosen so that adding m * p turns the lowest word into zero. Only its carry is
        // kept, and dropping the word loses nothing.
        uint64_t m = t[0] * kInverse64;
        s = u128(m) * p.d[0] + t[0];
        carry = uint64_t(s >> 64);
#pragma GCC unroll 8
        for (int j = 1; j < kWords; ++j) {
            s = u128(m) * p.d[j] + t[j] + carry;
            // Storing one place lower divides by 2^64; the eight rounds together give the factor
            // 2^-512.
            t[j - 1] = uint64_t(s);
            carry = uint64_t(s >> 64);
        }
        s = u128(t[kWords]) + carry;
        t[kWords - 1] = uint64_t(s);
        t[kWords] = t[kWords + 1] + uint64_t(s >> 64);
        t[kWords + 1] = 0;
    }
    // The sum is below 2^512 + p, less than 3p: inputs that are not below p
    // (a hostile key's numbers) can leave more than one modulus over.
    for (;;) {
        bool over = t[kWords] != 0;
        if (!over) {
            over = true;  // equal counts as over
            for (int i = kWords - 1; i >= 0; --i) {
                if (t[i] != p.d[i]) {
                    over = t[i] > p.d[i];
                    break;
                }
            }
        }
        if (!over) break;
        uint64_t borrow = 0;
        for (int i = 0; i < kWords; ++i) {
            uint64_t v = t[i] - p.d[i];
            // A word borrows if p's word is larger, or if the old borrow is taken from a
            // difference of 0. Both cannot happen at once, so the borrow is 0 or 1.
            uint64_t b2 = (t[i] < p.d[i]) | (v < borrow);
            t[i] = v - borrow;
            borrow = b2;
        }
        t[kWords] -= borrow;
    }
    Num r;
    for (int i = 0; i < kWords; ++i) r.d[i] = t[i];
    return r;
}

// Sliding windows over a 24-bit exponent: at bit position `pos` multiply by
// the odd power `value`.
struct Window {
    int pos;
    uint32_t value;
};

// Scans from the top bit, skips zeros and trims each window until it ends in a one, so values are
// odd and positions strictly fall. For x = 40 (101000) and width 4, the window 1010 at bit 2 is
// trimmed to 5 at bit 3, and 5 * 8 = 40.
int windows_of(uint32_t x, int width, Window out[24]) {
    int n = 0;
    int i = 23;
    while (i >= 0) {
        if (!((x >> i) & 1)) {
            --i;
            continue;
        }
        int lo = i - width + 1;
        // Near the bottom the window is cut short at bit 0.
        if (lo < 0) lo = 0;
        uint32_t v = (x >> lo) & ((1u << (i - lo + 1)) - 1);
        while (!(v & 1)) {
            v >>= 1;
            ++lo;
        }
        out[n++] = Window{lo, v};
        i = lo - 1;
    }
    return n;
}

// Part `index` starts at byte 3 * index, least significant byte first: the 18 bytes of `s` give
// six parts, the 9 bytes of `e` three.
uint32_t part24(const uint8_t* bytes, int index) {
    const uint8_t* p = bytes + 3 * index;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}

// r' = g^s * Y0^e0 * Y1^e1 * Y2^e2 mod p, 64 bytes least significant first.
void group_value(const sign_context* ctx, uint8_t out[64]) {
    const Group& G = group();
    struct Base {
        const Num* powers;  // odd powers 1, 3, 5, ...
        Window w[24];
        int n;
        int next;
    };
    Num y[3][2];
    Base bases[9];
    // Splitting `s` into six parts, each with its own table, keeps every exponent at 24 bits.
    // Width 4 yields odd values up to 15, matching the 8 entries of a table.
    for (int j = 0; j < 6; ++j) {
        bases[j].powers = G.table[j];
        bases[j].n = windows_of(part24(ctx->s, j), 4, bases[j].w);
        bases[j].next = 0;
    }
    for (int i = 0; i < 3; ++i) {
        y[i][0] = from_bytes(ctx->numbers[i], 64);
        // Width 2 yields only the values 1 and 3, so the number itself and its cube are enough.
        y[i][1] = mont_mul(mont_mul(y[i][0], y[i][0]), y[i][0]);
        bases[6 + i].powers = y[i];
        bases[6 + i].n = windows_of(part24(ctx->e, i), 2, bases[6 + i].w);
        bases[6 + i].next = 0;
    }
    // In Montgomery form 1 is 2^512 mod p; starting from a plain 1 would leave a stray factor in
    // the result.
    Num acc = G.one;
    // All nine powers share these 24 squarings. A window multiplied in at its lowest bit is raised
    // to the right power by the squarings still to come.
    for (int bit = 23; bit >= 0; --bit) {
        acc = mont_mul(acc, acc);
        for (Base& b : bases) {
            if (b.next < b.n && b.w[b.next].pos == bit) {
                // Halving maps an odd value to its index: 1 to 0, 3 to 1, 15 to 7. `next` only
                // moves forward, which works because windows_of lists positions from high to low.
                acc = mont_mul(acc, b.powers[b.w[b.next].value >> 1]);
                ++b.next;
            }
        }
    }
    // Multiplying by a plain 1 divides by 2^512 and so takes the result out of Montgomery form.
    Num plain{};
    plain.d[0] = 1;
    to_bytes(mont_mul(acc, plain), out);
}

bool verify_block(sign_context* ctx, const uint8_t* block) {
    // 36 characters of 6 bits make 216 bits, or 27 bytes: 18 for `s` and 9 for `e`. Zeroed first,
    // since decoding stops at a character outside the alphabet.
    uint8_t sig[27] = {};
    sign_text_decode(reinterpret_cast<const char*>(block + 26), 36, sig, sizeof sig);
    copy_bytes(ctx->s, sig, 18);
    copy_bytes(ctx->e, sig + 18, 9);
    // 20 bytes of label, 128 of zero-padded name and 64 of group value. Order and lengths are part
    // of what was signed.
    uint8_t message[212];
    copy_bytes(message, ctx->label, 20);
    copy_bytes(message + 20, ctx->name, 128);
    group_value(ctx, message + 148);
    uint32_t start[5];
    for (int i = 0; i < 5; ++i) start[i] = ctx->content_words[i] >> 24;
    hash_start(&ctx->hash, start);
    hash_update(&ctx->hash, message, sizeof message);
    uint8_t digest[20];
    sign_hash_finish(&ctx->hash, digest);
    // The signature holds when the first nine bytes of the new digest equal `e`, the exponents
    // that also went into the group value.
    return std::memcmp(digest, ctx->e, 9) == 0;
}

// ---- 6-bit alphabet -------------------------------------------------------------

struct Alphabet {
    int8_t value[256];
    Alphabet() {
        // -1 marks bytes outside the alphabet, where sign_text_decode stops.
        std::memset(value, -1, sizeof value);
        for (int i = 0; i < 64; ++i) value[uint8_t(sign5::kAlphabet[i])] = int8_t(i);
    }
};

const Alphabet kAlpha;

// ---- built-in key setting -----------------------------------------------------------

uint8_t g_builtin[kSignMaxKeyLength];
// 0 means that no replacement is set and the compiled-in key applies.
int g_builtin_length = 0;

const uint8_t* builtin_key(int* length) {
    if (g_builtin_length == 0) {
        *length = kSignBuiltinKeyLength;
        return sign5::kBuiltinKey;
    }
    *length = g_builtin_length;
    return g_builtin;
}

// Parses into `bin` (the binary form) and the context; *length receives L.
int parse_key(sign_context* ctx, const void* key, uint8_t bin[kSignMaxKeyLength], int* length) {
    if (!key) return SIGN_NO_KEY;
    int form = sign_pubkey_form(key);
    const uint8_t* k = static_cast<const uint8_t*>(key);
    int available = -1;  // bytes known to exist (text form only)
    if (form == 1 || form == 2) {
        const char* text = static_cast<const char*>(key) + 4;
        // Longest text that can decode to at most 396 bytes is 528 characters.
        size_t t = 0;
        while (t <= 528 && text[t]) ++t;
        // Text that is too long stops the loop at t = 529, which gives 3 * 132 + 1 = 397 and is
        // refused.
        if (3 * (t / 4) + t % 4 > size_t(kSignMaxKeyLength)) return SIGN_BAD_KEY;
        std::memset(bin, 0, kSignMaxKeyLength);
        available = sign_text_decode(text, int(t), bin, kSignMaxKeyLength);
        k = bin;
    }
    uint32_t L = uint32_t(k[4]) | (uint32_t(k[5]) << 8);
    // 35 is the 12 bytes before the name plus the shortest name of 23.
    if (L < 35 || L > uint32_t(kSignMaxKeyLength)) return SIGN_BAD_KEY;
    // A text key must really decode to as many bytes as it declares.
    if (available >= 0 && L > uint32_t(available)) return SIGN_BAD_KEY;
    // The first four bytes hold the sum of bytes 4 to L - 1. At most 392 * 255 = 99960, it cannot
    // overflow.
    uint32_t sum = 0;
    for (uint32_t i = 4; i < L; ++i) sum += k[i];
    if (sum != rd32(k)) return SIGN_BAD_KEY;
    int32_t version = int32_t(rd32(k + 6));
    if (version > 1) return SIGN_BAD_KEY_VERSION;
    int16_t n = int16_t(uint16_t(k[10]) | (uint16_t(k[11]) << 8));
    // 128 is what ctx->name holds, and at least 23 covers the 22 bytes check_keys compares.
    if (n < 23 || n > 128 || uint32_t(12 + n) > L) return SIGN_BAD_KEY;
    if (k != bin) copy_bytes(bin, k, L);
    if (ctx) {
        copy_bytes(ctx->label, sign5::kKeyLabel, 20);
        std::memset(ctx->name, 0, sizeof ctx->name);
        copy_bytes(ctx->name, bin + 12, size_t(n));
        uint32_t off = 12 + uint32_t(n);
        // A key that ends early leaves the rest zero: 70 bytes after the name fill the first
        // number, put 6 into the second and none into the others. The fullest key is 12 + 128 + 4
        // * 64 = 396 bytes.
        for (int i = 0; i < 4; ++i) {
            std::memset(ctx->numbers[i], 0, 64);
            uint32_t take = L - off < 64 ? L - off : 64;
            copy_bytes(ctx->numbers[i], bin + off, take);
            off += take;
        }
    }
    if (length) *length = int(L);
    return 0;
}

// ---- the block scanner ---------------------------------------------------------------
//
// Finds the run of signature blocks that ends exactly at the end of the
// data while the data streams past, hashing everything once. Bytes of a
// possible block are held in `acc` until they prove to be a block or
// content; the hash of the content before the current run is kept aside.

struct Scanner {
    sign_hash_context running;   // every byte judged so far (blocks of the run included)
    sign_hash_context snapshot;  // the content before the current run
    uint64_t consumed = 0;       // bytes in `running`
    // Value of `consumed` where the current run began, which is the content length if the run
    // reaches the end.
    uint64_t run_start = 0;
    uint8_t acc[kSignBlockSize];
    uint32_t acc_len = 0;
    // Counts every block of the run, while `kept` counts those stored and stops at kSignMaxBlocks.
    int run_blocks = 0;
    int kept = 0;
    uint8_t blocks[kSignMaxBlocks][kSignBlockSize];

    Scanner() { sign_hash_init(&running); }

    void pass(const uint8_t* p, size_t n) {
        hash_update(&running, p, n);
        consumed += n;
    }

    void drop_run() {
        // Blocks of a dropped run are already in `running`, which is right, because they have
        // turned out to be content.
        run_blocks = 0;
        kept = 0;
    }

    // Re-examines held bytes that turned out not to start a block.
    void rescan(size_t content_bytes) {
        // feed writes into `acc`, so the remainder is moved out first. It is shorter than a block,
        // so the nested feed cannot complete one and the recursion stays shallow.
        uint8_t tmp[kSignBlockSize];
        size_t n = acc_len - content_bytes;
        copy_bytes(tmp, acc + content_bytes, n);
        pass(acc, content_bytes);
        acc_len = 0;
        feed(tmp, n);
    }

    void feed(const uint8_t* d, size_t n) {
        while (n) {
            // With nothing held and no run open, everything before the next carriage return is
            // content and is hashed in bulk.
            if (acc_len == 0 && run_blocks == 0) {
                const void* cr = std::memchr(d, 0x0D, n);
                size_t k = cr ? size_t(static_cast<const uint8_t*>(cr) - d) : n;
                pass(d, k);
                d += k;
                n -= k;
                if (!cr) return;
                // Saved before the candidate's first byte is hashed. Within a run this step is
                // skipped, so the snapshot keeps the state from before the first block.
                snapshot = running;
                run_start = consumed;
            }
            size_t take = kSignBlockSize - acc_len;
            // Collects the four marker bytes first and no more, because the comparison below is
            // made only while acc_len is at most 4. With 1 byte held, at most 3 are taken.
            if (acc_len < 4 && take > 4 - acc_len) take = 4 - acc_len;
            if (take > n) take = n;
            copy_bytes(acc + acc_len, d, take);
            acc_len += uint32_t(take);
            d += take;
            n -= take;
            if (acc_len <= 4 && std::memcmp(acc, kMarker, acc_len) != 0) {
                if (run_blocks == 0) {
                    rescan(1);  // not a marker: search on from the next byte
                } else {
                    drop_run();  // the run is followed by content
                    rescan(0);
                }
                continue;
            }
            if (acc_len == kSignBlockSize) {
                // A block is the marker, 22 bytes of name from 4, 36 characters of signature from
                // 26 and this trailer at 62.
                if (acc[62] == 0xAD && acc[63] == 0xAD) {
                    if (kept < kSignMaxBlocks) copy_bytes(blocks[kept++], acc, kSignBlockSize);
                    ++run_blocks;
                    pass(acc, kSignBlockSize);
                    acc_len = 0;
                } else {
                    // Earlier blocks of the run become content too, and a real block may begin
                    // inside the held bytes, so only the first is given up.
                    drop_run();
                    rescan(1);
                }
            }
        }
    }

    // At the end of the data: true when a run of whole blocks ends there.
    bool finish(uint8_t content_hash[20], uint32_t words[5], uint64_t* content_length) {
        // A partly filled `acc` means that other bytes follow the last whole block, and then all
        // of the data is content.
        bool signed_run = acc_len == 0 && run_blocks > 0;
        sign_hash_context* h = &running;
        if (signed_run) {
            h = &snapshot;
            *content_length = run_start;
        } else {
            pass(acc, acc_len);
            acc_len = 0;
            drop_run();
            *content_length = consumed;
        }
        sign_hash_finish(h, content_hash);
        for (int i = 0; i < 5; ++i) words[i] = rd32(content_hash + 4 * i);
        return signed_run;
    }
};

// Tries the keys in order (the built-in key first) against the kept blocks.
int check_keys(const Scanner* scanner, sign_context* ctx, const uint8_t content_hash[20],
               const uint32_t words[5], int blocks, int use_builtin, const void* const* keys,
               int count, int all_keys) {
    // With all_keys every key needs a matching block that verifies, and the first failure decides.
    // Otherwise one good key is enough.
    int total = (use_builtin ? 1 : 0) + (keys ? count : 0);
    bool some_block = false;
    for (int i = 0; i < total; ++i) {
        const void* key;
        int builtin_len;
        if (use_builtin && i == 0)
            key = builtin_key(&builtin_len);
        else
            key = keys[i - (use_builtin ? 1 : 0)];
        // A null or malformed key ends the check at once, even if a later key would match.
        if (!key) return SIGN_NO_KEY;
        std::memset(ctx, 0, sizeof *ctx);
        copy_bytes(ctx->content_hash, content_hash, 20);
        copy_bytes(ctx->content_words, words, 5 * sizeof(uint32_t));
        uint8_t bin[kSignMaxKeyLength];
        int r = parse_key(ctx, key, bin, nullptr);
        if (r) return r;
        const uint8_t* block = nullptr;
        // The first stored block with the key's name is taken; later ones with the same name are
        // not tried.
        for (int b = 0; b < blocks && !block; ++b)
            if (std::memcmp(scanner->blocks[b] + 4, ctx->name, 22) == 0) block = scanner->blocks[b];
        if (!block) {
            if (all_keys) return SIGN_NO_SIGNATURE;
            continue;
        }
        some_block = true;
        bool ok = verify_block(ctx, block);
        if (all_keys && !ok) return SIGN_BAD_SIGNATURE;
        if (!all_keys && ok) return 0;
    }
    if (all_keys) return 0;
    // Tells a matching block that failed from no matching block at all.
    return some_block ? SIGN_BAD_SIGNATURE : SIGN_NO_SIGNATURE;
}

struct MemorySource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int memory_read(void* source, void* buffer, int size) {
    // Gives a short count only when the data runs out, the sign sign_check_stream takes for the
    // end.
    auto* m = static_cast<MemorySource*>(source);
    size_t n = m->size - m->pos;
    if (n > size_t(size)) n = size_t(size);
    copy_bytes(buffer, m->data + m->pos, n);
    m->pos += n;
    return int(n);
}

}  // namespace

// Gives a * b * 2^-512 mod p on byte strings, least significant byte first; the inputs need not be
// below p.
void sign_montgomery_multiply(const uint8_t a[64], const uint8_t b[64], uint8_t out[64]) {
    to_bytes(mont_mul(from_bytes(a, 64), from_bytes(b, 64)), out);
}

int sign_pubkey_form(const void* key) {
    if (!key) return SIGN_NO_KEY;
    const char* k = static_cast<const char*>(key);
    // The tests stop at the first difference, so a shorter string is not read past its zero. A
    // valid binary key cannot look like this: its first four bytes are a sum of at most 99960, far
    // below these characters read as a number.
    if (k[0] == '0' && k[1] == '0' && k[2] == '0' && (k[3] == '1' || k[3] == '2'))
        return k[3] - '0';
    return 0;
}

int sign_parse_pubkey(sign_context* context, const void* key, int* total_length) {
    uint8_t bin[kSignMaxKeyLength];
    // A null context is allowed and only validates the key. The length reported is that of the
    // binary form, also for a text key.
    return parse_key(context, key, bin, total_length);
}

int sign_text_decode(const char* text, int length, void* buffer, int size) {
    if (!text || !buffer || length < 0 || size < 0) return 0;
    // An upper bound on the output: 36 characters need 27 bytes, and 5 ask for 4 although only 3
    // come out.
    if (size < 3 * (length / 4) + length % 4) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t acc = 0;
    int bits = 0;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        int v = kAlpha.value[uint8_t(text[i])];
        if (v < 0) break;
        // Earlier characters supply the lower bits: values 1 and 2 give 1 + 2 * 64 = 129 as the
        // first byte. Fewer than 8 bits left at the end are dropped.
        acc |= uint32_t(v) << bits;
        bits += 6;
        if (bits >= 8) {
            out[n++] = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    return n;
}

int sign_text_encode(const void* bytes, int count, char* buffer, int size) {
    if (!bytes || !buffer || count < 0) return 0;
    if (static_cast<const void*>(buffer) == bytes) return 0;
    // Rounds up to whole characters: 27 bytes need (216 + 5) / 6 = 36. No terminating zero is
    // written or counted.
    int64_t need = (int64_t(count) * 8 + 5) / 6;
    if (size < need) return 0;
    const auto* in = static_cast<const uint8_t*>(bytes);
    uint32_t acc = 0;
    int bits = 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        acc |= uint32_t(in[i]) << bits;
        bits += 8;
        while (bits >= 6) {
            buffer[n++] = sign5::kAlphabet[acc & 63];
            acc >>= 6;
            bits -= 6;
        }
    }
    // The last 2 or 4 bits go out as one more character, filled up with zero bits.
    if (bits) buffer[n++] = sign5::kAlphabet[acc & 63];
    return n;
}

int sign_text_encode_inplace(const void* bytes, int count, char* buffer, int size) {
    if (!bytes || !buffer || count < 0) return 0;
    int64_t need = (int64_t(count) * 8 + 5) / 6;
    if (size < need) return 0;
    auto* b = reinterpret_cast<const uint8_t*>(bytes);
    auto* o = reinterpret_cast<const uint8_t*>(buffer);
    // Four characters replace three bytes, so writing over the input would destroy bytes not read
    // yet; overlapping ranges go through a temporary buffer.
    bool overlap = o < b + count && b < o + need;
    if (!overlap) return sign_text_encode(bytes, count, buffer, size);
    char* tmp = new (std::nothrow) char[size_t(need) + 1];
    if (!tmp) return 0;
    int n = sign_text_encode(bytes, count, tmp, int(need));
    std::memmove(buffer, tmp, size_t(n));
    delete[] tmp;
    return n;
}

int sign_copy_builtin_pubkey(void* buffer, int size, int* length) {
    int len;
    const uint8_t* key = builtin_key(&len);
    // Set before the buffer is looked at, so a null or too small buffer still tells the caller the
    // size needed.
    if (length) *length = len;
    if (!buffer) return 0;
    if (size < len) return SIGN_BUFFER_TOO_SMALL;
    copy_bytes(buffer, key, size_t(len));
    return 0;
}

int sign_set_builtin_pubkey(const void* key) {
    if (!key) {
        g_builtin_length = 0;
        return 0;
    }
    // Parsed into a local first, so a refused key leaves the current setting alone. Text keys are
    // stored in binary form.
    uint8_t bin[kSignMaxKeyLength];
    int len = 0;
    int r = parse_key(nullptr, key, bin, &len);
    if (r) return r;
    copy_bytes(g_builtin, bin, size_t(len));
    g_builtin_length = len;
    return 0;
}

int sign_check_stream(sign_read_fn read, void* source, void* buffer, int size,
                      uint64_t* content_length, int use_builtin, const void* const* keys, int count,
                      int all_keys) {
    if (size <= kSignBlockSize) return SIGN_BUFFER_TOO_SMALL;
    // An empty list is no list: the built-in key alone decides.
    if (count == 0) keys = nullptr;
    if (count < 0 || (count > 0 && !keys)) return SIGN_NO_KEY;
    if (!keys && !use_builtin) return SIGN_NO_KEY;
    if (!read || !buffer) return SIGN_NO_KEY;

    auto* scanner = new (std::nothrow) Scanner;
    auto* ctx = new (std::nothrow) sign_context;
    if (!scanner || !ctx) {
        delete scanner;
        delete ctx;
        return SIGN_NO_MEMORY;
    }
    auto* buf = static_cast<uint8_t*>(buffer);
    int result = 0;
    for (;;) {
        int got = read(source, buf, size);
        // A count outside 0 to size would make feed read beyond the buffer.
        if (got < 0 || got > size) {
            result = SIGN_READ_FAILED;
            break;
        }
        scanner->feed(buf, size_t(got));
        // A short count ends the data, so `read` must fill the buffer whenever more is to come.
        // Data that is an exact multiple of `size` takes one more read, answering 0.
        if (got < size) break;
    }
    if (result == 0) {
        uint8_t content_hash[20];
        uint32_t words[5];
        uint64_t length = 0;
        bool has_region = scanner->finish(content_hash, words, &length);
        // Reported whatever the keys then decide, also for unsigned data, where it is the full
        // length.
        if (content_length) *content_length = length;

        // Without a run the keys are still parsed, so a bad key is reported ahead of a missing
        // signature.
        result = check_keys(scanner, ctx, content_hash, words, has_region ? scanner->kept : 0,
                            use_builtin, keys, count, all_keys);
    }
    delete scanner;
    delete ctx;
    return result;
}

int sign_check_memory(const void* data, size_t size, uint64_t* signed_length, int use_builtin,
                      const void* const* keys, int count, int all_keys) {
    if (!data || size == 0) return SIGN_NO_KEY;
    if (count > 0 && !keys) return SIGN_NO_KEY;
    MemorySource src{static_cast<const uint8_t*>(data), size, 0};
    auto* buffer = new (std::nothrow) uint8_t[kSignFileBuffer];
    if (!buffer) return SIGN_NO_MEMORY;
    int r = sign_check_stream(memory_read, &src, buffer, kSignFileBuffer, signed_length,
                              use_builtin, keys, count, all_keys);
    delete[] buffer;
    return r;
}

int Sign_check_call_back(void* file, void* buffer, int size) {
    if (size < 0) return -1;
    uint32_t got = 0;
    // dt_file_read repeats partial reads until the buffer is full or the file ends, as
    // sign_check_stream requires.
    if (!dt_file_read(file, buffer, uint32_t(size), &got)) return -1;
    return int(got);
}

int sign_check_file(const char* path, int use_builtin, const void* const* keys, int count,
                    int all_keys) {
    dt_file file = dt_file_open_read(path);
    if (!file) return SIGN_CANNOT_OPEN;
    auto* buffer = new (std::nothrow) uint8_t[kSignFileBuffer];
    if (!buffer) {
        dt_file_close(file);
        return SIGN_NO_MEMORY;
    }
    int r = sign_check_stream(Sign_check_call_back, file, buffer, kSignFileBuffer, nullptr,
                              use_builtin, keys, count, all_keys);
    delete[] buffer;
    dt_file_close(file);
    return r;
}

uint32_t sign_check_file_hr(const char* path) {
    int r = sign_check_file(path, 1, nullptr, 0, 0);
    if (r == 0) return kSignHrOk;
    if (r == SIGN_BAD_SIGNATURE) return kSignHrBadSignature;
    // Every other error ends here, an unsigned file as well as one that cannot be opened.
    return kSignHrFailed;
}
