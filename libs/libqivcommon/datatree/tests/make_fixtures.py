#!/usr/bin/env python3
"""Builds the fixtures of the data-tree and signature tests with qivgen.

    PYTHONPATH=tools/qivgen python3 make_fixtures.py OUTDIR

OUTDIR/trees.txt lists one case per line: "<kind> <file> <expected dump>",
kind being "stream" (a bare 0xADAD stream), "file" (a container file for the
direct loader) or "chain" (a layered stream read through the stage chain;
<file>.payload then holds the bytes the chain must deliver).
OUTDIR/sign.txt lists "<file> <key,key,...> <all-keys 0/1> <expected code>".
"""
import os
import random
import struct
import sys

from qivgen import container, datatree as dt, lz, sign5
from qivgen.datatree import Array, Node, make_id

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
rng = random.Random(1204)


def write(name, data):
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(data)
    return name


def every_type_tree():
    """A tree with every value type as own values, properties and arrays."""
    root = Node(make_id(5, 1), 0xDEADBEEF)
    props = []
    n = 1
    scalars = {2: 0xAB, 3: 0xBEEF, 4: 0x1234, 5: 0x89ABCDEF, 6: 7, 7: 2, 8: 0xFFFF,
               9: 42, 10: 1, 11: 0x0123456789ABCDEF, 12: 1 << 63, 13: bytes(range(16)),
               14: 0xFFFFFFFF, 15: 0, 16: 0xFEDCBA9876543210, 17: 5}
    for t, v in scalars.items():
        props.append((make_id(t, n), v))
        n += 1
    props.append((make_id(1, n), None)); n += 1
    props.append((make_id(40, n), "hello, tree")); n += 1
    props.append((make_id(40, n), "")); n += 1
    props.append((make_id(40, n), None)); n += 1
    props.append((make_id(41, n), "wide \u00e9\u4e2d")); n += 1
    props.append((make_id(41, n), None)); n += 1
    props.append((make_id(42, n), bytes(rng.randrange(256) for _ in range(300)))); n += 1
    props.append((make_id(42, n), b"")); n += 1
    arrays = {2: [1, 2, 255], 3: [0, 65535], 5: [1, 2, 3, 0xFFFFFFFF], 10: [1, 0, 1, 1, 0, 0, 0, 1, 1],
              11: [1, 1 << 40], 13: [bytes(16), bytes(range(16, 32))],
              40: ["a", "", "third string"], 41: ["x", "wide two"],
              42: [b"\x00\x01", bytes(500), b"z"]}
    for t, items in arrays.items():
        props.append((make_id(t, n, array=True), Array(items, delta=3)))
        n += 1
    props.append((make_id(5, n, array=True), Array([], delta=9))); n += 1
    root.props = props
    return root


def nested_tree():
    root = Node(make_id(7, 1), 1)
    a = root.add(Node(make_id(1, 2)))
    b = root.add(Node(make_id(40, 3), "second child", props=[(make_id(3, 9), 99)]))
    root.add(Node(make_id(5, 4, array=True), [10, 20, 30]))
    deep = a
    for i in range(30):
        deep = deep.add(Node(make_id(5, 100 + i), i, props=[(make_id(40, 1), "level %d" % i)]))
    for i in range(40):
        b.add(Node(make_id(3, 200 + i), i * 3))
    return root


def big_binary_tree():
    blob = bytes(rng.randrange(256) for _ in range(40000))
    text = (b"repetitive text for the packer " * 2000)[:60000]
    root = Node(make_id(1, 1), None, props=[(make_id(42, 1), blob[:65535]),
                                             (make_id(42, 2), text),
                                             (make_id(42, 3, array=True), [blob[:30000], text[:20000]])])
    for i in range(50):
        root.add(Node(make_id(42, 10 + i), bytes([i]) * (i * 97)))
    return root


trees = {"every": every_type_tree(), "nested": nested_tree(), "big": big_binary_tree()}
lines = []
for name, tree in trees.items():
    expect = write(name + ".expect", dt.dump(tree).encode())
    for interval in (0, 1024, 37):
        f = write("%s_n%d.stream" % (name, interval), dt.write_stream(tree, interval))
        lines.append("stream %s %s" % (f, expect))
    stream = dt.write_stream(tree, 1024)
    f = write(name + ".vrsw", container.container_file(stream, b"plain container"))
    lines.append("file %s %s" % (f, expect))
    for stages in ([], ["crc"], ["pack"], ["scramble"], ["crc", "pack"],
                   ["crc", "scramble", "pack"], ["scramble", "crc"], ["pack", "pack"]):
        tag = "-".join(stages) or "raw"
        f = write("%s_%s.chain" % (name, tag), container.wrap(stream, stages, block_size=1000))
        write(f + ".payload", stream)
        lines.append("chain %s %s" % (f, expect))
with open(os.path.join(OUT, "trees.txt"), "w") as fh:
    fh.write("\n".join(lines) + "\n")

# Streams around the final check word (interval 64): records that end exactly
# on a check word, and 5 bytes after one.
for label, blen in (("exact", 39), ("plus5", 44)):
    t = Node(make_id(1, 1), None, props=[(make_id(42, 1), bytes(range(blen)))])
    write("check_%s.stream" % label, dt.write_stream(t, 64))

# A tree with a sibling list, for cutting off its closing 0xFF.
write("siblings.stream", dt.write_stream(nested_tree(), 0))

