#!/usr/bin/env python3
"""Writes anti-virus bases folders for the tests: set files and "WP.8" base files.

Written from the format descriptions of the bases, not from the engine's code,
so that the two cannot agree on the same mistake.

A base file is an optional text prefix, a 70-byte header at file offset 64,
128 or 144 and a table of 36-byte block descriptors. Blocks carry signature
records (type 0), code modules (type 2) or the virus names (type 0x100); a
packed block is compressed with the kernel's LZ scheme and then scrambled
(every byte XOR the low eight bits of its offset in the block). Every block
carries the CalcSum of its stored bytes.

A folder is described by a JSON document (see `build_folder`):

    {"sets": {"ovu.set": {"verdicts": "1f", "lines": ["a.avc"]}},
     "bases": {"a.avc": {"header_at": 64, "date": [2026, 12, 16, 10, 20, 30, 450],
                         "blocks": [{"type": "names", "lines": ["Alpha"], "packed": true},
                                    {"type": "records", "kind": 4,
                                     "records": [{"k": 0, "name": "Alpha"}]},
                                    {"type": "modules", "kind": 4,
                                     "modules": ["kernel_std_entry"]}]}}}

Code modules are assembled with `nasm -f win32` from tools/modules/<name>.asm.
Every base carries the standard-entry module "kernel_std_entry" (the seven
entry points for plain files) in a modules block of kind 0 after its other
blocks, unless its description says "std_entry": false.

With "sign_keys" (a list of key-pair files of qivgen.sign5) at the top of the
description, every set and base file gets a signature-5 trailer made with
those keys (a file's own "sign": false leaves it unsigned).

Helpers for descriptions: `signature_record` (a file record matching given
bytes), `signature_base` (a base with its names and file records),
`eicar_record` and `eicar_base` (the EICAR test file, "EICAR-Test-File"). In
JSON, a record may give "signature_text" or "signature" (hex) with "at" and
"split" instead of its check fields.

Command line (tools/qivgen on PYTHONPATH):
    python3 -m qivgen.bases folder <description.json> <output folder>
    python3 -m qivgen.bases calcsum <seed> <cases>   random data and its CalcSum, "hex sum" per line
    python3 -m qivgen.bases lz <input file> <output>  compress a file (round-trip tests)
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

MAGIC = b"WP.8"
HEADER_SIZE = 70
DESCRIPTOR_SIZE = 36

BLOCK_RECORDS = 0
BLOCK_MODULES = 2
BLOCK_NAMES = 0x100

RECORD_SIZE = {0: 2, 1: 24, 2: 25, 3: 34, 4: 34, 5: 23, 6: 23, 7: 23}
NO_MODULE = 0xFFFF

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MODULE_SOURCES = os.path.join(REPO, "tools", "modules")


# --- the checksum ------------------------------------------------------------

def calc_sum(data):
    """The kernel's 32-bit checksum: 8-bit shifts for the first four bytes,
    1-bit shifts afterwards, all modulo 2**32."""
    s = 0
    for i, b in enumerate(data):
        if i < 4:
            s = (s ^ (s << 8) ^ b) & 0xFFFFFFFF
        else:
            s = (s ^ (s << 1) ^ b) & 0xFFFFFFFF
    return s


# --- the LZ scheme -----------------------------------------------------------

class _BitWriter:
    """Control words of 16 bits, taken from the low end, mixed with data
    bytes. The reader fetches the next control word as soon as it has used
    the sixteenth bit of the current one, so the writer reserves the next
    word's place at exactly that moment."""

    def __init__(self):
        self.out = bytearray()
        self._reserve()

    def _reserve(self):
        self.word_at = len(self.out)
        self.out += b"\0\0"
        self.used = 0

    def bit(self, b):
        if b:
            value = struct.unpack_from("<H", self.out, self.word_at)[0] | (1 << self.used)
            struct.pack_into("<H", self.out, self.word_at, value)
        self.used += 1
        if self.used == 16:
            self._reserve()

    def byte(self, b):
        self.out.append(b & 0xFF)


