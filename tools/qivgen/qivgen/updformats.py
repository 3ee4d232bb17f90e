"""Writers of the updater's file formats, for the tests: VRZ files (raw LZMA
behind a 20-byte header), SQZE files (an LZ stream behind a 24-byte or
longer header) and their SQZU form, AVC bases ("TZ.8"; blocks packed with
the updater's LZ packer and scrambled, record blocks, the short form), the
delta coding of their record fields, difference tables of add, copy and seek
triples, and DIFF and BDIF files.

Written from the format descriptions, not from the updater's code. Every
writer takes its fields as arguments so that tests can write damaged files.
"""
import hashlib
import lzma
import struct
import zlib

from . import lz
from .bases import calc_sum, scramble
from .crc import crc_register

# --- checksums ---------------------------------------------------------------


def raw_crc(data):
    """CRC-32 register from 0, not complemented (the VRZ convention)."""
    return crc_register(data, 0)


def standard_crc(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def fingerprint(data):
    """The MD5 of `data` folded to 8 bytes."""
    d = hashlib.md5(bytes(data)).digest()
    return bytes(d[i] ^ d[i + 8] for i in range(8))


NAME_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def difference_extension(content):
    """The three characters naming the difference file of `content`: the
    first 18 bits of its MD5, low bit first, 6 at a time, letters lowered."""
    d = hashlib.md5(bytes(content)).digest()
    bits = d[0] | (d[1] << 8) | (d[2] << 16)
    return "".join(NAME_ALPHABET[(bits >> (6 * i)) & 63] for i in range(3)).lower()


# --- VRZ ---------------------------------------------------------------------


def lzma_raw(data):
    """Raw LZMA1 (lc 3, lp 0, pb 2; Python's encoder ends with a marker)."""
    filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2,
                "dict_size": max(1 << 16, len(data))}]
    return lzma.compress(bytes(data), format=lzma.FORMAT_RAW, filters=filters)


def vrz(data, payload=None, magic=b"VRZF", unpacked_size=None, packed_size=None, crc=None,
        header_size=20):
    """A VRZ file of `data`; any field may be given to damage it."""
    payload = lzma_raw(data) if payload is None else bytes(payload)
    head = magic + struct.pack(
        "<IIIB", len(data) if unpacked_size is None else unpacked_size,
        len(payload) if packed_size is None else packed_size,
        raw_crc(payload) if crc is None else crc, header_size)
    head += b"\0" * (header_size - len(head))
    return head + payload


# --- SQZE --------------------------------------------------------------------


def sqze(data, rest=b"", stream=None, version=1, header_size=None, unpacked_size=None,
         packed_size=None, crc=None, magic=b"SQZE"):
    """An SQZE file of `data` whose header ends with `rest`."""
    stream = lz.pack_exact(data) if stream is None else bytes(stream)
    h = 24 + len(rest) if header_size is None else header_size
    head = magic + struct.pack(
        "<IIIII", version, h, len(data) if unpacked_size is None else unpacked_size,
        len(stream) if packed_size is None else packed_size,
        standard_crc(stream) if crc is None else crc)
    return head + bytes(rest) + stream


def sqzu(sqze_bytes, data):
    """The unsqueezed form of an SQZE file of `data`."""
    h = struct.unpack_from("<I", sqze_bytes, 8)[0]
    return b"SQZU" + bytes(sqze_bytes[4:h]) + bytes(data)


# --- AVC bases ---------------------------------------------------------------

AVC_MAGIC = b"TZ.8"
AVC_HEADER = 198
AVC_BLOCK = 36
# kind: (record size, offset of the delta-coded field)
RECORD_KINDS = {2: (25, 13), 3: (34, 18), 4: (34, 19), 5: (23, 19), 6: (23, 19), 7: (23, 19)}


def records(kind, fields, seed=1):
    """Record bytes of `kind` whose coded fields hold `fields` (other bytes
    vary with the seed)."""
    size, at = RECORD_KINDS[kind]
    out = bytearray()
    for n, v in enumerate(fields):
        rec = bytearray(((seed * 131 + n * 17 + i * 7) & 0xFF) for i in range(size))
        struct.pack_into("<I", rec, at, v & 0xFFFFFFFF)
        out += rec
    return bytes(out)


