"""Self-checks of the GOST primitives and the signature 6 writer (run by CTest)."""
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from qivgen import container, datatree, gost, zern  # noqa: E402


class Gost(unittest.TestCase):
    def test_published_hash_examples(self):
        cases = [
            ("test", b"This is message, length=32 bytes",
             "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"),
            ("test", b"Suppose the original message has length = 50 bytes",
             "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"),
            ("test", b"", "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"),
            ("cryptopro", b"", "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"),
            ("cryptopro", b"abc",
             "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"),
        ]
        for params, message, digest in cases:
            self.assertEqual(gost.hash(message, params).hex(), digest)

    def test_start_value_chains(self):
        h = gost.hash(b"abc")
        self.assertEqual(gost.chain(b"abc", [b"x"]), gost.hash(b"x", start=h))
        self.assertNotEqual(gost.hash(b"x", start=h), gost.hash(b"x"))

    def test_published_signature_example(self):
        c = gost.CURVES["test"]
        d = 55441196065363246126355624130324183196576709222340016572108097750006097525544
        e = 20798893674476452017134061561508270130637142515379653289952617252661468872421
        k = 53854137677348463731403841147996619241504003434302020712960838528893196233395
        r, s = gost.sign_number(e, d, "test", k)
        self.assertEqual(r, 29700980915817952874371204983938256990422752107994319651632687982059210933395)
        self.assertEqual(s, 574973400270084654178925310019147038455227042649098563933718999175515839552)
        Q = gost.point("test", d)
        self.assertTrue(gost.verify_number(e, r, s, Q, "test"))
        self.assertFalse(gost.verify_number(e ^ 1, r, s, Q, "test"))
        self.assertEqual(Q[0] % c["p"], Q[0])

    def test_sign_and_verify_on_the_product_curve(self):
        pair = gost.make_key_pair()
        digest = gost.hash(b"data")
        sig = gost.sign(digest, pair["private"])
        self.assertTrue(gost.verify(digest, sig, pair["public"]))
        self.assertFalse(gost.verify(gost.hash(b"date"), sig, pair["public"]))


class Zern(unittest.TestCase):
    def test_registry_layout(self):
        pair = zern.key_pair()
        reg = zern.registry(0x10, hashes=[bytes(32)], signer=pair, additional=True)
        self.assertEqual(reg[:4], b"VRrg")
        self.assertEqual(struct.unpack_from("<I", reg, 4)[0], 0x80001001)
        self.assertEqual(reg[8:12], container.MAGIC)
        block = reg[-zern.BLOCK:]
        self.assertEqual(block[:4], b"\r\n;:")
        self.assertEqual(block[-2:], b"%%")
        raw = zern.sign5.text_decode(block[4:92].decode(), zern.ALPHABET)
        self.assertEqual(raw[:2], bytes([1, 64]))
        digest = gost.hash(reg[:-zern.BLOCK])
        self.assertTrue(gost.verify(digest, raw[2:66], pair["public"]))

    def test_file_name_property(self):
        self.assertEqual(zern.name_property("/x/Daily.AVC"), "daily.avc".encode("utf-16-le") + b"\0\0")
        pair = zern.key_pair()
        signed = zern.sign_object(b"content", pair, file_name="A.B")
        raw = zern.sign5.text_decode(signed[-90:-2].decode(), zern.ALPHABET)
        digest = gost.chain(b"content", [zern.name_property("a.b")])
        self.assertTrue(gost.verify(digest, raw[2:], pair["public"]))

    def test_key_entries(self):
        entry = zern.key_entry(3, bytes(64), zern.SECOND)
        self.assertEqual(entry.id, datatree.make_id(42, 3))
        self.assertIn((zern.P_TYPE, zern.SECOND), entry.props)


if __name__ == "__main__":
    unittest.main()
