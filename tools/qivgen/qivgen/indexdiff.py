"""Writers of index difference sets for the tests: files that turn an older
index into the newest one ("VRD1", "VRD2").

A set is the magic, the newest index's date (u32), for VRD2 an extended
header (its length as a varint, then the MD5 of the newest index and any
further bytes), then records: two dates (u32 each, one range of old index
dates), the body length (a varint of at most 4 bytes), a kind byte (0 full,
other values incremental) and the body. A body is a single difference:
steps of three varints (copy a old bytes, skip b old bytes, insert the next
c bytes) ended by the step 0, 0, 0. A full body turns the old indexes of its
range into the newest index; an incremental body turns the difference of the
record before it (full or incremental) into the difference for its own range.

Written from the format description, not from the updater's code. Every
writer takes its fields as arguments so that tests can write damaged sets.

    d1, d2 = index_date(date_text(v1)), index_date(date_text(v2))
    data = chain_set(v3, [(d1, d1, v1, FULL), (d2, d2, v2, INCREMENTAL)],
                     index_date(date_text(v3)))
"""
import bisect
import hashlib
import struct

FULL, INCREMENTAL = 0, 1


def index_date(text):
    """The number that orders the date "DDMMYYYY HHMM" (months of 31 days,
    years of 372 days), modulo 2^32; a field with a non-digit counts 0."""
    def field(s):
        return int(s) if s.isdigit() else 0
    day, month, year = field(text[0:2]), field(text[2:4]), field(text[4:8])
    hour, minute = field(text[9:11]), field(text[11:13])
    value = (day * 86400 + (month - 1) * 2678400 + (year - 1970) * 32140800 + hour * 3600
             + minute * 60) & 0xFFFFFFFF
    return 0 if value == 0xFFFFFFFF else value


def varint(n, width=None):
    """`n` in 7-bit groups, lowest first; `width` pads it with continuation
    bytes to that many bytes (a long form of the same value)."""
    out = bytearray()
    while True:
        out.append(n & 0x7F)
        n >>= 7
        if not n:
            break
    while width is not None and len(out) < width:
        out.append(0)
    for i in range(len(out) - 1):
        out[i] |= 0x80
    return bytes(out)


def steps_bytes(steps, end=True):
    """A single difference from (copy, skip, literal bytes) steps, with the
    ending step unless `end` is False."""
    out = bytearray()
    for copy, skip, literal in steps:
        out += varint(copy) + varint(skip) + varint(len(literal)) + bytes(literal)
    if end:
        out += varint(0) * 3
    return bytes(out)


def plan(old, new, key=8):
    """Steps turning `old` into `new`: runs of new bytes found in old at or
    after the old position (by `key`-byte chunks, extended while equal) are
    copies, old bytes between them are skipped, the rest is inserted."""
    index = {}
    for i in range(0, max(0, len(old) - key + 1)):
        index.setdefault(bytes(old[i:i + key]), []).append(i)
    runs = []  # (new start, old start, length)
    n, o = 0, 0
    while n + key <= len(new):
        places = index.get(bytes(new[n:n + key]), [])
        k = bisect.bisect_left(places, o)
        found = places[k] if k < len(places) else None
        if found is None:
            n += 1
            continue
        length = key
        while n + length < len(new) and found + length < len(old) and \
                new[n + length] == old[found + length]:
            length += 1
        runs.append((n, found, length))
        n += length
        o = found + length
    steps = []
    n, o = 0, 0
    if runs and (runs[0][0] or runs[0][1]):
        steps.append((0, runs[0][1], bytes(new[:runs[0][0]])))
    elif not runs:
        return [(0, 0, bytes(new))]
    for k, (start, at, length) in enumerate(runs):
        following = runs[k + 1] if k + 1 < len(runs) else None
        end = start + length
        if following:
            steps.append((length, following[1] - (at + length), bytes(new[end:following[0]])))
        else:
            steps.append((length, 0, bytes(new[end:])))
    return steps


def single(old, new, key=8):
    """The single difference (with its ending step) from `old` to `new`."""
    return steps_bytes(plan(old, new, key))


def record(low, high, body, kind=FULL, length=None, length_width=None):
    """One record; `length` and `length_width` may damage its body length."""
    n = len(body) if length is None else length
    return struct.pack("<II", low, high) + varint(n, length_width) + bytes([kind]) + bytes(body)


def vrd1(newest_date, records):
    return b"VRD1" + struct.pack("<I", newest_date) + b"".join(records)


def vrd2(newest_date, records, md5=None, newest=None, extra=b""):
    """A VRD2 set; the MD5 is given, or that of `newest`."""
    digest = hashlib.md5(bytes(newest)).digest() if md5 is None else bytes(md5)
    ext = digest + bytes(extra)
    return b"VRD2" + struct.pack("<I", newest_date) + varint(len(ext)) + ext + b"".join(records)


def chain_records(newest, ranges):
    """Records for `ranges`, in order: (low, high, old index, kind). A full
    record's body is the difference from its old index to `newest`; an
    incremental one's turns the previous record's difference into its own."""
    out = []
    previous = None
    for low, high, old, kind in ranges:
        own = single(old, newest)
        if kind == FULL:
            body = own
        else:
            if previous is None:
                raise ValueError("an incremental record needs a record before it")
            body = single(previous, own)
        out.append(record(low, high, body, kind))
        previous = own
    return out


def chain_set(newest, ranges, newest_date, magic="VRD2"):
    """A set of `chain_records` producing `newest`, dated `newest_date`."""
    records = chain_records(newest, ranges)
    if magic == "VRD1":
        return vrd1(newest_date, records)
    return vrd2(newest_date, records, newest=newest)


def successive_set(versions, magic="VRD2", incremental=True):
    """The set of the last of `versions` (index bytes, each with its
    "UpdateDate" text) for every older one: a full record for the oldest,
    then (with `incremental`) incremental records, each covering its own
    date; otherwise full records only."""
    dates = [index_date(date_text(v)) for v in versions]
    newest = versions[-1]
    ranges = []
    for k, old in enumerate(versions[:-1]):
        kind = FULL if k == 0 or not incremental else INCREMENTAL
        ranges.append((dates[k], dates[k], old, kind))
    return chain_set(newest, ranges, dates[-1], magic)


def date_text(index):
    """The "UpdateDate" value of an index's bytes."""
    text = bytes(index).decode("latin-1")
    at = text.index('UpdateDate="') + len('UpdateDate="')
    return text[at:at + 13]
