"""Writes the fixtures of the update file format tests with qivgen's writers:
VRZ and SQZE files (sound and damaged), AVC bases, difference files and the
files they apply to. NAME.expected holds what a reader must give for NAME.
With --seeds, it also writes the seeds of the format fuzzers into
SEEDS/<target>/ (a difference seed is the old file's length as 4 bytes
little-endian, the old file and the difference).
Usage: make_format_fixtures.py OUTDIR [--seeds SEEDS]"""
import os
import random
import struct
import sys

from qivgen import updformats as u

rng = random.Random(5353)
OUT = sys.argv[1]
SEEDS = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--seeds" else None
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes(data))


def text(n):
    words = b"update base record signature packed index source file the of and".split()
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])


# --- VRZ ---------------------------------------------------------------------
plain = text(60000) + rng.randbytes(3000)
payload = u.lzma_raw(plain)
write("vrz_ok.vrz", u.vrz(plain))
write("vrz_ok.expected", plain)
write("vrz_header32.vrz", u.vrz(plain, header_size=32))
write("vrz_19.vrz", u.vrz(plain)[:19])
write("vrz_magic.vrz", b"VRZX" + u.vrz(plain)[4:20])
write("vrz_psize80.vrz", u.vrz(plain, packed_size=0x80000000))
write("vrz_dsize_zero.vrz", u.vrz(plain, unpacked_size=0))
write("vrz_dsize_4g.vrz", u.vrz(plain, unpacked_size=0xFFFFFFF0))
write("vrz_dsize_bound.vrz", u.vrz(plain, unpacked_size=(512 << 20) + 1))
write("vrz_psize_past.vrz", u.vrz(plain, packed_size=len(payload) + 1))
# Packed size plus header size wraps in 32 bits.
write("vrz_psize_wrap.vrz", u.vrz(plain, packed_size=0x7FFFFFFF, header_size=255))
write("vrz_stdcrc.vrz", u.vrz(plain, crc=u.standard_crc(payload)))
# The payload ends (end marker) 500 bytes before the unpacked size.
write("vrz_short.vrz", u.vrz(plain, payload=u.lzma_raw(plain[:-500])))
write("vrz_short.expected", plain[:-500] + bytes(500))
write("vrz_garbage.vrz", u.vrz(plain, payload=rng.randbytes(400)))
write("vrz_empty.vrz", b"")

