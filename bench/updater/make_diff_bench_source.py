"""Writes the sources of the difference benchmark with the qivgen generator:
COUNT bases of SIZE bytes (named in the secondary index by their MD5) in
version 1, and version 2 in which every base has a few changed regions and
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


def base(n):
    text = bytearray()
    while len(text) < size // 2:
        text += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(text[:size // 2]) + rng.randbytes(size - size // 2)


def next_version(data):
    data = bytearray(data)
    for _ in range(3):
        at = rng.randrange(0, len(data) - 2048)
        data[at:at + 2048] = rng.randbytes(2048)
    return bytes(data) + rng.randbytes(size // 128)


names = ["base%03d.avc" % i for i in range(count)]
first = {n: base(n) for n in names}
second = {n: next_version(first[n]) for n in names}
v1 = source.write_source(os.path.join(out, "v1"), 1, pairs, extra=sorted(first.items()))
v2 = source.write_source(os.path.join(out, "whole"), 2, pairs, extra=sorted(second.items()))
shutil.copytree(os.path.join(out, "whole"), os.path.join(out, "diff"))
more = {}
for path in diffsource.INDEXES:
    more[path + ".dif"] = indexdiff.successive_set([v1[path], v2[path]])
for name in names:
    path = "bases/" + name
    more[diffsource.difference_path(path, v1[path])] = updformats.file_diff(v1[path], v2[path],
                                                                       flags=updformats.LZMA_TABLE)
diffsource.write_files(os.path.join(out, "diff"), more)
