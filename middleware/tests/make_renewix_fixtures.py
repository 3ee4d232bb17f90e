"""Writes the update source of the broker's runs of the real updater with the
qivgen generator. The key pair is made afresh at every build.

    python3 make_renewix_fixtures.py OUTDIR

OUTDIR/trusted.key   the signature 5 public key, text form
OUTDIR/mirror/       an update source folder of bases version 1 signed with
                     it; daily.avc belongs to the component "AVS", so the
                     updater runs the bases test program on it
"""
import os
import sys

from qivgen import sign5, source

OUT = sys.argv[1]
os.makedirs(OUT, exist_ok=True)
pair = sign5.make_key_pair(b"Update source key of the broker's updater runs")
with open(os.path.join(OUT, "trusted.key"), "wb") as fh:
    fh.write(sign5.key_text(pair["public"]).encode() + b"\n")
os.chmod(os.path.join(OUT, "trusted.key"), 0o644)
source.write_source(os.path.join(OUT, "mirror"), version=1, pairs=[pair],
                    components={"daily.avc": "AVS"})
