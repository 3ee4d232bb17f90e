// The arithmetic under the "signature 5" check, open to the library's tests.
#ifndef QIV_DATATREE_SIGN5_INTERNAL_H
#define QIV_DATATREE_SIGN5_INTERNAL_H

#include <cstdint>

// a * b * 2^-512 mod p of the group of "sign5_constants.h", fully reduced.
// Numbers are 64 bytes, least significant first; any value below 2^512 is
// taken, p or more included (a key's numbers are not checked against p).
void sign_montgomery_multiply(const uint8_t a[64], const uint8_t b[64], uint8_t out[64]);

#endif
