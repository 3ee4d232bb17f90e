"""Installed product folders: what an update leaves in a product's folders,
the local indexes and the files of one version, described by their MD5.

    folder/master.xml        primary index: lists the secondary index
    folder/bases/bases.xml   secondary index: lists the bases
    folder/bases/*.avc       the bases of the version

Variants for the tests of the local enumeration:
- damaged: names of bases whose bytes change after the index was written;
- missing: names of bases not written;
- primary=None: no primary index; substituted="name" writes it under that
  name in the folder instead (an index the application substitutes);
- empty_primary: a primary index that lists no file;
- filtered: an extra entry for another language, whose file is absent;
- mirror: the layout of a retranslation folder, every file in
  folder/index/ (the folder of the indexes on the source).

    write_installed("/tmp/p", version=2, damaged=["main.avc"])
"""
import os

from . import index

BASES = ("daily.avc", "main.avc", "extra.avc")
DATES = {0: "31122025 1200", 1: "01012026 1200", 2: "02012026 1200"}


def base_bytes(name, version):
    """The content of one base of a version."""
    line = ("%s of version %d of the installed product.\n" % (name, version)).encode()
    return line * 30


def secondary_index(version, names=BASES, filtered=False, contents=None):
    """The secondary index of a version's bases (each by its MD5)."""
    entries = []
    for name in names:
        data = contents[name] if contents else base_bytes(name, version)
        entries.append(index.entry(name, {"MD5": index.md5_text(data), "FileSize": len(data),
                                          "FileDate": DATES.get(version, DATES[1])}))
    if filtered:
        entries.append(index.entry("german.avc", {"MD5": index.md5_text(b"absent")},
                                   languages=["de"]))
    return index.document(entries, date=DATES.get(version, DATES[1]))


def primary_index(secondary, version, empty=False):
    """The primary index naming the secondary index "bases.xml"."""
    if empty:
        return index.document([], date=DATES.get(version, DATES[1]))
    entry = index.entry("bases.xml", {"UpdateType": "desc", "MD5": index.md5_text(secondary)})
    return index.document([entry], date=DATES.get(version, DATES[1]))


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


def write_installed(folder, version=1, damaged=(), missing=(), primary="master.xml",
                    substituted=None, empty_primary=False, filtered=False, mirror=False):
    """Writes the installed folder of a version; see the module text."""
    if mirror:
        folder = os.path.join(folder, "index")
    bases = folder if mirror else os.path.join(folder, "bases")
    secondary = secondary_index(version, filtered=filtered)
    _write(os.path.join(bases, "bases.xml"), secondary)
    for name in BASES:
        if name in missing:
            continue
        data = bytearray(base_bytes(name, version))
        if name in damaged:
            data[5] ^= 0x20
        _write(os.path.join(bases, name), bytes(data))
    document = primary_index(secondary, version, empty=empty_primary)
    if primary:
        _write(os.path.join(folder, primary), document)
    if substituted:
        _write(os.path.join(folder, substituted), document)
