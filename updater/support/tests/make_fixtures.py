"""Writes the signature 5 fixtures of the updater's support tests with the
qivgen generator: a test key pair (its public half is set as the built-in
key by the tests) and files signed with it.

    python3 make_fixtures.py OUTDIR

OUTDIR/test.key          public key, binary form
OUTDIR/signed.dat        a text followed by one signature block
OUTDIR/changed.dat       signed.dat with one content byte changed after signing
OUTDIR/short59.dat       the last 59 bytes of signed.dat
OUTDIR/other.dat         a text signed with another key
"""
import os
import sys

from qivgen import sign5

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


key = sign5.make_key_pair(b"Updater test key for signature 5")
other = sign5.make_key_pair(b"Another test key for signature 5")
write("test.key", key["public"])

content = b"Update file of the updater's tests.\n" * 20
signed = sign5.sign(content, [key])
write("signed.dat", signed)
changed = bytearray(signed)
changed[10] ^= 0x01
write("changed.dat", bytes(changed))
write("short59.dat", signed[-59:])
write("other.dat", sign5.sign(content, [other]))

# ---- signature 6 ---------------------------------------------------------------
# OUTDIR/first.keys, base.reg, second.reg: the key chain (first-level keys,
#     base registry, second-level registry naming the object key for type 0x10)
# OUTDIR/typed.reg: registry of type 0x10 listing the hash of daily.avc under
#     its name
# OUTDIR/daily.avc: a base listed in typed.reg (no signature of its own)
# OUTDIR/Upper.AVC: a base signed inside under the lower-cased name
# OUTDIR/inside.bin: a base signed inside
# OUTDIR/index6.xml: an index signed inside with the object key
# OUTDIR/keys6.xml: an index carrying the key chain inline, signed inside
# OUTDIR/index5.xml: an index signed with signature 5 only
# OUTDIR/plain.bin: a file with neither signature
from qivgen import gost, index, zern  # noqa: E402

first, second, obj = zern.key_pair(), zern.key_pair(), zern.key_pair()
TYPE = 0x10
first_keys = zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)])
base_reg = zern.registry(zern.BASE, keys=[zern.key_entry(1, second["public"], zern.SECOND)],
                         signer=first)
second_reg = zern.registry(zern.SECOND, keys=[zern.key_entry(7, obj["public"], TYPE)],
                           signer=second)
write("first.keys", first_keys)
write("base.reg", base_reg)
write("second.reg", second_reg)
daily = b"Anti-virus base listed in a signature 6 registry.\n" * 40
write("daily.avc", daily)
write("typed.reg", zern.registry(TYPE, hashes=[gost.chain(daily, [zern.name_property("daily.avc")])],
                                 signer=obj, additional=True))
write("Upper.AVC", zern.sign_object(b"Upper-case base.\n" * 30, obj, file_name="upper.avc"))
write("inside.bin", zern.sign_object(b"Base signed inside.\n" * 30, obj, file_name="inside.bin"))
write("index6.xml", zern.sign_object(index.document([index.entry("daily.avc")]), obj,
                                     file_name="index6.xml"))
keys_doc = index.document([index.registry_entry("base.reg", base_reg),
                           index.registry_entry("second.reg", second_reg, kind="VRKEY")])
write("keys6.xml", zern.sign_object(keys_doc, obj, file_name="keys6.xml"))
write("index5.xml", sign5.sign(index.document([index.entry("daily.avc")]), [key]))
write("plain.bin", b"Neither signature.\n" * 10)
