#include "zern/gost_kit.h"

#include <gcrypt.h>

#include <cstring>
#include <initializer_list>

#include "support/gcrypt_init.h"

namespace zern {

namespace {

// libgcrypt's names of the S-boxes of GOST R 34.11-94's parameter sets.
const char* sboxName(GostHashParams params) {
    return params == GostHashParams::Test ? "1.2.643.2.2.30.0" : "1.2.643.2.2.30.1";
}

// The constant C3 of the key generation, least significant byte first.
constexpr uint8_t kC3[32] = {0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0xff, 0x00, 0xff,
                             0x00, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff, 0x00,
                             0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0x00, 0xff};

// A(Y) = (y1 ^ y2) || y4 || y3 || y2 over 64-bit parts, y1 the lowest.
void transformA(uint8_t y[32]) {
    uint8_t t[8];
    for (int i = 0; i < 8; ++i) t[i] = y[i] ^ y[8 + i];
    std::memmove(y, y + 8, 24);
    std::memcpy(y + 24, t, 8);
}

// P: byte i + 4k of the result is byte 8i + k of the argument.
void transformP(const uint8_t y[32], uint8_t out[32]) {
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k) out[i + 4 * k] = y[8 * i + k];
}

// psi over 16-bit parts (y1 the lowest), applied `times` times (at most
// 61): each application appends y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16 above y16 and
// drops y1, so the words form one running sequence.
void transformPsi(uint8_t y[32], int times) {
    uint16_t w[16 + 61];
    for (int i = 0; i < 16; ++i) w[i] = uint16_t(y[2 * i] | y[2 * i + 1] << 8);
    for (int k = 0; k < times; ++k)
        w[16 + k] = w[k] ^ w[k + 1] ^ w[k + 2] ^ w[k + 3] ^ w[k + 12] ^ w[k + 15];
    for (int i = 0; i < 16; ++i) {
        y[2 * i] = uint8_t(w[times + i]);
        y[2 * i + 1] = uint8_t(w[times + i] >> 8);
    }
}

void xor32(uint8_t* out, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 32; ++i) out[i] = a[i] ^ b[i];
}

// sum = sum + m mod 2^256, least significant byte first.
void add256(uint8_t sum[32], const uint8_t m[32]) {
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        carry += unsigned(sum[i]) + m[i];
        sum[i] = uint8_t(carry);
        carry >>= 8;
    }
}

}  // namespace

GostHash::GostHash(GostHashParams params) {
    VRUPD::initGcrypt();
    gcry_cipher_hd_t hd = nullptr;
    if (gcry_cipher_open(&hd, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0) != 0) return;
    const char* sbox = sboxName(params);
    if (gcry_cipher_ctl(hd, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0) != 0) {
        gcry_cipher_close(hd);
        return;
    }
    cipher_ = hd;
    start();
}

GostHash::~GostHash() {
    if (cipher_) gcry_cipher_close(static_cast<gcry_cipher_hd_t>(cipher_));
}

void GostHash::start(const uint8_t* start) {
    if (start)
        std::memcpy(h_, start, 32);
    else
        std::memset(h_, 0, 32);
    std::memset(sigma_, 0, 32);
    fill_ = 0;
    bytes_ = 0;
    failed_ = !cipher_;
}

// The step function f(H, M) of the standard: four keys from H and M, the
// four 64-bit parts of H encrypted each with its key, then the mixing.
bool GostHash::step(const uint8_t m[32]) {
    auto hd = static_cast<gcry_cipher_hd_t>(cipher_);
    uint8_t u[32], v[32], w[32], key[32], s[32];
    std::memcpy(u, h_, 32);
    std::memcpy(v, m, 32);
    for (int j = 0; j < 4; ++j) {
        if (j > 0) {
            transformA(u);
            if (j == 2) xor32(u, u, kC3);
            transformA(v);
            transformA(v);
        }
        xor32(w, u, v);
        transformP(w, key);
        if (gcry_cipher_setkey(hd, key, 32) != 0 ||
            gcry_cipher_encrypt(hd, s + 8 * j, 8, h_ + 8 * j, 8) != 0)
            return false;
    }
    transformPsi(s, 12);
    xor32(s, s, m);
    transformPsi(s, 1);
    xor32(s, s, h_);
    transformPsi(s, 61);
    std::memcpy(h_, s, 32);
    std::memset(key, 0, sizeof key);
    return true;
}