class Block:
    """One block of a base: `data` (the plain bytes), its type, record kind
    and count, whether it is stored packed, the not-interpreted bytes of its
    header, and for an empty block (no data) its data offset."""

    def __init__(self, data=b"", type=0, kind=0, count=0, packed=True, spare=b"\x5a\xa5",
                 tail=b"ABCDEFGH", offset=0):
        self.data = bytes(data)
        self.type, self.kind, self.count = type, kind, count
        self.packed, self.spare, self.tail, self.offset = packed, spare, tail, offset


def record_block(kind, fields, packed=True, seed=1):
    return Block(records(kind, fields, seed), type=0, kind=kind, count=len(fields),
                 packed=packed)


def avc(blocks, text1=b"Velmor base text one", text2=b"Velmor base text two", short=False,
        packed=None, middle=b"\x11" * 8, rest=None, file_size=None):
    """An AVC base. `packed` None stores each block as its own flag says;
    True or False overrides every block. The file size field is the length,
    plus 64 when any block is stored packed, unless given. The short form
    has one text area (text1) and the magic at 64."""
    stored = []
    for b in blocks:
        p = b.packed if packed is None else packed
        if not b.data:
            stored.append((b, p, b""))
        elif p:
            stored.append((b, p, scramble(lz.pack_exact(b.data))))
        else:
            stored.append((b, p, b.data))
    head_size = AVC_HEADER - 64 if short else AVC_HEADER
    table = head_size
    at = table + AVC_BLOCK * len(blocks)
    descriptors = bytearray()
    body = bytearray()
    for b, p, s in stored:
        offset = at + len(body) if b.data else b.offset
        descriptors += struct.pack("<HHIIIH", b.type, b.kind, offset, len(s), len(b.data),
                                   1 if p and b.data else 0)
        descriptors += b.spare + struct.pack("<II", b.count, calc_sum(s)) + b.tail
        body += s
    total = head_size + len(descriptors) + len(body)
    if file_size is None:
        file_size = total + (64 if any(p and b.data for b, p, _ in stored) else 0)
    rest = bytes(range(38)) if rest is None else rest
    fields = AVC_MAGIC + middle + struct.pack("<III", file_size, table, len(blocks)) + rest
    area = bytes(text1).ljust(64, b"\0")
    if short:
        header = bytearray(area + fields + b"\0" * 8)
        struct.pack_into("<I", header, 126, calc_sum(header[0:64]))
        struct.pack_into("<I", header, 130, calc_sum(header[64:130]))
    else:
        header = bytearray(area + bytes(text2).ljust(64, b"\0") + fields + b"\0" * 8)
        struct.pack_into("<I", header, 190, calc_sum(header[64:128]))
        struct.pack_into("<I", header, 194, calc_sum(header[128:194]))
    return bytes(header) + bytes(descriptors) + bytes(body)


def delta_code(base, restore=False):
    """The delta coding of the record fields of an unpacked base (a
    normal-form header): each coded field minus the one before it in its
    block, or (restore) the running sum back."""
    out = bytearray(base)
    table, count = struct.unpack_from("<II", out, 144)
    for k in range(count):
        d = table + AVC_BLOCK * k
        btype, kind, offset = struct.unpack_from("<HHI", out, d)
        n = struct.unpack_from("<I", out, d + 20)[0]
        if btype != 0 or kind not in RECORD_KINDS:
            continue
        size, at = RECORD_KINDS[kind]
        prev = 0
        for r in range(n):
            pos = offset + r * size + at
            v = struct.unpack_from("<I", out, pos)[0]
            new = (v + prev) & 0xFFFFFFFF if restore else (v - prev) & 0xFFFFFFFF
            struct.pack_into("<I", out, pos, new)
            prev = new if restore else v
    return bytes(out)


def avc_prepared(blocks, **kw):
    """The prepared form of a base for differences: the normal-form base
    with every block stored plain, its fields delta-coded."""
    kw.pop("short", None)
    return delta_code(avc(blocks, packed=False, **kw))


# --- difference tables -------------------------------------------------------


