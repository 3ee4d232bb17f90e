"""GOST primitives of signature 6, written from the published standards.

GOST 28147-89 (RFC 5830) encryption of one block, GOST R 34.11-94 (RFC 5831)
hashing from any 32-byte start value, with the test parameters of the
standard's examples or the CryptoPro parameters (RFC 4357), and GOST R
34.10-2001 (RFC 5832) signing and verifying on the test curve or on
GOST2001-CryptoPro-A.

Byte conventions (the same as the updater's): a hash is the 256-bit value H
of the standard, least significant byte first, and reads as the integer e
that way; a start value is given the same way. A public key is X then Y, a
signature r then s, each 32 bytes least significant byte first.

    hash(data, params="cryptopro", start=None)      32 bytes
    make_key_pair(curve="cryptopro-a")              {"private": d, "public": 64 bytes}
    sign(digest, private, curve)                    64 bytes
    verify(digest, signature, public, curve)        bool
"""
import secrets
import struct

# S-boxes K1..K8 (K1 on the lowest four bits).
SBOX = {
    "test": [
        [4, 10, 9, 2, 13, 8, 0, 14, 6, 11, 1, 12, 7, 15, 5, 3],
        [14, 11, 4, 12, 6, 13, 15, 10, 2, 3, 8, 1, 0, 7, 5, 9],
        [5, 8, 1, 13, 10, 3, 4, 2, 14, 15, 12, 7, 6, 0, 9, 11],
        [7, 13, 10, 1, 0, 8, 9, 15, 14, 4, 6, 12, 11, 2, 5, 3],
        [6, 12, 7, 1, 5, 15, 13, 8, 4, 10, 9, 14, 0, 3, 11, 2],
        [4, 11, 10, 0, 7, 2, 1, 13, 3, 6, 8, 5, 9, 12, 15, 14],
        [13, 11, 4, 1, 3, 15, 5, 9, 0, 10, 14, 7, 6, 8, 2, 12],
        [1, 15, 13, 0, 5, 7, 10, 4, 9, 2, 3, 14, 6, 11, 8, 12],
    ],
    "cryptopro": [
        [10, 4, 5, 6, 8, 1, 3, 7, 13, 12, 14, 0, 9, 2, 11, 15],
        [5, 15, 4, 0, 2, 13, 11, 9, 1, 7, 6, 3, 12, 14, 10, 8],
        [7, 15, 12, 14, 9, 4, 1, 0, 3, 11, 5, 2, 6, 10, 8, 13],
        [4, 10, 7, 12, 0, 15, 2, 8, 14, 1, 6, 5, 13, 11, 9, 3],
        [7, 6, 4, 11, 9, 12, 2, 10, 1, 8, 0, 14, 15, 13, 3, 5],
        [7, 6, 2, 4, 13, 9, 15, 0, 10, 1, 5, 11, 8, 14, 12, 3],
        [13, 14, 4, 1, 7, 0, 5, 10, 3, 12, 8, 15, 6, 2, 9, 11],
        [1, 3, 10, 9, 5, 11, 4, 15, 8, 6, 7, 14, 13, 0, 2, 12],
    ],
}

# Curves: p, a, b, q, base point.
CURVES = {
    "test": dict(
        p=57896044618658097711785492504343953926634992332820282019728792003956564821041,
        a=7,
        b=43308876546767276905765904595650931995942111794451039583252968842033849580414,
        q=57896044618658097711785492504343953927082934583725450622380973592137631069619,
        x=2,
        y=4018974056539037503335449422937059775635739389905545080690979365213431566280),
    "cryptopro-a": dict(
        p=0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97,
        a=0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94,
        b=166,
        q=0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893,
        x=1,
        y=0x8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14),
}

# ---- GOST 28147-89 ----------------------------------------------------------


class _Cipher:
    def __init__(self, params):
        rows = SBOX[params]
        # Four byte-wide tables: substitution of two nibbles at once.
        self.t = [[(rows[2 * j + 1][v >> 4] << 4 | rows[2 * j][v & 15]) << (8 * j)
                   for v in range(256)] for j in range(4)]

    def _f(self, x):
        t = self.t
        y = t[0][x & 255] | t[1][(x >> 8) & 255] | t[2][(x >> 16) & 255] | t[3][x >> 24]
        return ((y << 11) | (y >> 21)) & 0xFFFFFFFF

    def encrypt(self, key, block):
        k = struct.unpack("<8I", key)
        n1, n2 = struct.unpack("<2I", block)
        order = list(k) * 3 + list(reversed(k))
        for i in range(0, 32, 2):
            n2 ^= self._f((n1 + order[i]) & 0xFFFFFFFF)
            n1 ^= self._f((n2 + order[i + 1]) & 0xFFFFFFFF)
        return struct.pack("<2I", n2, n1)


_CIPHERS = {}


def encrypt_block(key, block, params="test"):
    """E_K(block) of GOST 28147-89: 32-byte key, 8-byte block."""
    if params not in _CIPHERS:
        _CIPHERS[params] = _Cipher(params)
    return _CIPHERS[params].encrypt(bytes(key), bytes(block))


# ---- GOST R 34.11-94 ----------------------------------------------------------

