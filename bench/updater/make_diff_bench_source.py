"""Writes the sources of the difference benchmark with the qivgen generator:
COUNT AVC bases of about SIZE bytes unpacked (packed blocks of records,
names and data; named in the secondary index by their MD5) in version 1, and version 2
in which every base has a few records inserted, a few changed regions and
grows a little, served twice: with whole files only, and with the ".dif"
sets of both indexes and one difference file per base beside them.

    make_diff_bench_source.py OUT KEY.json COUNT SIZE

OUT/v1/      version 1 (the product is installed from it)
OUT/whole/   version 2, whole files only
OUT/diff/    version 2 with index sets and difference files
"""
import os
import random
import shutil
import sys

from qivgen import diffsource, indexdiff, sign5, source, updformats

out, key, count, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pair = sign5.load_key_pair(key)
pairs = [pair]
rng = random.Random(5405)
words = b"record signature virus trojan worm packed entry offset block table name".split()


def records(n):
    """Record fields of a base: rising numbers, as a base's records hold."""
    value, out = rng.randrange(1 << 20), []
    for _ in range(n):
        value = (value + rng.randrange(1, 5000)) & 0xFFFFFFFF
        out.append(value)
    return out


def text(n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])


def blocks_of(fields, names_text, data):
    return [updformats.record_block(2, fields),
            updformats.Block(names_text, type=0x100),
            updformats.Block(data, type=2, kind=9)]


def base():
    """The blocks of an AVC base of about SIZE bytes unpacked: records (a
    quarter), names (a quarter) and data."""
    fields = records(size // 4 // 25)
    return fields, text(size // 4), text(size - 2 * (size // 4))


def next_version(fields, names_text, data):
    """A few records inserted and changed, names and data changed in a few
    places, some data appended."""
    fields = list(fields)
    for _ in range(20):
        at = rng.randrange(1, len(fields))
        fields.insert(at, (fields[at - 1] + 1) & 0xFFFFFFFF)
    names_text = bytearray(names_text)
    data = bytearray(data)
    for _ in range(3):
        at = rng.randrange(0, len(data) - 2048)
        data[at:at + 2048] = text(2048)
        at = rng.randrange(0, len(names_text) - 64)
        names_text[at:at + 64] = text(64)
    return fields, bytes(names_text), bytes(data) + text(size // 128)


names = ["base%03d.avc" % i for i in range(count)]
first, second, prepared = {}, {}, {}
for n in names:
    parts = base()
    later = next_version(*parts)
    first[n] = updformats.avc(blocks_of(*parts))
    second[n] = updformats.avc(blocks_of(*later))
    prepared[n] = (updformats.avc_prepared(blocks_of(*parts)),
                   updformats.avc_prepared(blocks_of(*later)))
v1 = source.write_source(os.path.join(out, "v1"), 1, pairs, extra=sorted(first.items()))
v2 = source.write_source(os.path.join(out, "whole"), 2, pairs, extra=sorted(second.items()))
shutil.copytree(os.path.join(out, "whole"), os.path.join(out, "diff"))
more = {}
for path in diffsource.INDEXES:
    more[path + ".dif"] = indexdiff.successive_set([v1[path], v2[path]])
for name in names:
    path = "bases/" + name
    # The difference runs between the prepared forms (blocks unpacked,
    # records delta-coded); its result is restored and packed again.
    more[diffsource.difference_path(path, v1[path])] = updformats.file_diff(
        *prepared[name],
        flags=updformats.PACK_AVC | updformats.RESTORE_AVC | updformats.LZMA_TABLE)
diffsource.write_files(os.path.join(out, "diff"), more)
