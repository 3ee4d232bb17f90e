"""Self-checks of the index file writer (run by CTest)."""
import base64
import hashlib
import os
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from qivgen import index, installed, sign5, source  # noqa: E402


class Index(unittest.TestCase):
    def test_document_round_trip(self):
        e = index.entry("daily.avc", {"RelativeSrvPath": "bases/", "Comment": 'a<b&"c"'},
                        languages=["en", "de"], versions=["5.0"], systems=[("Linux", "6")])
        r = index.registry_entry("base.reg", b"VRrg\x01\x00\x00\x00", kind="VRKEY")
        data = index.document([e, r], settings=[("%BaseFolder%", "path", "/opt/x")])
        root = ET.fromstring(data)
        self.assertEqual(root.tag, "UpdateFiles")
        self.assertEqual(root.get("UpdateDate"), "31012026 1200")
        s, f, g = list(root)
        self.assertEqual((s.get("Name"), s.get("Type"), s.get("Value")),
                         ("%BaseFolder%", "path", "/opt/x"))
        self.assertEqual(f.get("Filename"), "daily.avc")
        self.assertEqual(f.get("Comment"), 'a<b&"c"')
        self.assertEqual([c.tag for c in f], ["LocLang", "LocLang", "FromAppVersion", "OS"])
        self.assertEqual(g.tag, "Registry")
        self.assertEqual(g.get("UpdateType"), "VRKEY")
        self.assertEqual(base64.b64decode(g.get("Body")), b"VRrg\x01\x00\x00\x00")
        # Attributes stay in document order, Filename first.
        self.assertLess(data.index(b'Filename="daily.avc"'), data.index(b"RelativeSrvPath"))

    def test_without_date_and_other_root(self):
        root = ET.fromstring(index.document([], date=None, root="Other"))
        self.assertEqual(root.tag, "Other")
        self.assertIsNone(root.get("UpdateDate"))

    def test_digests_and_signature(self):
        self.assertEqual(base64.b64decode(index.md5_text(b"abc")), hashlib.md5(b"abc").digest())
        pair = sign5.make_key_pair(b"Index writer test key for signature 5")
        data = index.signed_document([pair], [index.entry("a.bin")])
        self.assertEqual(data[:-64], index.document([index.entry("a.bin")]))
        text = index.signature5_text(data)
        self.assertEqual(len(text), 58)
        self.assertEqual(text.encode("latin-1"), data[-60:-2])


class Installed(unittest.TestCase):
    def files(self, folder):
        out = {}
        for base, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(base, name)
                with open(path, "rb") as fh:
                    out[os.path.relpath(path, folder)] = fh.read()
        return out

    def test_variants(self):
        with tempfile.TemporaryDirectory() as tmp:
            sound, damaged, subst = (os.path.join(tmp, x) for x in ("s", "d", "u"))
            installed.write_installed(sound, version=2)
            installed.write_installed(damaged, version=2, damaged=["main.avc"],
                                      missing=["daily.avc"])
            installed.write_installed(subst, primary=None, substituted="subst.xml",
                                      empty_primary=True)
            s, d, u = self.files(sound), self.files(damaged), self.files(subst)
            # The secondary index lists every base by the MD5 of its bytes.
            listed = ET.fromstring(s["bases/bases.xml"])
            self.assertEqual(listed.get("UpdateDate"), "02012026 1200")
            for entry in listed:
                data = s["bases/" + entry.get("Filename")]
                self.assertEqual(entry.get("MD5"), index.md5_text(data))
            # The primary index names the secondary index by its MD5.
            (entry,) = ET.fromstring(s["master.xml"])
            self.assertEqual((entry.get("Filename"), entry.get("UpdateType")), ("bases.xml", "desc"))
            self.assertEqual(entry.get("MD5"), index.md5_text(s["bases/bases.xml"]))
            # Damaged bytes differ from what the same index lists; missing is absent.
            self.assertEqual(d["bases/bases.xml"], s["bases/bases.xml"])
            self.assertNotEqual(d["bases/main.avc"], s["bases/main.avc"])
            self.assertEqual(len(d["bases/main.avc"]), len(s["bases/main.avc"]))
            self.assertNotIn("bases/daily.avc", d)
            # Substituted in place of the primary index, which lists nothing.
            self.assertNotIn("master.xml", u)
            self.assertEqual(list(ET.fromstring(u["subst.xml"])), [])


class Source(unittest.TestCase):
    def test_versions_and_layouts(self):
        pair = sign5.make_key_pair(b"Source tree self-check test key")
        with tempfile.TemporaryDirectory() as tmp:
            v1 = source.write_source(os.path.join(tmp, "1"), version=1, pairs=[pair])
            v2 = source.write_source(os.path.join(tmp, "2"), version=2, pairs=[pair])
            plain = source.write_source(os.path.join(tmp, "p"), version=1, pairs=[pair],
                                        plain=True)
            # The same tree on disk as answered.
            on_disk = {}
            for base, _, names in os.walk(os.path.join(tmp, "1")):
                for name in names:
                    with open(os.path.join(base, name), "rb") as fh:
                        on_disk[os.path.relpath(os.path.join(base, name),
                                                os.path.join(tmp, "1"))] = fh.read()
            self.assertEqual(on_disk, v1)
            # Only main.avc is kept byte for byte from one version to the next.
            same = sorted(p for p in v1 if v1[p] == v2.get(p))
            self.assertEqual(same, ["bases/main.avc"])
            self.assertEqual(sorted(plain), ["bases.xml", "daily.avc", "extra.avc", "main.avc",
                                             "master.xml"])
            # The primary index is signed and names the secondary one by MD5.
            master = v1["index/master.xml"]
            content = master[:-sign5.BLOCK]
            self.assertTrue(sign5.verify_block(content, master[-sign5.BLOCK:], pair["public"]))
            (entry,) = ET.fromstring(content)
            self.assertEqual(entry.get("MD5"), index.md5_text(v1["bases/bases.xml"]))
            # Bases by their signature text and size, or by MD5.
            for e in ET.fromstring(v1["bases/bases.xml"]):
                data = v1["bases/" + e.get("Filename")]
                self.assertEqual(int(e.get("FileSize")), len(data))
                if e.get("MD5"):
                    self.assertEqual(e.get("MD5"), index.md5_text(data))
                else:
                    self.assertEqual(e.get("FileSign"), index.signature5_text(data))

    def test_variants(self):
        pair = sign5.make_key_pair(b"Source tree self-check test key")
        with tempfile.TemporaryDirectory() as tmp:
            sound = source.write_source(os.path.join(tmp, "s"), pairs=[pair])
            odd = source.write_source(os.path.join(tmp, "o"), pairs=[pair], damaged=["daily.avc"],
                                      missing=["main.avc"], components={"extra.avc": "Extra"})
            self.assertNotEqual(odd["bases/daily.avc"], sound["bases/daily.avc"])
            self.assertNotIn("bases/main.avc", odd)
            listed = {e.get("Filename"): e for e in ET.fromstring(odd["bases/bases.xml"])}
            self.assertIn("main.avc", listed)
            self.assertEqual(listed["extra.avc"].get("ComponentID"), "Extra")
            big = source.write_source(os.path.join(tmp, "b"), pairs=[pair], count=3, size=1000)
            self.assertEqual(sorted(p for p in big if p.endswith(".avc")),
                             ["bases/base000.avc", "bases/base001.avc", "bases/base002.avc"])
            self.assertEqual(len(big["bases/base001.avc"]), 1000 + sign5.BLOCK)


if __name__ == "__main__":
    unittest.main()