# The packer example: literals A and B, then a match of 4 at distance 2.
w = lz._Writer()
for c in container.stage_header(container.RAW):
    w.literal(c)
w.literal(ord("A"))
w.literal(ord("B"))
w.short_match(4, 2)
w.marker()
w.long_match(12, 6)
w.end()
write("lz_vector.chain", container.stage_header(container.PACKER, struct.pack("<IH", 8192, 0)) + bytes(w.out))
write("lz_vector.chain.payload", b"ABABABABABABABABAB")

# CRC stage edge cases.
inner = container.stage_header(container.RAW) + b"payload bytes " * 10
crc_params = struct.pack("<IH", 64, 0)
write("crc_zero_block.chain", container.stage_header(container.CRC, crc_params)
      + container.crc_blocks(inner, 64) + b"bytes after the end block")
write("crc_zero_block.chain.payload", b"payload bytes " * 10)
write("crc_no_terminator.chain", container.stage_header(container.CRC, crc_params)
      + container.crc_blocks(inner, 64, terminate=False))
write("crc_no_terminator.chain.payload", b"payload bytes " * 10)
write("crc_too_long.chain", container.stage_header(container.CRC, crc_params)
      + container.crc_blocks(inner, 64, chunks=[65]))
bad = bytearray(container.stage_header(container.CRC, crc_params) + container.crc_blocks(inner, 64))
bad[8 + 6 + 20] ^= 1
write("crc_mismatch.chain", bytes(bad))
write("scrambled.bin", container.scramble(bytes(range(256)) * 3 + b"odd"))

# ---- signature 5 ----------------------------------------------------------------------

A = sign5.make_key_pair(b"Test key Alpha for qiv tests")
B = sign5.make_key_pair(b"Test key Bravo for qiv tests")
C = sign5.make_key_pair(b"Test key Charlie for qiv")
A2 = sign5.make_key_pair(b"Test key Alpha for qiv tests")  # same name, other numbers
for key_name, pair in (("a", A), ("b", B), ("c", C), ("a2", A2)):
    write(key_name + ".key", pair["public"])
    write(key_name + ".txt", sign5.key_text(pair["public"]).encode() + b"\0")
    write(key_name + "_0002.txt", sign5.key_text(pair["public"], "0002").encode() + b"\0")
    sign5.save_key_pair(pair, os.path.join(OUT, key_name + ".json"))

content = b"Some content of a base file.\r\n; with a marker-like line\r\n" + bytes(range(256)) * 4
cases = []


def case(name, data, keys, all_keys, expected):
    write(name, data)
    cases.append("%s %s %d %d" % (name, keys, all_keys, expected))


one = sign5.sign(content, [A])
case("one.sig", one, "a", 0, 0)
cases.append("one.sig a_txt 0 0")
cases.append("one.sig a_0002 0 0")
cases.append("one.sig b 0 -1014")
cases.append("one.sig a,b 0 0")
cases.append("one.sig b,a 0 0")
cases.append("one.sig a,b 1 -1014")
two = sign5.sign(content, [A, B])
case("two.sig", two, "a", 0, 0)
cases.append("two.sig b 0 0")
cases.append("two.sig a,b 1 0")
cases.append("two.sig b,a 1 0")
cases.append("two.sig a,c 1 -1014")
cases.append("two.sig c 0 -1014")
bad_b = bytearray(two)
bad_b[-20] = ord(sign5.default_params()["alphabet"][(sign5.default_params()["alphabet"].index(chr(bad_b[-20])) + 1) % 64])
case("two_bad_b.sig", bytes(bad_b), "b", 0, -1001)
cases.append("two_bad_b.sig a,b 0 0")
cases.append("two_bad_b.sig b,a 0 0")
cases.append("two_bad_b.sig a,b 1 -1001")
cases.append("two_bad_b.sig b,c 0 -1001")
case("extra_byte.sig", one + b"x", "a", 0, -1014)
case("extra_cr.sig", one + b"\r", "a", 0, -1014)
case("adac.sig", one[:-1] + b"\xac", "a", 0, -1014)
case("same_name.sig", content + sign5.signature_block(content, A2) + sign5.signature_block(content, A),
     "a", 0, -1001)
cases.append("same_name.sig a2 0 0")
case("unsigned.sig", content, "a", 0, -1014)
case("empty.sig", b"", "a", 0, -1014)
c8192 = bytes(rng.randrange(256) for _ in range(8192 - 64))
case("exact8192.sig", sign5.sign(c8192, [A]), "a", 0, 0)
c_split = bytes(rng.randrange(256) for _ in range(8192 - 30))
case("split.sig", sign5.sign(c_split, [A, B]), "b", 0, 0)
fake = b"\r\n; " + b"x" * 58 + b"\xad\xad"
# A block-shaped run that reaches the end is all signature region...
case("fake_block.sig", content + fake + sign5.signature_block(content, A), "a", 0, 0)
# ...while one followed by content is content.
inside = content + fake + b"more content"
case("fake_inside.sig", inside + sign5.signature_block(inside, A), "a", 0, 0)
case("only_block.sig", sign5.signature_block(b"", A), "a", 0, 0)
long_content = bytes(rng.randrange(256) for _ in range(300000))
case("long.sig", sign5.sign(long_content, [B]), "b", 0, 0)
write("long.content", long_content)
with open(os.path.join(OUT, "sign.txt"), "w") as fh:
    fh.write("\n".join(cases) + "\n")
write("small.content", content)
