"""Update source trees that also serve the cheaper forms of their files:
index difference sets (".dif" beside each index), difference files of the
bases under the difference folder, each named after the MD5 extension of
the old version it applies to, and packed files (".vrz" beside the file).

    directoried tree of `source.write_source`, plus
    index/master.xml.dif            set from the older versions' indexes
    bases/bases.xml.dif
    diffs/bases/daily.avc.<ext>     DIFF from the version whose MD5 gives
                                    <ext> to the next version
    bases/bases.xml.vrz             the packed index

    pair = sign5.make_key_pair(b"Update source test key")
    write_chain_source("/tmp/src", 3, [pair], olds=(1, 2), dif=True, differences=True,
                       packed=("bases/bases.xml",))
"""
import os
import tempfile

from . import indexdiff, source, updformats

INDEXES = ("index/master.xml", "bases/bases.xml")
DIFFERENCE_FOLDER = "diffs/"


def version_files(version, pairs, **kwargs):
    """The bytes of every file a source of `version` serves, by path."""
    with tempfile.TemporaryDirectory() as scratch:
        return source.write_source(scratch, version=version, pairs=pairs, **kwargs)


def difference_path(path, old):
    """Where a source serves the difference file of `path` for the old
    content `old`: the difference folder, the file's folder, its name and
    the MD5 extension of `old`."""
    folder, name = os.path.split(path)
    return "%s%s/%s.%s" % (DIFFERENCE_FOLDER, folder, name, updformats.difference_extension(old))


def write_files(folder, files):
    for path, data in files.items():
        full = os.path.join(str(folder), path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as fh:
            fh.write(bytes(data))


def write_chain_source(folder, version, pairs, olds=(), dif=False, differences=False, packed=(),
                       **kwargs):
    """Writes the source tree of `version` with the cheaper forms and answers
    every served file by its path.

    olds: older versions the forms start from (oldest first); dif: ".dif"
    sets of both indexes over `olds`, one full record then incremental ones;
    differences: for every base that changes from one version to the next
    (`olds`, then `version`), the difference file named after the older one;
    packed: paths whose ".vrz" is served. Other arguments go to
    `source.write_source` for every version."""
    served = source.write_source(folder, version=version, pairs=pairs, **kwargs)
    trees = [version_files(v, pairs, **kwargs) for v in olds]
    more = {}
    if dif and trees:
        for path in INDEXES:
            more[path + ".dif"] = indexdiff.successive_set([t[path] for t in trees]
                                                           + [served[path]])
    if differences:
        chain = trees + [served]
        for a, b in zip(chain, chain[1:]):
            for path in sorted(b):
                if path.startswith("bases/") and path.endswith(".avc") and path in a \
                        and a[path] != b[path]:
                    more[difference_path(path, a[path])] = updformats.file_diff(a[path], b[path])
    for path in packed:
        more[path + ".vrz"] = updformats.vrz(served[path])
    write_files(folder, more)
    served.update(more)
    return served