def lz_compress(data, empty_tokens=False):
    """Greedy LZ compression into the kernel's token stream.

    Tokens: bit 1 + byte: literal. Bits 0 0 b1 b2 + byte d: copy 2*b1+b2+2
    bytes from 256-d back. Bits 0 1 + lo + hi: copy from 8192 - ((hi>>3)<<8 |
    lo) back, (hi & 7) + 2 bytes, or when hi & 7 is 0 a count byte n follows:
    n = 0 ends, n = 1 is a token without output, else n + 1 bytes.
    With empty_tokens, a token without output is put after every 7th literal
    (to exercise the reader)."""
    w = _BitWriter()
    heads = {}
    i = 0
    literals = 0
    n = len(data)
    while i < n:
        best_len, best_dist = 0, 0
        if i + 2 < n:
            key = bytes(data[i:i + 3])
            for cand in reversed(heads.get(key, [])[-32:]):
                dist = i - cand
                if dist > 8192:
                    break
                length = 0
                while length < 256 and i + length < n and data[cand + length] == data[i + length]:
                    length += 1
                if length > best_len:
                    best_len, best_dist = length, dist
        # A two-byte match nearby is still worth a short token.
        if best_len < 2 and i >= 1 and i + 1 < n:
            for dist in range(1, min(i, 256) + 1):
                if data[i - dist] == data[i] and data[i - dist + 1] == data[i + 1]:
                    best_len, best_dist = 2, dist
                    break
        if best_len >= 2 and best_dist <= 256 and best_len <= 5:
            length = best_len
            w.bit(0)
            w.bit(0)
            w.bit((length - 2) >> 1)
            w.bit((length - 2) & 1)
            w.byte(256 - best_dist)
        elif best_len >= 3:
            length = best_len
            value = 8192 - best_dist
            w.bit(0)
            w.bit(1)
            w.byte(value & 0xFF)
            if length <= 9:
                w.byte(((value >> 8) << 3) | (length - 2))
            else:
                w.byte((value >> 8) << 3)
                w.byte(length - 1)
        else:
            length = 1
            w.bit(1)
            w.byte(data[i])
            literals += 1
            if empty_tokens and literals % 7 == 0:
                w.bit(0)
                w.bit(1)
                w.byte(0)
                w.byte(0)
                w.byte(1)
        for p in range(i, min(i + length, n - 2)):
            heads.setdefault(bytes(data[p:p + 3]), []).append(p)
        i += length
    w.bit(0)
    w.bit(1)
    w.byte(0)
    w.byte(0)
    w.byte(0)
    return bytes(w.out)


def scramble(data):
    return bytes(b ^ (i & 0xFF) for i, b in enumerate(data))


# --- records -----------------------------------------------------------------

# (field, offset, struct format) per record kind, as the bases define them.
_FIELDS = {
    1: [("n", 0, "B"), ("mask1", 1, "I"), ("mask2", 5, "I"), ("val", 9, "H"), ("sum", 11, "I"),
        ("module", 15, "H"), ("v1", 17, "B"), ("v2", 18, "H"), ("v3", 20, "H"), ("v4", 22, "H")],
    2: [("name", 13, "I")],
    3: [("k", 0, "B"), ("off1", 1, "H"), ("val", 3, "H"), ("sum1", 5, "I"), ("len2", 9, "B"),
        ("off2", 10, "H"), ("sum2", 12, "I"), ("module", 16, "H"), ("name", 18, "I"),
        ("cure1", 22, "B"), ("cure1_p1", 23, "H"), ("cure1_p2", 25, "H"), ("cure1_p3", 27, "B"),
        ("cure2", 28, "B"), ("cure2_p1", 29, "H"), ("cure2_p2", 31, "H"), ("cure2_p3", 33, "B")],
    4: [("k", 0, "B"), ("off1", 1, "H"), ("val", 3, "H"), ("mask", 5, "B"), ("sum1", 6, "I"),
        ("len2", 10, "B"), ("off2", 11, "H"), ("sum2", 13, "I"), ("module", 17, "H"),
        ("name", 19, "I"), ("cure", 23, "B"), ("p1", 24, "H"), ("p2", 26, "H"), ("p3", 28, "H"),
        ("p4", 30, "H"), ("p5", 32, "H")],
}
for _kind in (5, 6, 7):
    _FIELDS[_kind] = [("k", 0, "B"), ("off1", 1, "H"), ("val", 3, "H"), ("mask", 5, "B"),
                      ("sum1", 6, "I"), ("len2", 10, "B"), ("off2", 11, "H"), ("sum2", 13, "I"),
                      ("module", 17, "H"), ("name", 19, "I")]
_DEFAULTS = {"module": NO_MODULE}


EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_NAME = "EICAR-Test-File"


