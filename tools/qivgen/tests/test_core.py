"""Self-checks of the generator's core encoders (run by CTest)."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from qivgen import container, crc, datatree as dt, lz, sign5  # noqa: E402
from qivgen.datatree import Node, make_id  # noqa: E402


class Core(unittest.TestCase):
    def test_crc_register_is_the_complement_of_crc32(self):
        data = b"123456789"
        self.assertEqual(crc.crc_register(data), zlib.crc32(data) ^ 0xFFFFFFFF)

    def test_lz_round_trips_and_uses_every_token(self):
        samples = [b"", b"a", b"ab" * 3000, os.urandom(5000) + b"q" * 9000, bytes(range(256)) * 40]
        for data in samples:
            packed = lz.pack(data, marker_every=5)
            self.assertEqual(lz.unpack(packed), data)
        self.assertLess(len(lz.pack(b"ab" * 3000)), 400)

    def test_updater_packer_streams(self):
        self.assertEqual(lz.pack_exact(b"v"), bytes([5, 0]) + b"v" + bytes([0xFF, 0, 0]))
        self.assertEqual(lz.pack_exact(b"A" * 300),
                         bytes.fromhex("55 00 41 ff f8 ff ff f8 2a ff 00 00"))
        rng = random.Random(7)
        block = rng.randbytes(3000)
        # Past the window (0x4500) and two slides; matches up to 8192 back.
        samples = [b"xy", rng.randbytes(20000), block * 14, bytes(50000) + block,
                   rng.randbytes(8192) * 2]
        for data in samples:
            self.assertEqual(lz.unpack(lz.pack_exact(data)), data)
        with self.assertRaises(ValueError):
            lz.pack_exact(b"")

    def test_scramble_is_an_involution(self):
        data = os.urandom(1001)
        self.assertEqual(container.scramble(container.scramble(data)), data)
        self.assertNotEqual(container.scramble(data), data)

    def test_check_words(self):
        root = Node(make_id(1, 1), None, props=[(make_id(42, 1), bytes(39))])
        s = dt.write_stream(root, 64)
        self.assertEqual(len(s), 68)
        self.assertEqual(struct.unpack_from("<I", s, 64)[0], crc.crc_register(s[10:64]))

    def test_signatures_verify_and_fail_when_changed(self):
        pair = sign5.make_key_pair(b"Self test key for qivgen")
        content = b"data" * 100
        block = sign5.signature_block(content, pair)
        self.assertTrue(sign5.verify_block(content, block, pair["public"]))
        self.assertFalse(sign5.verify_block(content + b"x", block, pair["public"]))
        text = sign5.key_text(pair["public"])
        self.assertEqual(sign5.text_decode(text[4:]), pair["public"])

    def test_command_line(self):
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
            run = lambda *a: subprocess.run([sys.executable, "-m", "qivgen"] + list(a),
                                            check=True, env=env, capture_output=True)
            run("keygen", "Command line test key 01", d + "/k.json", d + "/k.pub", "--text")
            with open(d + "/t.json", "w") as f:
                f.write('{"id": "0x05000001", "value": 7, "props": [["0x28000002", "hi"]],'
                        ' "children": [{"id": 16777217}]}')
            run("tree", d + "/t.json", d + "/t.vrsw", "--interval", "100", "--container", "x",
                "--stages", "crc,pack")
            with open(d + "/t.vrsw", "rb") as f:
                self.assertEqual(f.read(7), b"VRsw\x01\x00x")
            run("sign", d + "/t.vrsw", d + "/k.json", "--out", d + "/t.sig")
            with open(d + "/t.sig", "rb") as f:
                self.assertEqual(f.read()[-2:], b"\xad\xad")
            out = run("dump", d + "/t.json").stdout.decode()
            self.assertIn("node 05000001 u:7", out)
            with open(d + "/p.bin", "wb") as f:
                f.write(b"abcabcabcabc")
            run("lzpack", d + "/p.bin", d + "/p.lz")
            with open(d + "/p.lz", "rb") as f:
                self.assertEqual(lz.unpack(f.read()), b"abcabcabcabc")


if __name__ == "__main__":
    unittest.main()