_C3 = bytes.fromhex("ff00ffff000000ffff0000ff00ffff0000ff00ff00ff00ffff00ff00ff00ff00")[::-1]


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def _a(y):
    return y[8:32] + _xor(y[0:8], y[8:16])


def _p(y):
    out = bytearray(32)
    for i in range(4):
        for k in range(8):
            out[i + 4 * k] = y[8 * i + k]
    return bytes(out)


def _psi(y, times=1):
    y = bytearray(y)
    for _ in range(times):
        x = 0
        for w in (0, 1, 2, 3, 12, 15):
            x ^= y[2 * w] | y[2 * w + 1] << 8
        y = y[2:] + bytes([x & 255, x >> 8])
    return bytes(y)


def step(h, m, params="test"):
    """The step function f(H, M) of the standard."""
    u, v = h, m
    keys = [_p(_xor(u, v))]
    for j in (2, 3, 4):
        u = _a(u)
        if j == 3:
            u = _xor(u, _C3)
        v = _a(_a(v))
        keys.append(_p(_xor(u, v)))
    s = b"".join(encrypt_block(keys[i], h[8 * i:8 * i + 8], params) for i in range(4))
    return _psi(_xor(h, _psi(_xor(m, _psi(s, 12)))), 61)


def hash(data, params="cryptopro", start=None):  # noqa: A001 - the standard's name
    """GOST R 34.11-94 of `data` from the 32-byte `start` (zero when None)."""
    data = bytes(data)
    h = bytes(32) if start is None else bytes(start)
    assert len(h) == 32
    sigma = 0
    for off in range(0, len(data), 32):
        block = data[off:off + 32].ljust(32, b"\0")
        h = step(h, block, params)
        sigma = (sigma + int.from_bytes(block, "little")) % (1 << 256)
    h = step(h, (8 * len(data)).to_bytes(32, "little"), params)
    return step(h, sigma.to_bytes(32, "little"), params)


def chain(data, properties, params="cryptopro"):
    """The hash of `data`, then each property's bytes hashed with the
    previous hash as start value (hashing properties of signature 6)."""
    h = hash(data, params)
    for prop in properties:
        h = hash(prop, params, h)
    return h


# ---- GOST R 34.10-2001 -----------------------------------------------------------


def _add(c, A, B):
    p = c["p"]
    if A is None:
        return B
    if B is None:
        return A
    if A[0] == B[0] and (A[1] + B[1]) % p == 0:
        return None
    if A == B:
        lam = (3 * A[0] * A[0] + c["a"]) * pow(2 * A[1], -1, p) % p
    else:
        lam = (B[1] - A[1]) * pow(B[0] - A[0], -1, p) % p
    x = (lam * lam - A[0] - B[0]) % p
    return (x, (lam * (A[0] - x) - A[1]) % p)


def _mul(c, n, A):
    R = None
    while n:
        if n & 1:
            R = _add(c, R, A)
        A = _add(c, A, A)
        n >>= 1
    return R


def point(curve, d):
    c = CURVES[curve]
    return _mul(c, d, (c["x"], c["y"]))


def public_key(d, curve="cryptopro-a"):
    x, y = point(curve, d)
    return x.to_bytes(32, "little") + y.to_bytes(32, "little")


def make_key_pair(curve="cryptopro-a"):
    q = CURVES[curve]["q"]
    d = secrets.randbelow(q - 1) + 1
    return {"private": d, "public": public_key(d, curve), "curve": curve}


def digest_number(digest, q):
    e = int.from_bytes(bytes(digest), "little") % q
    return e or 1


def sign_number(e, d, curve="cryptopro-a", k=None):
    """(r, s) for the number e; k is drawn at random unless given."""
    c = CURVES[curve]
    q = c["q"]
    while True:
        kk = k if k is not None else secrets.randbelow(q - 1) + 1
        r = _mul(c, kk, (c["x"], c["y"]))[0] % q
        s = (r * d + kk * e) % q
        if r and s:
            return r, s
        assert k is None


def sign(digest, d, curve="cryptopro-a"):
    """64-byte signature (r, s) of a 32-byte digest."""
    r, s = sign_number(digest_number(digest, CURVES[curve]["q"]), d, curve)
    return r.to_bytes(32, "little") + s.to_bytes(32, "little")


def verify_number(e, r, s, Q, curve="cryptopro-a"):
    c = CURVES[curve]
    q = c["q"]
    if not (0 < r < q and 0 < s < q):
        return False
    v = pow(e % q or 1, -1, q)
    z1, z2 = s * v % q, (q - r) * v % q
    C = _add(c, _mul(c, z1, (c["x"], c["y"])), _mul(c, z2, Q))
    return C is not None and C[0] % q == r


def verify(digest, signature, public, curve="cryptopro-a"):
    signature, public = bytes(signature), bytes(public)
    Q = (int.from_bytes(public[:32], "little"), int.from_bytes(public[32:64], "little"))
    return verify_number(digest_number(digest, CURVES[curve]["q"]),
                         int.from_bytes(signature[:32], "little"),
                         int.from_bytes(signature[32:64], "little"), Q, curve)
