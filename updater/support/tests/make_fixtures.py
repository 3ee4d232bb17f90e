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