def plan(old, new, key=12):
    """Add, copy and seek triples turning `old` into `new`: each run of new
    bytes found in old (by `key`-byte chunks, extended while equal) is an
    add of that run; the bytes between runs are copies."""
    index = {}
    for i in range(0, max(0, len(old) - key + 1)):
        index.setdefault(old[i:i + key], i)
    runs = []                     # (new start, old start, length)
    n = 0
    while n + key <= len(new):
        c = index.get(new[n:n + key])
        if c is None:
            n += 1
            continue
        length = key
        while n + length < len(new) and c + length < len(old) and \
                new[n + length] == old[c + length]:
            length += 1
        runs.append((n, c, length))
        n += length
    if not runs:
        return [(0, len(new), 0)]
    triples = []
    if runs[0][0] or runs[0][1]:
        triples.append((0, runs[0][0], runs[0][1]))
    for k, (n, c, length) in enumerate(runs):
        end = n + length
        following = runs[k + 1] if k + 1 < len(runs) else None
        copy = (following[0] if following else len(new)) - end
        seek = (following[1] - (c + length)) if following else 0
        triples.append((length, copy, seek & 0xFFFFFFFF))
    return triples


def table(old, new, triples=None, size=None):
    """The difference table of `triples` (default: `plan`) from `old` to
    `new`; the diff and extra bytes follow from the two files."""
    triples = plan(old, new) if triples is None else triples
    control, diff, extra = bytearray(), bytearray(), bytearray()
    n, o = 0, 0
    for x, y, z in triples:
        control += struct.pack(">III", x, y, z & 0xFFFFFFFF)
        for i in range(x):
            p = (o + i) & 0xFFFFFFFF
            diff.append((new[n + i] - (old[p] if p < len(old) else 0)) & 0xFF)
        n += x
        o = (o + x) & 0xFFFFFFFF
        extra += new[n:n + y]
        n += y
        o = (o + z) & 0xFFFFFFFF
    if size is None and n != len(new):
        raise ValueError("the triples cover %d of %d bytes" % (n, len(new)))
    return struct.pack(">IIII", len(control), len(new) if size is None else size, len(diff),
                       len(extra)) + bytes(control) + bytes(diff) + bytes(extra)


# --- DIFF and BDIF -----------------------------------------------------------

PACK_AVC, RESTORE_AVC, LZMA_TABLE, TRAILER = 1, 2, 4, 8


def diff(old_prepared, result, tab, flags=0, trailer=None, version=2, old_size=None,
         new_size=None, table_size=None, table_crc=None, crc=None, size=None,
         new_fingerprint=None):
    """A DIFF: `tab` turns `old_prepared` into `result` (the table's
    output, before restoring, squeezing and packing)."""
    payload = lzma_raw(tab) if flags & LZMA_TABLE else bytes(tab)
    if flags & TRAILER:
        trailer = bytes(64) if trailer is None else bytes(trailer)
        assert len(trailer) == 64
    else:
        trailer = b""
    total = 48 + len(trailer) + len(payload) if size is None else size
    body = struct.pack("<IHH", total, version, flags)
    body += fingerprint(old_prepared)
    body += fingerprint(result) if new_fingerprint is None else new_fingerprint
    body += struct.pack("<IIII", len(old_prepared) if old_size is None else old_size,
                        len(result) if new_size is None else new_size,
                        len(tab) if table_size is None else table_size,
                        standard_crc(tab) if table_crc is None else table_crc)
    body += trailer + payload
    return b"DIFF" + struct.pack("<I", standard_crc(body[:total - 8]) if crc is None else crc) \
        + body


def bdif(diffs, sizes=None, version=1, loaded=None, crc=None, pad=0, fill=True):
    """A BDIF bundle of `diffs`, each padded with zeros to its entry in
    `sizes` when given (`fill` False: the entries are written as given and
    the differences as they are)."""
    sizes = [len(d) for d in diffs] if sizes is None else sizes
    if fill:
        parts = b"".join(bytes(d).ljust(s, b"\0") for d, s in zip(diffs, sizes))
    else:
        parts = b"".join(bytes(d) for d in diffs)
    entries = b"".join(struct.pack("<I", s) for s in sizes) + b"\xff\xff\xff\xff"
    total = 16 + len(entries) + len(parts) + pad
    body = struct.pack("<HHI", version, 0, total if loaded is None else loaded) + entries + parts \
        + b"\0" * pad
    covered = (total if loaded is None else loaded) - 8
    return b"BDIF" + struct.pack("<I", standard_crc(body[:covered]) if crc is None else crc) \
        + body


def file_diff(old_prepared, new_prepared, flags=0, trailer=None, triples=None):
    """A DIFF from one prepared form to the next."""
    return diff(old_prepared, new_prepared, table(old_prepared, new_prepared, triples), flags,
                trailer)
