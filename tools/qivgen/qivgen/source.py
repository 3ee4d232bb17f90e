"""Update source trees: what an update source serves for one version of the
bases, in the directoried layout or the plain one.

    directoried                     plain
    index/master.xml                master.xml      primary index, signed
    bases/bases.xml                 bases.xml       secondary index
    bases/<name>                    <name>          the bases

The primary index carries signature 5 of the key pairs given; it names the
secondary index by its MD5. The secondary index names each base by its
signature 5 text and size (bases signed with the same keys) or, for the
names in `by_md5`, by MD5 and size. The product keeps the primary index in
its data folder and the rest in "%BaseFolder%".

Successive versions change some bases and keep others: "main.avc" is the
same in every version, "daily.avc" and "extra.avc" change with it, so an
update from one version to the next replaces only those (and the indexes).

    pair = sign5.make_key_pair(b"Update source test key")
    write_source("/tmp/src", version=2, pairs=[pair])
    write_source("/tmp/plain", version=1, pairs=[pair], plain=True)
    write_source("/tmp/big", pairs=[pair], count=200, size=256 * 1024)
"""
import os

from . import index, sign5

BASES = ("daily.avc", "main.avc", "extra.avc")
KEPT = ("main.avc",)


def date_of(version):
    """The "UpdateDate" of a version: day `version` of January 2026."""
    return "%02d012026 1200" % max(1, min(int(version), 28))


def content_of(name, version, size=0):
    """The unsigned bytes of one base of a version (`size` bytes when given)."""
    kept = name in KEPT
    line = ("%s, bases version %s of the update source.\n"
            % (name, "any" if kept else str(version))).encode()
    if size:
        return (line * (size // len(line) + 1))[:size]
    return line * 40


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


def base_names(count=0):
    """The three standard bases, or `count` numbered ones."""
    if count:
        return tuple("base%03d.avc" % i for i in range(count))
    return BASES


def write_source(folder, version=1, pairs=(), plain=False, by_md5=("extra.avc",), count=0,
                 size=0, damaged=(), missing=(), optional=(), components=None, extra=()):
    """Writes the source tree of a version into `folder` and answers the
    bytes of every file by its path in the tree.

    damaged: bases whose served bytes differ from what the index promises;
    missing: bases listed but not served; optional: bases listed with
    "UpdateObligation" optional; components: {name: "Id;Id"} "ComponentID"
    of bases; extra: (name, bytes) of files listed by MD5 and served too."""
    folder = str(folder)
    index_dir = "" if plain else "index/"
    bases_dir = "" if plain else "bases/"
    served = {}
    entries = []
    names = base_names(count)
    for name in names:
        data = content_of(name, version, size)
        attrs = [("RelativeSrvPath", "bases/")]
        if name in by_md5:
            attrs += [("MD5", index.md5_text(data)), ("FileSize", len(data))]
        else:
            data = sign5.sign(data, list(pairs), deterministic=True)
            attrs += [("FileSign", index.signature5_text(data)), ("FileSize", len(data))]
        if name in optional:
            attrs.append(("UpdateObligation", "optional"))
        if components and name in components:
            attrs.append(("ComponentID", components[name]))
        entries.append(index.entry(name, attrs))
        if name in missing:
            continue
        if name in damaged:
            data = bytearray(data)
            data[3] ^= 0x20
            data = bytes(data)
        served[bases_dir + name] = data
    for name, data in extra:
        entries.append(index.entry(name, [("RelativeSrvPath", "bases/"),
                                          ("MD5", index.md5_text(data)),
                                          ("FileSize", len(data))]))
        served[bases_dir + name] = data
    secondary = index.document(entries, date=date_of(version))
    served[bases_dir + "bases.xml"] = secondary
    primary = index.document([index.entry("bases.xml", [
        ("UpdateType", "desc"), ("RelativeSrvPath", "bases/"),
        ("MD5", index.md5_text(secondary))])], date=date_of(version))
    served[index_dir + "master.xml"] = sign5.sign(primary, list(pairs), deterministic=True)
    for path, data in served.items():
        _write(os.path.join(folder, path), data)
    return served
