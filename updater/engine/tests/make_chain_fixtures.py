"""Writes the update sources of the download chain tests with the qivgen
generator: sources that serve index difference sets, difference files and
packed files beside the whole files.

    python3 make_chain_fixtures.py OUTDIR

OUTDIR/keys/trusted.key   signature 5 public test key (text form)
OUTDIR/keys/first.keys    signature 6 first-level test keys
OUTDIR/v1/                version 1, whole files only (the first install)
OUTDIR/dif2/              version 2 with ".dif" sets of both indexes from 1
OUTDIR/diff3/             version 3 with difference files 1 to 2 to 3 of the
                          bases, a difference file of the primary index (never
                          asked for: it has neither signature 5 nor MD5) and
                          the packed file of the added base (never asked for)
OUTDIR/cache3/            version 3 without any difference file
OUTDIR/same2/             version 2 whose difference file of daily.avc
                          leaves version 1 as it is
OUTDIR/aba3/              version 3 whose difference files of daily.avc lead
                          from 1 to 2 and back to 1
OUTDIR/vrz2/              version 2 with the packed secondary index
OUTDIR/badvrz2/           version 2 whose packed secondary index holds the
                          index of version 1 (it unpacks but does not check)
OUTDIR/long2/             version 2 whose difference files of daily.avc go on
                          through 70 versions that never check
OUTDIR/product2/, product3/  what the product holds after version 2 or 3
"""
import os
import sys

from qivgen import diffsource, sign5, source, updformats, zern

OUT = sys.argv[1]


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


pair = sign5.make_key_pair(b"Update source test key of the download chain")
write("keys/trusted.key", sign5.key_text(pair["public"]).encode())
first = zern.key_pair()
write("keys/first.keys", zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"],
                                                                        zern.BASE)]))
pairs = [pair]
ADDED = b"A base that version 3 adds, listed by its MD5.\n" * 30


def path(name):
    return os.path.join(OUT, name)


def product(name, served):
    files = {"master.xml": served["index/master.xml"]}
    for p, data in served.items():
        if p.startswith("bases/") and p.endswith((".avc", ".xml")):
            files[p] = data
    diffsource.write_files(path(name), files)


diffsource.write_chain_source(path("v1"), 1, pairs)
product("product2", diffsource.write_chain_source(path("dif2"), 2, pairs, olds=(1,), dif=True))
v3 = dict(extra=[("added.avc", ADDED)])
served3 = diffsource.write_chain_source(path("diff3"), 3, pairs, olds=(1, 2), differences=True,
                                        **v3)
product("product3", served3)
v1 = diffsource.version_files(1, pairs)
v2 = diffsource.version_files(2, pairs)
diffsource.write_files(path("diff3"), {
    diffsource.difference_path("index/master.xml", v1["index/master.xml"]):
        updformats.file_diff(v1["index/master.xml"], served3["index/master.xml"]),
    "bases/added.avc.vrz": updformats.vrz(ADDED)})
diffsource.write_chain_source(path("cache3"), 3, pairs, **v3)

daily = "bases/daily.avc"
diffsource.write_chain_source(path("same2"), 2, pairs)
diffsource.write_files(path("same2"), {
    diffsource.difference_path(daily, v1[daily]): updformats.file_diff(v1[daily], v1[daily])})
diffsource.write_chain_source(path("aba3"), 3, pairs, **v3)
diffsource.write_files(path("aba3"), {
    diffsource.difference_path(daily, v1[daily]): updformats.file_diff(v1[daily], v2[daily]),
    diffsource.difference_path(daily, v2[daily]): updformats.file_diff(v2[daily], v1[daily])})

diffsource.write_chain_source(path("vrz2"), 2, pairs, packed=("bases/bases.xml",))
diffsource.write_chain_source(path("badvrz2"), 2, pairs)
diffsource.write_files(path("badvrz2"), {"bases/bases.xml.vrz": updformats.vrz(v1["bases/bases.xml"])})

# Version 2 whose difference files of daily.avc lead from version 1 through
# 70 versions that never check: the chain gives up after 64.
diffsource.write_chain_source(path("long2"), 2, pairs)
# A difference file is named by a short extension of the old version's MD5:
# the steps are chosen so that no two share a name, whatever the signatures'
# bytes of this build (a shared name would end the chain early).
steps = [v1[daily]]
names = {diffsource.difference_path(daily, v1[daily])}
k = 0
while len(steps) < 71:
    candidate = v1[daily] + b"intermediate version %d\n" % k
    k += 1
    name = diffsource.difference_path(daily, candidate)
    if name in names:
        continue
    names.add(name)
    steps.append(candidate)
diffsource.write_files(path("long2"), {
    diffsource.difference_path(daily, a): updformats.file_diff(a, b)
    for a, b in zip(steps, steps[1:])})