# --- SQZE --------------------------------------------------------------------
body = text(30000) + bytes(4000) + rng.randbytes(2000)
rest = b"squeezed header rest"
sq = u.sqze(body, rest=rest)
write("sqz_ok.sqze", sq)
write("sqz_ok.expected", u.sqzu(sq, body))
write("sqz_23.sqze", sq[:23])
write("sqz_v2.sqze", u.sqze(body, rest=rest, version=2))
write("sqz_magic.sqze", u.sqze(body, magic=b"SQZX"))
# Half the stream, with the CRC of that half.
stream = u.lz.pack_exact(body)
write("sqz_damaged.sqze", u.sqze(body, rest=rest, stream=stream[:len(stream) // 2]))
write("sqz_crc.sqze", u.sqze(body, crc=0x12345678))
write("sqz_h20.sqze", u.sqze(body, header_size=20))
write("sqz_wrap.sqze", u.sqze(body, header_size=0xFFFFFF00, packed_size=0x200))
write("sqz_u4g.sqze", u.sqze(body, unpacked_size=0xFFFFFFF0))
write("sqz_ubound.sqze", u.sqze(body, unpacked_size=(512 << 20) + 1))

# --- AVC bases ---------------------------------------------------------------
blocks = [
    u.record_block(4, [10, 15, 15]),
    u.Block(b"".join(b"Trojan.Name.%d\0" % i for i in range(300)), type=0x100),
    u.Block(offset=0x1234, spare=b"\x01\x02"),
    u.record_block(2, [rng.randrange(1 << 32) for _ in range(40)], seed=2),
    u.Block(rng.randbytes(5000) + bytes(3000), type=2, kind=9),
    u.record_block(7, [7, 7, 9, 1]),
]
write("avc_packed.avc", u.avc(blocks))
write("avc_packed.expected", u.avc(blocks, packed=False))
write("avc_packed.prepared", u.avc_prepared(blocks))
write("avc_plain.avc", u.avc(blocks, packed=False))
write("avc_short.avc", u.avc(blocks, short=True))
write("avc_short.expected", u.avc(blocks, packed=False, text2=b"Velmor base text one"))
mixed = [u.record_block(4, [1, 2, 3]), u.record_block(3, [5, 6], packed=False)]
write("avc_mixed.avc", u.avc(mixed))
write("avc_mixed.expected", u.avc(mixed, packed=False))
norec = [u.Block(b"x" * 100, type=0, kind=4, count=0), u.Block(b"names\0", type=0x100)]
write("avc_norecords.avc", u.avc(norec, packed=False))
write("avc_noblocks.avc", u.avc([], packed=False))


def patched(base, at, fmt, *values):
    out = bytearray(base)
    struct.pack_into(fmt, out, at, *values)
    return bytes(out)


packed = u.avc(blocks)
d0 = 198  # first block header
write("avc_197.avc", packed[:197])
write("avc_nomagic.avc", patched(packed, 128, "<4s", b"TZ.9"))
write("avc_table_wrap.avc", patched(packed, 144, "<I", 0xFFFFFFF0))
write("avc_blocks_4g.avc", patched(packed, 148, "<I", 0xFFFFFFFF))
write("avc_data_wrap.avc", patched(packed, d0 + 4, "<I", 0xFFFFFF00))
write("avc_stored_4g.avc", patched(packed, d0 + 8, "<I", 0xFFFFFFF0))
write("avc_unpacked_4g.avc", patched(packed, d0 + 12, "<I", 0xFFFFFFF0))
write("avc_unpacked_more.avc", patched(packed, d0 + 12, "<I", 3 * 34 + 1))
write("avc_empty_check.avc", patched(packed, d0 + 12, "<I", 0))
write("avc_blocksum.avc", patched(packed, d0 + 24, "<I", 0x55))
plainbase = u.avc(blocks, packed=False)
# 126322568 records of 34 bytes wrap to 16 bytes in 32 bits.
write("avc_records_wrap.avc", patched(plainbase, d0 + 20, "<I", 126322568))
write("avc_records_past.avc", patched(plainbase, d0 + 20, "<I", 4000))
write("avc_unequal.avc", patched(plainbase, d0 + 12, "<I", 3 * 34 - 1))

# --- differences -------------------------------------------------------------
# A plain file, versions 1 and 2.
p1 = text(20000) + rng.randbytes(1000)
p2 = p1[:5000] + b"inserted text " * 20 + p1[6000:18000] + rng.randbytes(700) + p1[18000:]
write("plain_v1", p1)
write("plain_v2", p2)
write("plain_v1_v2.diff", u.file_diff(p1, p2))
write("plain_v1_v2_lzma.diff", u.file_diff(p1, p2, flags=u.LZMA_TABLE))

# An SQZE file, versions 1 and 2.
s1body = body
s2body = body[:12000] + text(3000) + body[14000:]
s1 = u.sqze(s1body, rest=rest)
s2 = u.sqze(s2body, rest=b"squeezed header REST")
write("sqz_v1", s1)
write("sqz_v2", s2)
write("sqz_v1_v2.diff", u.file_diff(u.sqzu(s1, s1body), u.sqzu(s2, s2body)))
# Re-packing gives another size than the header says.
bad = bytearray(u.sqzu(s2, s2body))
struct.pack_into("<I", bad, 16, struct.unpack_from("<I", bad, 16)[0] + 1)
write("sqz_v1_repack.diff", u.file_diff(u.sqzu(s1, s1body), bytes(bad)))
# The header's CRC is not that of the re-packed stream.
bad = bytearray(u.sqzu(s2, s2body))
struct.pack_into("<I", bad, 20, 0x0BADC0DE)
write("sqz_v1_crc.diff", u.file_diff(u.sqzu(s1, s1body), bytes(bad)))
# Packing a result that is no AVC base.
write("plain_pack.diff", u.file_diff(p1, p2, flags=u.PACK_AVC))

# An AVC base, versions 1 and 2, each with a 64-byte trailer.
blocks2 = list(blocks)
blocks2[0] = u.record_block(4, [10, 15, 15, 16, 40])
blocks2[3] = u.record_block(2, [rng.randrange(1 << 32) for _ in range(41)], seed=2)
blocks2[1] = u.Block(blocks[1].data.replace(b"Name.12", b"Other12"), type=0x100)
t1, t2 = rng.randbytes(64), rng.randbytes(64)
a1 = u.avc(blocks) + t1
a2 = u.avc(blocks2) + t2
write("avc_v1", a1)
write("avc_v2", a2)
flags = u.PACK_AVC | u.RESTORE_AVC | u.LZMA_TABLE | u.TRAILER
write("avc_v1_v2.diff",
      u.file_diff(u.avc_prepared(blocks), u.avc_prepared(blocks2), flags=flags, trailer=t2))

# A bundle for three old versions of the plain file.
olds = [p1, p1[:3000] + p1[3500:], text(15000)]
for k, o in enumerate(olds):
    write("bundle_old%d" % k, o)
write("bundle3.bdif", u.bdif([u.file_diff(o, p2) for o in olds]))
# Index 0 does not match p1, indexes 1 and 2 do with different results.
other = p2[:100] + b"the second result" + p2[100:]
write("bundle_two.bdif", u.bdif([u.file_diff(olds[2], p2), u.file_diff(p1, p2),
                                 u.file_diff(p1, other)]))
small_old = b"tiny old file"
d100 = u.file_diff(small_old, b"tiny new file")
d200 = u.file_diff(small_old, b"tiny newer file")
write("bundle_100_200.bdif", u.bdif([d100, d200], sizes=[100, 200]))
write("bundle_empty.bdif", u.bdif([], pad=40))
write("bundle_v2.bdif", u.bdif([d100], version=2))
write("bundle_wrap.bdif", u.bdif([d100, d200], sizes=[0xFFFFFF00, 0x200], fill=False))
write("bundle_past.bdif", u.bdif([d100.ljust(100, b"\0"), d200.ljust(200, b"\0")],
                                 sizes=[100, 300], fill=False))
write("bundle_noend.bdif", u.bdif([d100], loaded=20))
write("bundle_crc.bdif", u.bdif([d100], crc=1))
write("small_old", small_old)

# Header-only DIFF of 48 bytes (an empty table).
write("diff48.diff", u.diff(small_old, b"", b"", size=48))

# A seek before the start of the old file: the second add reads old
# positions -2 .. 5.
old8 = b"ABCDEFGH"
new16 = b"abcd" + b"\x05\x06IJKLMN"
seek_triples = [(4, 0, (-6) & 0xFFFFFFFF), (8, 0, 0)]
write("seek_old", old8)
write("seek.diff", u.file_diff(old8, new16, triples=seek_triples))
write("seek.expected", new16)

# Hostile headers of differences.
tab = u.table(p1, p2)
write("diff_version3.diff", u.diff(p1, p2, tab, version=3))
write("diff_crc.diff", u.diff(p1, p2, tab, crc=7))
write("diff_size_past.diff", u.diff(p1, p2, tab, size=0xFFFFFFF0))
write("diff_size_below.diff", u.diff(p1, p2, tab, size=20))
write("diff_table_4g.diff", u.diff(p1, p2, tab, table_size=0xFFFFFFFF))
write("diff_lzma_4g.diff", u.diff(p1, p2, tab, flags=u.LZMA_TABLE, table_size=0xFFFFFFF0))
write("diff_lzma_bound.diff",
      u.diff(p1, p2, tab, flags=u.LZMA_TABLE, table_size=(512 << 20) + 1))
write("diff_table_crc.diff", u.diff(p1, p2, tab, table_crc=9))
write("diff_trailer_short.diff", u.diff(p1, p2, b"\0" * 10, flags=u.TRAILER, size=60))
write("diff_newsize_4g.diff", u.diff(p1, p2, u.table(p1, p2, size=0xFFFFFFF0)))
write("diff_newsize_other.diff", u.diff(p1, p2, u.table(p1, p2, size=len(p2) + 1)))
blocksum = bytearray(tab)
struct.pack_into(">I", blocksum, 0, 0xFFFFFFF0)  # C + Dl + E wraps in 32 bits
write("diff_blocks_wrap.diff", u.diff(p1, p2, bytes(blocksum)))
write("diff_fingerprint.diff", u.diff(p1, p2, tab, new_fingerprint=b"\0" * 8))

# Names of difference files: contents and their expected extensions.
with open(os.path.join(OUT, "extensions.txt"), "w") as f:
    for k in range(12):
        content = rng.randbytes(k * 7)
        write("ext_%d" % k, content)
        f.write("ext_%d %s\n" % (k, u.difference_extension(content)))


# --- fuzzer seeds ------------------------------------------------------------
DIFFERENCE_PAIRS = [("plain_v1", "plain_v1_v2_lzma.diff"), ("sqz_v1", "sqz_v1_v2.diff"),
                    ("avc_v1", "avc_v1_v2.diff"), ("seek_old", "seek.diff"),
                    ("small_old", "bundle_100_200.bdif"), ("bundle_old1", "bundle3.bdif"),
                    ("plain_v1", "diff_blocks_wrap.diff"), ("sqz_v1", "sqz_v1_repack.diff")]


def seeds(root):
    def read(name):
        with open(os.path.join(OUT, name), "rb") as f:
            return f.read()

    def put(target, name, data):
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    for name in sorted(os.listdir(OUT)):
        if name.endswith((".vrz", ".sqze")) or name in ("sqz_v1", "sqz_v2"):
            put("qiv_fuzz_vrz", name, read(name))
        elif name.startswith("avc_") and not name.endswith(".diff"):
            put("qiv_fuzz_avc", name, read(name))
    for old, difference in DIFFERENCE_PAIRS:
        o = read(old)
        put("qiv_fuzz_difference", difference, struct.pack("<I", len(o)) + o + read(difference))


if SEEDS:
    seeds(SEEDS)