bool GostHash::add(const void* data, size_t size) {
    if (failed_) return false;
    auto p = static_cast<const uint8_t*>(data);
    bytes_ += size;
    while (size > 0) {
        if (fill_ == 0 && size >= 32) {
            if (!step(p)) return !(failed_ = true);
            add256(sigma_, p);
            p += 32;
            size -= 32;
            continue;
        }
        size_t n = 32 - fill_ < size ? 32 - fill_ : size;
        std::memcpy(block_ + fill_, p, n);
        fill_ += n;
        p += n;
        size -= n;
        if (fill_ == 32) {
            if (!step(block_)) return !(failed_ = true);
            add256(sigma_, block_);
            fill_ = 0;
        }
    }
    return true;
}

bool GostHash::finish(uint8_t out[kGostHashSize]) {
    if (failed_) return false;
    if (fill_ > 0) {
        std::memset(block_ + fill_, 0, 32 - fill_);
        if (!step(block_)) return !(failed_ = true);
        add256(sigma_, block_);
        fill_ = 0;
    }
    // The length in bits as a 256-bit number.
    uint8_t length[32] = {};
    unsigned __int128 bits = (unsigned __int128)bytes_ * 8;
    for (int i = 0; i < 16; ++i) length[i] = uint8_t(bits >> (8 * i));
    if (!step(length) || !step(sigma_)) return !(failed_ = true);
    std::memcpy(out, h_, 32);
    start();
    return true;
}

namespace {

// 32 bytes least significant first, written most significant first.
void reversed(const uint8_t* in, uint8_t* out) {
    for (int i = 0; i < 32; ++i) out[i] = in[31 - i];
}

}  // namespace

GostVerifier::GostVerifier(const char* curve) : curve_(curve) {
    VRUPD::initGcrypt();
}

GostVerifier::~GostVerifier() {
    if (key_) gcry_sexp_release(static_cast<gcry_sexp_t>(key_));
}

bool GostVerifier::setPublicKey(const uint8_t key[kGostKeySize]) {
    if (key_) gcry_sexp_release(static_cast<gcry_sexp_t>(key_));
    key_ = nullptr;
    uint8_t q[65];
    q[0] = 0x04;
    reversed(key, q + 1);
    reversed(key + 32, q + 33);
    gcry_sexp_t sexp = nullptr;
    if (gcry_sexp_build(&sexp, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve_, 65, q) != 0)
        return false;
    // The key must be a point of the curve.
    gcry_ctx_t ctx = nullptr;
    bool good = false;
    if (gcry_mpi_ec_new(&ctx, sexp, nullptr) == 0) {
        gcry_mpi_point_t point = gcry_mpi_ec_get_point("q", ctx, 1);
        good = point && gcry_mpi_ec_curve_point(point, ctx);
        if (point) gcry_mpi_point_release(point);
        gcry_ctx_release(ctx);
    }
    if (!good) {
        gcry_sexp_release(sexp);
        return false;
    }
    key_ = sexp;
    return true;
}

uint16_t GostVerifier::verifyNumbers(const uint8_t e[32], const uint8_t r[32],
                                     const uint8_t s[32]) {
    if (!key_) return kGostError;
    gcry_sexp_t data = nullptr, sig = nullptr;
    if (gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %b))", 32, e) != 0)
        return kGostError;
    if (gcry_sexp_build(&sig, nullptr, "(sig-val(gost(r %b)(s %b)))", 32, r, 32, s) != 0) {
        gcry_sexp_release(data);
        return kGostError;
    }
    gcry_error_t err = gcry_pk_verify(sig, data, static_cast<gcry_sexp_t>(key_));
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    if (err == 0) return kGostValid;
    return gcry_err_code(err) == GPG_ERR_BAD_SIGNATURE ? kGostInvalid : kGostError;
}

uint16_t GostVerifier::verify(const uint8_t signature[kGostSignatureSize],
                              const uint8_t hash[kGostHashSize]) {
    uint8_t e[32], r[32], s[32];
    reversed(hash, e);
    reversed(signature, r);
    reversed(signature + 32, s);
    return verifyNumbers(e, r, s);
}

}  // namespace zern