def signature_fields(data, at=0, split=None):
    """The check fields of a record that matches the bytes `data` placed at
    page offset `at` (0 is the header area, where the standard entry module
    puts the start of the file): the first check covers the first `split`
    bytes (the word there and their CalcSum; at least 3), the second check
    the rest. A file whose first `split` bytes agree and whose rest differs
    is a near miss: a warning when `split` is greater than 7."""
    data = bytes(data)
    if split is None:
        split = max(3, len(data) // 2)
    if not 3 <= split < len(data) or split > 255 or len(data) - split > 255:
        raise ValueError("a signature needs 3 to 255 bytes in each check")
    return {"k": split, "off1": at, "val": struct.unpack_from("<H", data)[0],
            "sum1": calc_sum(data[:split]), "len2": len(data) - split, "off2": at + split,
            "sum2": calc_sum(data[split:])}


def signature_record(data, name, at=0, split=None, mask=0xFF, module=NO_MODULE, cure=0,
                     params=(0, 0, 0, 0, 0)):
    """A file record (kind 4) as a description for a "records" block: it
    matches `data` at page offset `at` of an entry whose sub-type shares a
    bit with `mask` and reports `name` (a line of the base's names block).
    `cure` and `params` are the method and parameters of the standard cure."""
    spec = signature_fields(data, at, split)
    spec.update({"mask": mask, "module": module, "name": name, "cure": cure})
    for i, value in enumerate(params):
        spec["p%d" % (i + 1)] = value
    return spec


def signature_base(signatures, **extra):
    """A base description with a names block and one block of file records.
    `signatures` is a list of (bytes, name) or of records made by
    `signature_record`. `extra` goes into the description (date, ...)."""
    records = []
    names = []
    for item in signatures:
        record = item if isinstance(item, dict) else signature_record(item[0], item[1])
        records.append(record)
        if record["name"] not in names:
            names.append(record["name"])
    spec = {"blocks": [{"type": "names", "lines": names},
                       {"type": "records", "kind": 4, "records": records}]}
    spec.update(extra)
    return spec


def eicar_record():
    """The record of the EICAR test file: the standard 68-byte string at the
    start of a file (trailing blanks or more data after it do not matter);
    the first 32 bytes with a different rest give the warning."""
    return signature_record(EICAR, EICAR_NAME, split=32)


def eicar_base(**extra):
    """A base description holding the EICAR record (for `build_folder`)."""
    return signature_base([eicar_record()], **extra)


def build_record(kind, spec, name_offsets):
    """One record of `kind`. `spec` gives fields by name; "name" is a line of
    the base's names block (or "name_offset" a raw offset); "hex" gives the
    whole record as raw bytes. "signature" (hex) or "signature_text" fills
    the check fields from the bytes to match (see `signature_fields`, with
    "at" and "split") and the mask 0xFF; fields given as well take
    precedence."""
    if "signature" in spec or "signature_text" in spec:
        data = (bytes.fromhex(spec["signature"]) if "signature" in spec
                else spec["signature_text"].encode("latin-1"))
        merged = signature_fields(data, spec.get("at", 0), spec.get("split"))
        merged["mask"] = 0xFF  # every sub-type, unless the description says otherwise
        merged.update({key: value for key, value in spec.items()
                       if key not in ("signature", "signature_text", "at", "split")})
        spec = merged
    if "hex" in spec:
        raw = bytes.fromhex(spec["hex"])
        if len(raw) != RECORD_SIZE[kind]:
            raise ValueError("record of kind %d needs %d bytes" % (kind, RECORD_SIZE[kind]))
        return raw
    out = bytearray(RECORD_SIZE[kind])
    for field, offset, fmt in _FIELDS.get(kind, []):
        if field == "name":
            if "name_offset" in spec:
                value = spec["name_offset"]
            elif "name" in spec:
                value = name_offsets[spec["name"]]
            else:
                value = 0
        else:
            value = spec.get(field, _DEFAULTS.get(field, 0))
        struct.pack_into("<" + fmt, out, offset, value)
    return bytes(out)


# --- code modules ------------------------------------------------------------

def assemble(name, workdir):
    """Assembles tools/modules/<name>.asm into a COFF object and returns it."""
    source = os.path.join(MODULE_SOURCES, name + ".asm")
    target = os.path.join(workdir, name + ".obj")
    # Modules may %include one another from their own folder.
    subprocess.run(["nasm", "-f", "win32", "-i", MODULE_SOURCES + os.sep, "-o", target, source],
                   check=True)
    with open(target, "rb") as f:
        return f.read()


def module_entry(image, skipped=b""):
    """One entry of a modules block: u32 length of the whole entry, u32 n,
    n bytes that the kernel skips, then the COFF image."""
    return struct.pack("<II", 8 + len(skipped) + len(image), len(skipped)) + skipped + image


# --- base files --------------------------------------------------------------

def _names_block(lines):
    data = bytearray()
    offsets = {}
    for line in lines:
        offsets.setdefault(line, len(data))
        data += line.encode("latin-1") + b"\n"
    return bytes(data), offsets


def build_base(spec, workdir):
    """The bytes of one base file described by `spec` (see module doc).

    Keys: header_at (64, 128 or 144; 32 puts the magic where the kernel does
    not look), prefix (text before the header), date [year, month, day, hour,
    minute, second, milliseconds], blocks (list), corrupt_checksum (index of a
    block whose stored bytes are changed after their sum was taken),
    bad_block_count (a count written instead of the real one), trailer (bytes
    as hex appended at the end)."""
    header_at = spec.get("header_at", 64)
    blocks = list(spec.get("blocks", []))
    if spec.get("std_entry", True):
        blocks.append({"type": "modules", "kind": 0, "modules": ["kernel_std_entry"]})
    names_lines = []
    for block in blocks:
        if block["type"] == "names":
            names_lines = block["lines"]
    _, name_offsets = _names_block(names_lines)

    payloads = []  # (type, kind, count, content, block description)
    for block in blocks:
        kind = block.get("kind", 0)
        if block["type"] == "names":
            content, _ = _names_block(block["lines"])
            payloads.append((BLOCK_NAMES, kind, block.get("count", len(block["lines"])), content, block))
        elif block["type"] == "records":
            records = b"".join(build_record(kind, r, name_offsets) for r in block["records"])
            payloads.append((BLOCK_RECORDS, kind, block.get("count", len(block["records"])), records, block))
        elif block["type"] == "modules":
            entries = b"".join(module_entry(assemble(m, workdir), b"\x90" * (i % 3))
                               for i, m in enumerate(block["modules"]))
            payloads.append((BLOCK_MODULES, kind, block.get("count", len(block["modules"])), entries, block))
        elif block["type"] == "raw":
            payloads.append((block["block_type"], kind, block.get("count", 0),
                             bytes.fromhex(block.get("hex", "")), block))
        else:
            raise ValueError("unknown block type " + block["type"])

    prefix = spec.get("prefix", "QIV test base\r\n").encode("latin-1")
    if len(prefix) > header_at:
        raise ValueError("prefix longer than the header offset")
    table_at = header_at + HEADER_SIZE
    data_at = table_at + DESCRIPTOR_SIZE * len(payloads)
    out = bytearray(prefix + b"\0" * (header_at - len(prefix)))
    header = bytearray(HEADER_SIZE)
    header[0:4] = MAGIC
    struct.pack_into("<II", header, 16, table_at, spec.get("bad_block_count", len(payloads)))
    year, month, day, hour, minute, second, millis = spec.get("date", [2026, 1, 1, 0, 0, 0, 0])
    struct.pack_into("<8H", header, 40, year, month, 0, day, hour, minute, second, millis)
    out += header
    table = bytearray()
    blobs = bytearray()
    for index, (btype, kind, count, content, block) in enumerate(payloads):
        packed = block.get("packed", False)
        stored = scramble(lz_compress(content, block.get("empty_tokens", False))) if packed else content
        checksum = calc_sum(stored)
        if spec.get("corrupt_checksum") == index:
            stored = bytes([stored[0] ^ 0xFF]) + stored[1:]
        unpacked = block.get("unpacked_size", len(content))
        descriptor = bytearray(DESCRIPTOR_SIZE)
        struct.pack_into("<HHIIIHHII", descriptor, 0, btype, kind, data_at + len(blobs), len(stored),
                         unpacked, 1 if packed else 0, 0, count, checksum)
        if "offset" in block:
            struct.pack_into("<I", descriptor, 4, block["offset"])
        if "stored_size" in block:
            struct.pack_into("<I", descriptor, 8, block["stored_size"])
        table += descriptor
        blobs += stored
    out += table + blobs
    out += bytes.fromhex(spec.get("trailer", ""))
    return bytes(out)


def build_set(spec):
    """A set file: an optional "; VERDICTS=" line, then the lines as given,
    joined with the line end (default CR LF)."""
    lines = []
    if "verdicts" in spec:
        lines.append("; VERDICTS=" + spec["verdicts"])
    lines += spec.get("lines", [])
    end = spec.get("line_end", "\r\n")
    return (end.join(lines) + end).encode("latin-1")


def _signed(content, spec, pairs):
    if not pairs or not spec.get("sign", True):
        return content
    from qivgen import sign5
    return sign5.sign(content, pairs)


def build_folder(description, folder):
    os.makedirs(folder, exist_ok=True)
    pairs = []
    if description.get("sign_keys"):
        from qivgen import sign5
        pairs = [sign5.load_key_pair(path) for path in description["sign_keys"]]
    workdir = tempfile.mkdtemp(prefix="qivgen-")
    try:
        for name, spec in description.get("bases", {}).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(_signed(build_base(spec, workdir), spec, pairs))
        for name, spec in description.get("sets", {}).items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(_signed(build_set(spec), spec, pairs))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "folder":
        with open(argv[2]) as f:
            build_folder(json.load(f), argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "calcsum":
        rng = random.Random(int(argv[2]))
        for _ in range(int(argv[3])):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300)))
            print(data.hex() or "-", "%08x" % calc_sum(data))
        return 0
    if len(argv) == 4 and argv[1] == "lz":
        with open(argv[2], "rb") as f:
            data = f.read()
        with open(argv[3], "wb") as f:
            f.write(lz_compress(data))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
