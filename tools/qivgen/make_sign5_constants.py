#!/usr/bin/env python3
"""Chooses the constants of the "signature 5" check once and writes them out.

Run from the repository root:

    python3 tools/qivgen/make_sign5_constants.py

It picks, with the operating system's random source:
  * a prime q of 144 bits and a 512-bit prime p = k*q + 1;
  * g = h^((p-1)/q) mod p for the smallest h >= 2 that gives g != 1, so g
    has order q;
  * the fixed-base table: for j = 0..5 the odd powers g_j^1, g_j^3 .. g_j^15
    of g_j = g^(2^(24 j)), in Montgomery form (times 2^512 mod p);
  * the Montgomery constant -p^-1 mod 2^16;
  * the order of the 64 characters of the 6-bit text form (a random
    permutation of digits, letters and "+" "/");
  * the built-in public key "vr_ok" (its private numbers are drawn, used once
    and thrown away: nothing can sign for it; the product trusts it only as
    the default of a setting).
The 20-character key label is fixed below.

Outputs (both committed):
  libs/libqivcommon/datatree/sign5_constants.h   for the C++ check
  tools/qivgen/qivgen/sign5_params.py             for the test-data generator
Running it again makes a new, incompatible set: keys and signatures made
with the old set stop verifying.
"""
import os
import secrets
import string
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
KEY_LABEL = b"Velmor QIV sign 5 v1"
BUILTIN_NAME = b"Velmor QIV base key 2026"
assert len(KEY_LABEL) == 20 and len(BUILTIN_NAME) == 24


def is_probable_prime(n, rounds=48):
    if n < 2:
        return False
    for small in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % small == 0:
            return n == small
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    for _ in range(rounds):
        a = secrets.randbelow(n - 3) + 2
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def make_group():
    while True:
        q = secrets.randbits(144) | (1 << 143) | 1
        if is_probable_prime(q):
            break
    while True:
        k = secrets.randbits(512 - 144) | (1 << (512 - 145))
        k &= ~1
        p = k * q + 1
        if p.bit_length() == 512 and is_probable_prime(p):
            break
    h = 2
    while True:
        g = pow(h, (p - 1) // q, p)
        if g != 1:
            break
        h += 1
    return p, q, g


def c_bytes(data, indent="    "):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def main():
    sys.path.insert(0, HERE)
    p, q, g = make_group()
    R = 1 << 512
    table = []
    for j in range(6):
        gj = pow(g, 1 << (24 * j), p)
        for k in range(8):
            table.append((pow(gj, 2 * k + 1, p) * R) % p)
    mprime = (-pow(p, -1, 1 << 16)) % (1 << 16)
    chars = list(string.digits + string.ascii_uppercase + string.ascii_lowercase + "+/")
    for i in range(len(chars) - 1, 0, -1):
        j = secrets.randbelow(i + 1)
        chars[i], chars[j] = chars[j], chars[i]
    alphabet = "".join(chars)

    # The built-in key, made with the key generator's own code.
    from qivgen import sign5
    params = dict(p=p, q=q, g=g, alphabet=alphabet, label=KEY_LABEL)
    builtin = sign5.make_key_pair(BUILTIN_NAME, params=params)["public"]
    assert len(builtin) == 228

    le = lambda n, w: n.to_bytes(w, "little")
    hdr = os.path.join(ROOT, "libs", "libqivcommon", "datatree", "sign5_constants.h")
    with open(hdr, "w") as f:
        f.write("""// Constants of the "signature 5" check, chosen once for this product by
// tools/qivgen/make_sign5_constants.py (see its description for how); the
// test-data generator's tools/qivgen/qivgen/sign5_params.py holds the same
// values. Do not edit by hand: run the script again to make a new set (which
// invalidates every key and signature made with this one).
//
// p: a 512-bit prime; q: a 144-bit prime dividing p - 1; g: an element of
// order q. Numbers are little-endian byte strings.
#ifndef QIV_DATATREE_SIGN5_CONSTANTS_H
#define QIV_DATATREE_SIGN5_CONSTANTS_H

#include <cstdint>

namespace sign5 {

inline constexpr uint8_t kModulusP[64] = {
%s
};

inline constexpr uint8_t kOrderQ[18] = {
%s
};

inline constexpr uint8_t kBaseG[64] = {
%s
};

// -p^-1 mod 2^16, for Montgomery multiplication over 16-bit digits.
inline constexpr uint16_t kMontgomeryInverse = 0x%04x;

// Fixed-base table: entry [j][k] is (g^(2^(24 j)))^(2 k + 1) * 2^512 mod p.
inline constexpr uint8_t kFixedBaseTable[6][8][64] = {
%s
};

// Order of the 64 characters of the 6-bit text form (value 0 first).
inline constexpr char kAlphabet[65] = "%s";

// The 20-character key label that enters every challenge hash.
inline constexpr char kKeyLabel[21] = "%s";

// The built-in public key "vr_ok" in the binary form (228 bytes). Its
// private half was never stored.
inline constexpr uint8_t kBuiltinKey[228] = {
%s
};

}  // namespace sign5

#endif
""" % (c_bytes(le(p, 64)), c_bytes(le(q, 18)), c_bytes(le(g, 64)), mprime,
       "\n".join("    {\n" + "\n".join("        {\n" + c_bytes(le(table[j * 8 + k], 64), "            ")
                                        + "\n        }," for k in range(8)) + "\n    },"
                 for j in range(6)),
       alphabet, KEY_LABEL.decode(), c_bytes(builtin)))

    py = os.path.join(HERE, "qivgen", "sign5_params.py")
    with open(py, "w") as f:
        f.write('''"""Constants of "signature 5", made by tools/qivgen/make_sign5_constants.py.

The C++ check holds the same values in
libs/libqivcommon/datatree/sign5_constants.h. Do not edit by hand.
"""

P = %d
Q = %d
G = %d
ALPHABET = %r
KEY_LABEL = %r
BUILTIN_KEY = bytes.fromhex(%r)
''' % (p, q, g, alphabet, KEY_LABEL, builtin.hex()))
    print("wrote", hdr)
    print("wrote", py)


if __name__ == "__main__":
    main()
