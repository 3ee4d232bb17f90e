""""Signature 5": 6-bit text form, key pairs, and signing.

A signed file is its content followed by 64-byte blocks, one per key:
CR LF ";" " ", the first 22 bytes of the key name, 36 characters of the
6-bit text of s (18 bytes) and e (9 bytes), AD AD.

Schnorr-type scheme over the group of order q in Z_p*: a key has three
private numbers x0..x2 and public numbers Y_i = g^(-x_i) mod p, stored as
Montgomery forms K_i = Y_i * 2^512 mod p. Signing the content with a random
k: r = g^k mod p, e = the first 9 bytes of the challenge hash of
(key label, key name field, r), split into three 24-bit parts e0..e2, and
s = k + x0 e0 + x1 e1 + x2 e2 mod q; a checker recomputes
r' = g^s * Y0^e0 * Y1^e1 * Y2^e2 = r and the hash.

The challenge hash is SHA-1 of the 212-byte message, started not from the
standard words but from the content's SHA-1 result words each shifted right
by 24 bits; result words are written least significant byte first.
"""
import hashlib
import json
import secrets
import struct

MARKER = b"\r\n; "
END_MARK = b"\xad\xad"
BLOCK = 64
R_BITS = 512


def default_params():
    from . import sign5_params as P
    return dict(p=P.P, q=P.Q, g=P.G, alphabet=P.ALPHABET, label=P.KEY_LABEL)


# ---- 6-bit text --------------------------------------------------------------


def text_encode(data, alphabet=None):
    alphabet = alphabet or default_params()["alphabet"]
    out = []
    acc = 0
    nbits = 0
    for b in bytes(data):
        acc |= b << nbits
        nbits += 8
        while nbits >= 6:
            out.append(alphabet[acc & 63])
            acc >>= 6
            nbits -= 6
    if nbits:
        out.append(alphabet[acc & 63])
    return "".join(out)


def text_decode(text, alphabet=None):
    alphabet = alphabet or default_params()["alphabet"]
    index = {c: i for i, c in enumerate(alphabet)}
    acc = 0
    nbits = 0
    out = bytearray()
    for ch in text:
        if ch not in index:
            break
        acc |= index[ch] << nbits
        nbits += 6
        if nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    return bytes(out)


# ---- keys ----------------------------------------------------------------------


def key_binary(name, numbers, version=1, length=None, checksum=None, name_length=None):
    """The binary form of a public key. `numbers` is a list of 64-byte
    values; length, checksum and name_length override the computed fields
    (for malformed keys in tests)."""
    name = name.encode() if isinstance(name, str) else bytes(name)
    body = bytearray(name + b"".join(numbers))
    n = len(name) if name_length is None else name_length
    total = 12 + len(body) if length is None else length
    key = bytearray(struct.pack("<IHih", 0, total & 0xFFFF, version, n) + body)
    csum = sum(key[4:total]) & 0xFFFFFFFF if checksum is None else checksum
    key[0:4] = struct.pack("<I", csum)
    return bytes(key)


def key_text(binary, prefix="0001", alphabet=None):
    """The text form: "0001" (or "0002") and the 6-bit text of the binary."""
    return prefix + text_encode(binary, alphabet)


def make_key_pair(name, params=None, version=1):
    params = params or default_params()
    p, q, g = params["p"], params["q"], params["g"]
    name = name.encode() if isinstance(name, str) else bytes(name)
    assert 23 <= len(name) <= 128
    private = [secrets.randbelow(q - 1) + 1 for _ in range(3)]
    numbers = []
    for x in private:
        y = pow(g, q - x, p)
        numbers.append(((y << R_BITS) % p).to_bytes(64, "little"))
    return {"name": name, "private": private,
            "public": key_binary(name, numbers, version=version)}


def save_key_pair(pair, path):
    with open(path, "w") as f:
        json.dump({"name": pair["name"].hex(), "private": [str(x) for x in pair["private"]],
                   "public": pair["public"].hex()}, f)


def load_key_pair(path):
    with open(path) as f:
        d = json.load(f)
    return {"name": bytes.fromhex(d["name"]), "private": [int(x) for x in d["private"]],
            "public": bytes.fromhex(d["public"])}


# ---- hashes ----------------------------------------------------------------------


def _rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def sha1_words(message, initial):
    """SHA-1 (FIPS 180-1) of `message` from the given five start words,
    standard padding with the message's own bit count."""
    h = list(initial)
    msg = bytes(message) + b"\x80"
    msg += b"\0" * ((56 - len(msg) % 64) % 64)
    msg += struct.pack(">Q", len(message) * 8)
    for off in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[off:off + 64]))
        for t in range(16, 80):
            w.append(_rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (_rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, _rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, (a, b, c, d, e))]
    return h


def content_words(content):
    """The five result words of the standard SHA-1 of the content."""
    return list(struct.unpack(">5I", hashlib.sha1(bytes(content)).digest()))


def challenge(content_hash_words, name, r, params):
    field = (bytes(name) + b"\0" * 128)[:128]
    message = params["label"] + field + r.to_bytes(64, "little")
    assert len(message) == 212
    words = sha1_words(message, [w >> 24 for w in content_hash_words])
    return int.from_bytes(struct.pack("<5I", *words)[:9], "little")


# ---- signing ----------------------------------------------------------------------


def signature_block(content, pair, params=None, name_override=None, deterministic=False):
    """One 64-byte block signing `content` with a key pair. A
    `deterministic` block takes its nonce from the content and the private
    key, so the same content signed again gives the same bytes (an update
    source whose unchanged files stay byte for byte the same)."""
    params = params or default_params()
    p, q, g = params["p"], params["q"], params["g"]
    words = content_words(content)
    if deterministic:
        seed = hashlib.sha512(bytes(content) + repr(pair["private"]).encode()).digest()
        k = int.from_bytes(seed, "little") % (q - 1) + 1
    else:
        k = secrets.randbelow(q - 1) + 1
    r = pow(g, k, p)
    e = challenge(words, pair["name"], r, params)
    parts = [(e >> (24 * i)) & 0xFFFFFF for i in range(3)]
    s = (k + sum(x * ei for x, ei in zip(pair["private"], parts))) % q
    text = text_encode(s.to_bytes(18, "little") + e.to_bytes(9, "little"), params["alphabet"])
    assert len(text) == 36
    name = (name_override if name_override is not None else pair["name"])
    name = (bytes(name) + b"\0" * 22)[:22]
    block = MARKER + name + text.encode() + END_MARK
    assert len(block) == BLOCK
    return block


def sign(content, pairs, params=None, deterministic=False):
    """Content followed by one block per key pair (in the given order)."""
    return bytes(content) + b"".join(
        signature_block(content, pr, params, deterministic=deterministic) for pr in pairs)


def verify_block(content, block, public, params=None):
    """Python-side check of one block against a binary public key."""
    params = params or default_params()
    p = params["p"]
    raw = text_decode(block[26:62].decode("latin-1"), params["alphabet"])
    s = int.from_bytes(raw[:18], "little")
    e = int.from_bytes(raw[18:27], "little")
    n = struct.unpack_from("<h", public, 10)[0]
    name = public[12:12 + n]
    rinv = pow(1 << R_BITS, -1, p)
    acc = pow(params["g"], s, p)
    for i in range(3):
        off = 12 + n + 64 * i
        y = int.from_bytes(public[off:off + 64], "little") * rinv % p
        acc = acc * pow(y, (e >> (24 * i)) & 0xFFFFFF, p) % p
    return challenge(content_words(content), name, acc, params) == e
