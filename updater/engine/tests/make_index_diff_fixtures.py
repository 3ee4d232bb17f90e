"""Writes the fixtures of the index difference set tests with qivgen's
writers: indexes of successive dates, VRD1 and VRD2 sets over them (full and
incremental records, ranges stored either way round, dates from 2036 to
2040) and hostile sets. NAME.expected holds the index a set must give.
With --seeds, it also writes the seeds of the set fuzzer into
SEEDS/qiv_fuzz_index_difference/ (the old index's length as 4 bytes
little-endian, the old index and the set).
Usage: make_index_diff_fixtures.py OUTDIR [--seeds SEEDS]"""
import os
import random
import struct
import sys

from qivgen import index, indexdiff as d

rng = random.Random(5454)
OUT = sys.argv[1]
SEEDS = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--seeds" else None
os.makedirs(OUT, exist_ok=True)
written = {}


def write(name, data):
    written[name] = bytes(data)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes(data))


entries = [index.entry("base%03d.avc" % i, {"RelativeSrvPath": "bases/", "Size": str(i * 977)})
           for i in range(80)]


def version(date):
    """The next version of the index: a few entries changed, one added."""
    for _ in range(6):
        e = rng.randrange(len(entries))
        entries[e] = index.entry("base%03d.avc" % e, {"RelativeSrvPath": "bases/",
                                                      "Size": str(rng.randrange(10 ** 7))})
    entries.append(index.entry("new%03d.avc" % len(entries), {"RelativeSrvPath": "bases/"}))
    return index.document(entries, date=date)


def date(doc):
    return d.index_date(d.date_text(doc))


# --- dates -------------------------------------------------------------------
# Old indexes 50, 150 and 250 minutes after the first of December 2026.
BASE = "01122026 %02d%02d"
old50, old150, old250 = (version(BASE % divmod(m, 60)) for m in (50, 150, 250))
newest = version("15122026 2130")
for name, doc in (("old50", old50), ("old150", old150), ("old250", old250),
                  ("newest", newest)):
    write(name, doc)
write("newest.expected", newest)
start = d.index_date(BASE % (0, 0))


def minutes(m):
    return start + 60 * m


# An "UpdateDate" past the first 511 bytes of the index.
late = newest.replace(b"<UpdateFiles", b"<!--" + b" " * 520 + b"-->\n<UpdateFiles", 1)
write("late_date", late)

# --- equal dates: the old index unchanged ----------------------------------
garbage = [b"\xff" * 40]
write("equal.vrd1", d.vrd1(date(old150), garbage))
write("equal.vrd2", d.vrd2(date(old150), garbage, md5=bytes(16)))
write("old150.expected", old150)

# --- ranges [100, 200] full, [201, 300] incremental --------------------------
ranges = [(minutes(100), minutes(200), old150, d.FULL),
          (minutes(201), minutes(300), old250, d.INCREMENTAL)]
write("ranges.vrd1", d.chain_set(newest, ranges, date(newest), "VRD1"))
write("ranges.vrd2", d.chain_set(newest, ranges, date(newest), "VRD2"))
# The same records with their dates stored high first.
swapped = [r[4:8] + r[0:4] + r[8:] for r in d.chain_records(newest, ranges)]
write("swapped.vrd1", d.vrd1(date(newest), swapped))

# --- successive versions: one full record, then incremental ones -----------
chain = [version("0%d012027 0800" % k) for k in range(1, 6)]
for k, doc in enumerate(chain):
    write("chain%d" % k, doc)
write("chain.expected", chain[-1])
write("chain.vrd2", d.successive_set(chain, "VRD2", incremental=True))
write("chain_full.vrd1", d.successive_set(chain, "VRD1", incremental=False))

# An incremental record before any full one.
write("incremental_first.vrd1", d.vrd1(date(newest), [
    d.record(minutes(100), minutes(200), d.single(old150, newest), d.INCREMENTAL)]))
# The MD5 of the extended header is not the result's.
write("md5.vrd2", d.vrd2(date(newest), d.chain_records(newest, ranges),
                         md5=bytes(range(16))))

# --- dates beyond 2037 -------------------------------------------------------
old2039 = version("01062039 1200")
new2040 = version("01012040 0900")
write("old2039", old2039)
write("new2040.expected", new2040)
write("y2040.vrd2", d.vrd2(date(new2040), [
    d.record(d.index_date("01012036 0000"), d.index_date("01012040 0000"),
             d.single(old2039, new2040))], newest=new2040))

# --- hostile sets ------------------------------------------------------------
r150 = (minutes(100), minutes(200))
NEW = date(newest)
write("short.vrd1", b"VRD1" + bytes(7))
write("magic.vrd1", b"VRDX" + bytes(20))
write("varint6.vrd1", d.vrd1(NEW, [d.record(*r150, d.varint(5, width=6) + bytes(20))]))
write("length5.vrd1", d.vrd1(NEW, [d.record(*r150, d.single(old150, newest), length_width=5)]))
# A skip of 2^32 - 6 after a copy of 10 wraps to 4 in 32 bits.
write("wrap.vrd1", d.vrd1(NEW, [d.record(*r150, d.steps_bytes(
    [(10, 0xFFFFFFFA, b""), (5, 0, b"abc")]))]))
write("insert.vrd1", d.vrd1(NEW, [d.record(*r150, d.varint(0) * 2 + d.varint(0xFFFFFFFF) +
                                               b"abc")]))
# A full body without its ending step, followed by a record whose bytes it
# would otherwise run into.
write("unended.vrd1", d.vrd1(NEW, [
    d.record(*r150, d.steps_bytes(d.plan(old150, newest), end=False)),
    d.record(minutes(201), minutes(300), d.steps_bytes([(0, 0, b"tail")]))]))
write("past_end.vrd1", d.vrd1(NEW, [d.record(*r150, d.single(old150, newest),
                                             length=len(d.single(old150, newest)) + 1)]))
write("skip_past.vrd1", d.vrd1(NEW, [d.record(minutes(1), minutes(2), b"xyz",
                                              length=0xFFFFFFF)]))
write("empty_record.vrd1", d.vrd1(NEW, [d.record(*r150, b"", length=0) + bytes(16)]))
write("extended_wrap.vrd2", b"VRD2" + struct.pack("<I", NEW) + d.varint(0xFFFFFFF8) +
      bytes(range(16)) + b"".join(d.chain_records(newest, ranges)))
# A record of 11 bytes: fewer than a header needs.
write("truncated_header.vrd1", d.vrd1(NEW, [struct.pack("<II", *r150) + b"\x80" * 3]))
write("empty_result.vrd1", d.vrd1(NEW, [d.record(*r150, d.steps_bytes([(0, 7, b"")]))]))

# --- fuzzer seeds ------------------------------------------------------------
SEED_PAIRS = [("old150", "ranges.vrd1"), ("old250", "ranges.vrd2"), ("chain1", "chain.vrd2"),
              ("chain3", "chain.vrd2"), ("old150", "wrap.vrd1"), ("old150", "unended.vrd1"),
              ("old2039", "y2040.vrd2"), ("old150", "equal.vrd2")]
if SEEDS:
    folder = os.path.join(SEEDS, "qiv_fuzz_index_difference")
    os.makedirs(folder, exist_ok=True)
    for old, s in SEED_PAIRS:
        o = written[old]
        with open(os.path.join(folder, "%s_%s" % (old, s)), "wb") as f:
            f.write(struct.pack("<I", len(o)) + o + written[s])
