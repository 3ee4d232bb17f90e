// The GOST kit of the ZERN library: GOST R 34.11-94 hashing from a chosen
// start value and GOST R 34.10-2001 verification, both on libgcrypt.
//
// libgcrypt hashes GOST R 34.11-94 only from the zero start value, so the
// hash steps are our own, over libgcrypt's GOST 28147-89 block cipher in ECB
// mode with the S-box of the parameter set. Verification is gcry_pk_verify
// with the "gost" flags on the curve GOST2001-CryptoPro-A (the test curve of
// the standard's example for the tests).
//
// Byte conventions, fixed here and nowhere else (kit users never look
// inside the bytes): a hash or start value is the standard's 256-bit value H,
// least significant byte first; the number e of a signature is that value
// read the same way. A 64-byte public key is X then Y, a 64-byte signature r
// then s, each 32 bytes least significant byte first.
//
// Objects are not copyable; each is used by one thread at a time.
#ifndef QIV_UPDATER_ZERN_GOST_KIT_H
#define QIV_UPDATER_ZERN_GOST_KIT_H

#include <cstddef>
#include <cstdint>

namespace zern {

constexpr size_t kGostHashSize = 32;
constexpr size_t kGostKeySize = 64;
constexpr size_t kGostSignatureSize = 64;

// Parameter sets of GOST R 34.11-94: the S-box of the standard's examples,
// and CryptoPro's (RFC 4357), which signature 6 uses.
enum class GostHashParams { Test, CryptoPro };

// One GOST R 34.11-94 computation at a time.
class GostHash {
public:
    explicit GostHash(GostHashParams params = GostHashParams::CryptoPro);
    ~GostHash();
    GostHash(const GostHash&) = delete;
    GostHash& operator=(const GostHash&) = delete;

    // False when libgcrypt could not give the cipher; every later call fails.
    bool ok() const { return cipher_ != nullptr; }
    // Starts a hash from `start` (32 bytes), or from zero when null.
    void start(const uint8_t* start = nullptr);
    // Adds bytes; false only when the cipher failed.
    bool add(const void* data, size_t size);
    // Writes the 32-byte hash; the object may start again afterwards.
    bool finish(uint8_t out[kGostHashSize]);

private:
    bool step(const uint8_t m[32]);

    void* cipher_ = nullptr;  // gcry_cipher_hd_t
    uint8_t h_[32];
    uint8_t sigma_[32];
    uint8_t block_[32];
    size_t fill_ = 0;
    uint64_t bytes_ = 0;
    bool failed_ = false;
};

// Answers of GostVerifier::verify (the kit's 16-bit answers).
enum : uint16_t {
    kGostValid = 0,
    kGostInvalid = 1,  // the signature does not verify
    kGostError = 2,    // libgcrypt failed
};

// GOST R 34.10-2001 verification with one public key at a time.
class GostVerifier {
public:
    // `curve` is a libgcrypt curve name.
    explicit GostVerifier(const char* curve = "GOST2001-CryptoPro-A");
    ~GostVerifier();
    GostVerifier(const GostVerifier&) = delete;
    GostVerifier& operator=(const GostVerifier&) = delete;

    // Takes a 64-byte key; false (no key set) when it is not a point of the curve.
    bool setPublicKey(const uint8_t key[kGostKeySize]);
    // Verifies a 64-byte signature of a 32-byte hash with the key set last.
    uint16_t verify(const uint8_t signature[kGostSignatureSize], const uint8_t hash[kGostHashSize]);
    // The same for the numbers of the standard (32 bytes each, most
    // significant byte first): for the published examples.
    uint16_t verifyNumbers(const uint8_t e[32], const uint8_t r[32], const uint8_t s[32]);

private:
    const char* curve_;
    void* key_ = nullptr;  // gcry_sexp_t
};

}  // namespace zern

#endif
