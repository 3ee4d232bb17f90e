#!/usr/bin/env python3
"""Writes a cache database file (saved form: header, scrambled buckets and
digest) independently of the C++ code, for the loader's tests and as seeds
of its fuzzer.

Usage: make_sfdb.py OUT_FILE PAGE_SIZE HASH_BITS COUNT
Entry i has the key words (i * 2654435761, i * 40503 << 16) mod 2^32, the
data bytes (i + j) mod 256 for j in 0..11 and the last-use day 730000 + i.
"""
import hashlib
import struct
import sys

MASK = 0xFFFFFFFF


def scramble(block, key):
    """Scrambles one block (whole words); returns (bytes, new table key)."""
    words = struct.unpack("<%dI" % (len(block) // 4), block)
    k = key
    out = []
    for w in words:
        c = w ^ k
        out.append(c)
        k = ((k + c) & MASK) ^ c
    first = words[0] if words else 0
    return struct.pack("<%dI" % len(out), *out), ((first + key) & MASK) ^ first


def main():
    out, page, bits, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    key_len, data_len = 8, 12
    entry = key_len + data_len + 8
    per_bucket = (page - 4) // entry
    buckets = 1 << bits
    mask = (MASK << (32 - bits)) & MASK if bits else 0
    area = (80 + page - 1) // page * page
    table = [[] for _ in range(buckets)]
    for i in range(count):
        w0, w1 = (i * 2654435761) & MASK, ((i * 40503) << 16) & MASK
        key = struct.pack("<II", w0, w1)
        data = bytes((i + j) & 0xFF for j in range(data_len))
        index = (w1 & mask) >> (32 - bits) if bits else 0
        table[index].append(((w1, w0), key + data + struct.pack("<I", 730000 + i)))
    for b in table:
        b.sort()
        assert len(b) <= per_bucket
    header = bytearray(80)
    struct.pack_into("<II", header, 0, 0x42444653, 0x00010000)
    struct.pack_into("<14I", header, 24, bits, mask, buckets, area, area + buckets * page, page, 4, 1,
                     key_len, data_len, entry, per_bucket, 0, 3)
    md5 = hashlib.md5(bytes(header) + bytes(area - 80))
    for b in table:
        for _, record in b:
            md5.update(record)
    digest = md5.digest()
    header[8:24] = digest
    key = struct.unpack_from("<I", digest, 0)[0]
    body = b""
    for b in table:
        block, key = scramble(struct.pack("<I", len(b)), key)
        body += block
        for _, record in b:
            block, key = scramble(record, key)
            body += block
    with open(out, "wb") as f:
        f.write(bytes(header) + body)


if __name__ == "__main__":
    main()
