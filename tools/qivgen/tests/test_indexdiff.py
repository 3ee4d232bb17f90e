"""Self-checks of the index difference set writers (run by CTest): every
written set is applied here by a small reader of its own."""
import hashlib
import os
import random
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import tempfile  # noqa: E402

from qivgen import diffsource, index, indexdiff as d, sign5, updformats  # noqa: E402


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        value |= (b & 0x7F) << shift
        at += 1
        shift += 7
        if not b & 0x80:
            return value, at


def apply_single(old, diff):
    out, o, p = bytearray(), 0, 0
    while p < len(diff):
        a, p = read_varint(diff, p)
        b, p = read_varint(diff, p)
        c, p = read_varint(diff, p)
        assert o + a <= len(old)
        out += old[o:o + a]
        o += a + b
        out += diff[p:p + c]
        p += c
        if a == b == c == 0:
            break
    return bytes(out)


def apply_set(old, old_date, data):
    newest_date = struct.unpack_from("<I", data, 4)[0]
    at = 8
    md5 = None
    if data[:4] == b"VRD2":
        x, at = read_varint(data, 8)
        md5 = data[at:at + 16]
        at += x
    if old_date == newest_date:
        return bytes(old)
    records = []
    while at < len(data):
        lo, hi = struct.unpack_from("<II", data, at)
        n, p = read_varint(data, at + 8)
        records.append((min(lo, hi), max(lo, hi), data[p], data[p + 1:p + 1 + n]))
        at = p + 1 + n
    w = None
    for lo, hi, kind, body in records:
        w = body if kind == 0 else apply_single(w, body)
        if lo <= old_date <= hi:
            out = apply_single(old, w)
            assert md5 is None or hashlib.md5(out).digest() == md5
            return out
    raise LookupError("no record covers the old date")


def versions(count, seed=1):
    rng = random.Random(seed)
    entries = [index.entry("base%03d.avc" % i, {"RelativeSrvPath": "bases/", "Size": str(i)})
               for i in range(60)]
    out = []
    for v in range(count):
        for _ in range(5):
            e = rng.randrange(len(entries))
            entries[e] = index.entry("base%03d.avc" % e, {"RelativeSrvPath": "bases/",
                                                          "Size": str(rng.randrange(10 ** 6))})
        out.append(index.document(entries, date="%02d122026 %02d00" % (1 + v, 10 + v)))
    return out


class IndexDifferenceTest(unittest.TestCase):
    def test_date(self):
        self.assertEqual(d.index_date("15122026 2130"),
                         15 * 86400 + 11 * 2678400 + 56 * 32140800 + 21 * 3600 + 30 * 60)
        self.assertGreater(d.index_date("01012040 0000"), 1 << 31)
        self.assertEqual(d.index_date("1x122026 2130"), d.index_date("00122026 2130"))

    def test_varint(self):
        for n in (0, 1, 127, 128, 300, (1 << 32) - 1):
            self.assertEqual(read_varint(d.varint(n), 0), (n, len(d.varint(n))))
        self.assertEqual(read_varint(d.varint(5, width=6), 0), (5, 6))

    def test_single(self):
        rng = random.Random(3)
        for _ in range(20):
            old = rng.randbytes(rng.randrange(0, 3000))
            new = bytearray(old)
            for _ in range(rng.randrange(0, 10)):
                at = rng.randrange(0, len(new) + 1)
                new[at:at + rng.randrange(0, 50)] = rng.randbytes(rng.randrange(0, 50))
            new = bytes(new) or b"x"
            self.assertEqual(apply_single(old, d.single(old, new)), new)
        self.assertEqual(apply_single(b"0123456789", d.steps_bytes([(5, 2, b"abc")])),
                         b"01234abc")

    def test_successive_sets(self):
        vs = versions(5)
        dates = [d.index_date(d.date_text(v)) for v in vs]
        for magic in ("VRD1", "VRD2"):
            for incremental in (False, True):
                s = d.successive_set(vs, magic, incremental)
                self.assertEqual(s[:4], magic.encode())
                for v, date in zip(vs, dates):
                    self.assertEqual(apply_set(v, date, s), vs[-1])
                if incremental:
                    self.assertLess(len(s), len(d.successive_set(vs, magic, False)))


    def test_chain_source(self):
        pair = sign5.make_key_pair(b"Difference source self-test key")
        with tempfile.TemporaryDirectory() as folder:
            served = diffsource.write_chain_source(folder, 3, [pair], olds=(1, 2), dif=True,
                                                   differences=True,
                                                   packed=("bases/bases.xml",))
            v1 = diffsource.version_files(1, [pair])
            for path in diffsource.INDEXES:
                old = v1[path]
                self.assertEqual(apply_set(old, d.index_date(d.date_text(old)),
                                           served[path + ".dif"]), served[path])
            daily = "bases/daily.avc"
            first = diffsource.difference_path(daily, v1[daily])
            self.assertIn(first, served)
            self.assertTrue(first.startswith("diffs/bases/daily.avc."))
            self.assertEqual(first[-3:], updformats.difference_extension(v1[daily]))
            self.assertNotIn(diffsource.difference_path("bases/main.avc", v1["bases/main.avc"]),
                             served)
            self.assertEqual(served["bases/bases.xml.vrz"][:4], b"VRZF")
            for path, data in served.items():
                with open(os.path.join(folder, path), "rb") as fh:
                    self.assertEqual(fh.read(), data)


if __name__ == "__main__":
    unittest.main()
