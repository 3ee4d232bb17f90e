"""Writes the key files of the updater program's tests with the qivgen
generator. Key pairs are made afresh at every build; nothing private is kept.

    python3 make_fixtures.py OUTDIR

OUTDIR/trusted.key   a signature 5 public key in its text form ("0001...")
                     followed by a line end, as an administrator stores it
OUTDIR/signed.bin    content signed with that key
OUTDIR/first.keys    ZERN first-level keys: a registry of one key of type
                     0x7FFFFC, binary
"""
import os
import sys

from qivgen import sign5, zern

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


key = sign5.make_key_pair(b"Updater program test key")
write("trusted.key", sign5.key_text(key["public"]).encode() + b"\n")
write("signed.bin", sign5.sign(b"Anti-virus base of the updater program's tests.\n" * 20, [key]))
first = zern.key_pair()
write("first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)]))
