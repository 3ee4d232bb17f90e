"""Writes the ZERN library's test fixtures with the qivgen generator.

    python3 make_fixtures.py OUTDIR

Key pairs are made afresh at every build; nothing private is kept.
OUTDIR/first.keys     first-level key data: a registry of one key of type
                      0x7FFFFC (the first key)
OUTDIR/base.reg       base registry (0x7FFFFC) signed by the first key; one
                      entry: the second key, type 0x7FFFFA
OUTDIR/second.reg     second-level registry signed by the second key; one
                      entry: the object key, type 0x10
OUTDIR/typed.reg      registry of type 0x10 with the additional flag,
                      listing two hashes, signed by the object key
OUTDIR/magic.reg      wrong magic; version2.reg: header version 2;
                      body.reg: a body that is no container stream
OUTDIR/object.bin     content signed by the object key with the file-name
                      property of "Daily.AVC"
OUTDIR/unnamed.bin    content signed by the object key without properties
OUTDIR/false.bin      a false marker (no "%%" 88 characters later) before
                      a good block
OUTDIR/len63.bin      a block whose decoded second byte is 63
OUTDIR/nopercent.bin  a good block whose "%%" is "%$"
OUTDIR/typedbase1.reg, typedbase2.reg  two base registries (flag clear) of
                      type 0x10 with different hashes, signed by the object key
OUTDIR/stranger.reg   a second-level registry signed by a key nobody knows
OUTDIR/values.txt     name and hex of: the object key, the hash of "abc"
                      chained with two properties, the signed part of
                      object.bin with its name property
"""
import os
import sys

from qivgen import gost, zern

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


first, second, obj = zern.key_pair(), zern.key_pair(), zern.key_pair()
TYPE = 0x10
write("first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)]))
write("base.reg", zern.registry(zern.BASE, keys=[zern.key_entry(1, second["public"], zern.SECOND)],
                                signer=first))
write("second.reg", zern.registry(zern.SECOND, keys=[zern.key_entry(7, obj["public"], TYPE)],
                                  signer=second))
content = b"Anti-virus base of the updater's tests.\n" * 50
write("typed.reg", zern.registry(TYPE, hashes=[bytes(32), gost.hash(content)], signer=obj,
                                 additional=True))
write("typedbase1.reg", zern.registry(TYPE, hashes=[gost.hash(content)], signer=obj))
write("typedbase2.reg", zern.registry(TYPE, hashes=[bytes(32)], signer=obj))
write("stranger.reg", zern.registry(zern.SECOND, keys=[zern.key_entry(7, obj["public"], TYPE)],
                                    signer=zern.key_pair()))
write("magic.reg", b"VRrh" + zern.registry(TYPE, keys=[])[4:])
write("version2.reg", zern.registry(TYPE, keys=[], version=2))
write("body.reg", zern.registry(TYPE, body=b"VRsw\x02\x00" + b"\x01" * 40))

write("object.bin", zern.sign_object(content, obj, file_name="Daily.AVC"))
write("unnamed.bin", zern.sign_object(content, obj))
false_marker = b"\r\n;:" + b"x" * 100
write("false.bin", zern.sign_object(content + false_marker, obj))
write("len63.bin", zern.sign_object(content, obj, length=63))
good = bytearray(zern.sign_object(content, obj))
good[-1] = ord("$")
write("nopercent.bin", bytes(good))

with open(os.path.join(OUT, "values.txt"), "w") as fh:
    fh.write("objectkey %s\n" % obj["public"].hex())
    fh.write("chained %s\n" % gost.chain(b"abc", [b"first property", b"\x00\x01\x02"]).hex())
    fh.write("named %s\n" % gost.chain(content, [zern.name_property("Daily.AVC")]).hex())
    fh.write("content %s\n" % gost.hash(content).hex())
