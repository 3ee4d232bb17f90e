"""Writes the policy benchmark's signature 6 material with the qivgen generator.

    python3 make_policy_fixtures.py OUTDIR

OUTDIR/content.bin  64 KiB of pseudo-random bytes, the content of every file
OUTDIR/first.keys, base.reg, second.reg  the key chain
OUTDIR/typed.reg    registry of type 0x10 listing the hash of content.bin under
                    each of the names file0000.bin .. file0999.bin
"""
import os
import random
import sys

from qivgen import gost, zern

OUT = sys.argv[1]
FILES = 1000
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


rng = random.Random(48)
content = bytes(rng.getrandbits(8) for _ in range(64 * 1024))
first, second, obj = zern.key_pair(), zern.key_pair(), zern.key_pair()
write("content.bin", content)
write("first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)]))
write("base.reg", zern.registry(zern.BASE, keys=[zern.key_entry(1, second["public"], zern.SECOND)],
                                signer=first))
write("second.reg", zern.registry(zern.SECOND, keys=[zern.key_entry(7, obj["public"], 0x10)],
                                  signer=second))
start = gost.hash(content)
hashes = [gost.hash(zern.name_property("file%04d.bin" % i), start=start) for i in range(FILES)]
write("typed.reg", zern.registry(0x10, hashes=hashes, signer=obj))
