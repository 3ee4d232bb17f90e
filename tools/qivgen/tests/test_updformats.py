"""Self-checks of the writers of the updater's file formats (run by CTest):
each written file is read back here by a small reader of its own."""
import lzma
import os
import random
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from qivgen import lz, updformats as u  # noqa: E402
from qivgen.bases import calc_sum, scramble  # noqa: E402


def apply_table(old, tab):
    c, n, dl, e = struct.unpack_from(">IIII", tab, 0)
    control = tab[16:16 + c]
    diff = tab[16 + c:16 + c + dl]
    extra = tab[16 + c + dl:16 + c + dl + e]
    out = bytearray()
    o = 0
    for k in range(0, len(control), 12):
        x, y, z = struct.unpack_from(">III", control, k)
        for i in range(x):
            p = (o + i) & 0xFFFFFFFF
            out.append((diff[0] + (old[p] if p < len(old) else 0)) & 0xFF)
            diff = diff[1:]
        o = (o + x) & 0xFFFFFFFF
        out += extra[:y]
        extra = extra[y:]
        o = (o + z) & 0xFFFFFFFF
    assert len(out) == n
    return bytes(out)


class Formats(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(7)

    def test_vrz_header_and_raw_lzma_payload(self):
        data = b"velmor " * 3000
        f = u.vrz(data)
        self.assertEqual(f[:4], b"VRZF")
        size, psize, crc, hsize = struct.unpack_from("<IIIB", f, 4)
        self.assertEqual((size, hsize, psize), (len(data), 20, len(f) - 20))
        self.assertEqual(crc, u.raw_crc(f[20:]))
        self.assertNotEqual(crc, u.standard_crc(f[20:]))
        filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2}]
        self.assertEqual(lzma.decompress(f[20:], lzma.FORMAT_RAW, filters=filters), data)
        self.assertEqual(u.raw_crc(bytes(100)), 0)

    def test_sqze_and_its_unsqueezed_form(self):
        data = self.rng.randbytes(3000) + bytes(3000)
        f = u.sqze(data, rest=b"rest")
        version, h, size, psize, crc = struct.unpack_from("<IIIII", f, 4)
        self.assertEqual((version, h, size), (1, 28, len(data)))
        self.assertEqual(lz.unpack(f[h:h + psize]), data)
        self.assertEqual(crc, u.standard_crc(f[h:]))
        z = u.sqzu(f, data)
        self.assertEqual(z[:4] + z[4:h], b"SQZU" + f[4:h])
        self.assertEqual(z[h:], data)

    def test_avc_blocks_checksums_and_short_form(self):
        blocks = [u.record_block(4, [10, 15, 15]), u.Block(offset=77),
                  u.Block(self.rng.randbytes(900), type=2, packed=False)]
        for short in (False, True):
            f = u.avc(blocks, short=short)
            at = 64 if short else 128
            self.assertEqual(f[at:at + 4], b"TZ.8")
            size, table, count = struct.unpack_from("<III", f, at + 12)
            self.assertEqual((size, count), (len(f) + 64, 3))
            self.assertEqual(struct.unpack_from("<I", f, at + 62)[0],
                             calc_sum(f[at - 64:at]))
            self.assertEqual(struct.unpack_from("<I", f, at + 66)[0], calc_sum(f[at:at + 66]))
            for k, b in enumerate(blocks):
                t, kind, off, stored, plain, flag = struct.unpack_from("<HHIIIH", f,
                                                                       table + 36 * k)
                data = f[off:off + stored] if stored else b""
                self.assertEqual(struct.unpack_from("<I", f, table + 36 * k + 24)[0],
                                 calc_sum(data))
                self.assertEqual(plain, len(b.data))
                if not b.data:
                    self.assertEqual((off, stored, flag), (77, 0, 0))
                elif flag:
                    self.assertEqual(lz.unpack(scramble(data)), b.data)
                else:
                    self.assertEqual(data, b.data)

    def test_delta_coding(self):
        base = u.avc([u.record_block(4, [10, 15, 15]), u.record_block(5, [3, 1])], packed=False)
        coded = u.delta_code(base)
        off = struct.unpack_from("<I", coded, 198 + 4)[0]
        self.assertEqual([struct.unpack_from("<I", coded, off + 34 * r + 19)[0]
                          for r in range(3)], [10, 5, 0])
        off = struct.unpack_from("<I", coded, 198 + 36 + 4)[0]
        self.assertEqual(struct.unpack_from("<I", coded, off + 19)[0], 3)
        self.assertEqual(struct.unpack_from("<I", coded, off + 23 + 19)[0], 0xFFFFFFFE)
        self.assertEqual(u.delta_code(coded, restore=True), base)

    def test_tables_turn_old_into_new(self):
        old = self.rng.randbytes(5000)
        news = [old, old[:100] + b"new" + old[2000:], self.rng.randbytes(300) + old[10:4000],
                old[2500:] + old[:2500], b""]
        for new in news:
            self.assertEqual(apply_table(old, u.table(old, new)), new)
        # A seek before the start adds nothing for the bytes before 0.
        self.assertEqual(apply_table(b"ABCDEFGH", u.table(
            b"ABCDEFGH", b"abcd\x05\x06IJKLMN", [(4, 0, -6), (8, 0, 0)])), b"abcd\x05\x06IJKLMN")

    def test_diff_and_bundle_fields(self):
        old, new = b"old bytes " * 40, b"new bytes " * 40
        d = u.file_diff(old, new, flags=u.LZMA_TABLE | u.TRAILER, trailer=bytes(range(64)))
        self.assertEqual(d[:4], b"DIFF")
        size, version, flags = struct.unpack_from("<IHH", d, 8)
        self.assertEqual((size, version, flags), (len(d), 2, 12))
        self.assertEqual(struct.unpack_from("<I", d, 4)[0], u.standard_crc(d[8:]))
        self.assertEqual(d[16:24], u.fingerprint(old))
        self.assertEqual(d[48:112], bytes(range(64)))
        filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2}]
        tab = lzma.decompress(d[112:], lzma.FORMAT_RAW, filters=filters)
        self.assertEqual(apply_table(old, tab), new)
        b = u.bdif([d, d[:60]], sizes=[len(d), 100])
        self.assertEqual(struct.unpack_from("<HHI", b, 8), (1, 0, len(b)))
        self.assertEqual(struct.unpack_from("<III", b, 16), (len(d), 100, 0xFFFFFFFF))
        self.assertEqual(b[28:28 + len(d)], d)
        self.assertEqual(struct.unpack_from("<I", b, 4)[0], u.standard_crc(b[8:]))

    def test_difference_extension(self):
        # MD5("") starts d4 1d 8c: 0x8c1dd4 in 6-bit groups from the low end
        # is 20, 55, 1: "U", "3", "B", lowered.
        self.assertEqual(u.difference_extension(b""), "u3b")


if __name__ == "__main__":
    unittest.main()
