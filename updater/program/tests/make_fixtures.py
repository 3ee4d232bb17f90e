"""Writes the key files and update sources of the updater program's tests
with the qivgen generator. Key pairs are made afresh at every build; the
private half of the test key stays in the build folder, for the tests that
sign a sites file naming a folder they make.

    python3 make_fixtures.py OUTDIR

OUTDIR/trusted.key   a signature 5 public key in its text form ("0001...")
                     followed by a line end, as an administrator stores it
OUTDIR/signing.json  that key pair (qivgen's form), to sign with
OUTDIR/signed.bin    content signed with that key
OUTDIR/first.keys    ZERN first-level keys: a registry of one key of type
                     0x7FFFFC, binary
OUTDIR/v1/, v2/      update sources of bases versions 1 and 2, signed with
                     the key (v2 changes daily.avc and extra.avc, keeps
                     main.avc); daily.avc is of the component "AVS", so an
                     update that changes it runs the bases test
"""
import os
import sys

from qivgen import sign5, source, zern

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)


key = sign5.make_key_pair(b"Updater program test key")
write("trusted.key", sign5.key_text(key["public"]).encode() + b"\n")
sign5.save_key_pair(key, os.path.join(OUT, "signing.json"))
write("signed.bin", sign5.sign(b"Anti-virus base of the updater program's tests.\n" * 20, [key]))
first = zern.key_pair()
write("first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)]))
for version in (1, 2):
    source.write_source(os.path.join(OUT, "v%d" % version), version=version, pairs=[key],
                        components={"daily.avc": "AVS"})
