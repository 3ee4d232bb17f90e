"""Writes the update sources of the whole-run tests with the qivgen
generator.

    python3 make_source_fixtures.py OUTDIR

OUTDIR/keys/trusted.key   signature 5 public test key, text form (the
                          trusted key file of upd-run)
OUTDIR/keys/first.keys    signature 6 first-level test keys
OUTDIR/v1/ v2/            directoried sources of bases versions 1 and 2
                          (v2 changes daily.avc and extra.avc, keeps main.avc)
OUTDIR/plain1/            version 1 in the plain layout
OUTDIR/damaged/           version 1 whose daily.avc fails its signature
OUTDIR/optional/          version 1 without extra.avc (the product deems it
                          optional)
OUTDIR/component/         the same, extra.avc of the component "Extra"
OUTDIR/mandatory/         version 1 without its (mandatory) main.avc
"""
import os
import sys

from qivgen import sign5, source, zern

OUT = sys.argv[1]


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


pair = sign5.make_key_pair(b"Update source test key of the runs")
write("keys/trusted.key", sign5.key_text(pair["public"]).encode())
os.chmod(os.path.join(OUT, "keys/trusted.key"), 0o644)
first = zern.key_pair()
write("keys/first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"],
                                                                        zern.BASE)]))

source.write_source(os.path.join(OUT, "v1"), version=1, pairs=[pair])
source.write_source(os.path.join(OUT, "v2"), version=2, pairs=[pair])
source.write_source(os.path.join(OUT, "plain1"), version=1, pairs=[pair], plain=True)
source.write_source(os.path.join(OUT, "damaged"), version=1, pairs=[pair], damaged=["daily.avc"])
source.write_source(os.path.join(OUT, "optional"), version=1, pairs=[pair], missing=["extra.avc"])
source.write_source(os.path.join(OUT, "component"), version=1, pairs=[pair],
                    missing=["extra.avc"], components={"extra.avc": "Extra"})
source.write_source(os.path.join(OUT, "mandatory"), version=1, pairs=[pair], missing=["main.avc"])
