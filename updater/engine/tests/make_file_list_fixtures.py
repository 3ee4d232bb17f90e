"""Writes the fixtures of the file list, change status, local enumeration
and update need tests with the qivgen generator.

    python3 make_file_list_fixtures.py OUTDIR

OUTDIR/lists/filters.xml     one entry per download filter (names tell which)
OUTDIR/lists/dup.xml         the same file twice (sizes 1 and 2)
OUTDIR/lists/dup2.xml        that file again (size 3) and another one
OUTDIR/lists/empty.xml       zero bytes
OUTDIR/lists/nofiles.xml     a well-formed index without entries
OUTDIR/lists/components.xml  files of the components X;Y, x, Y and Y;Z
OUTDIR/installed/<case>/     installed product folders (qivgen.installed)
OUTDIR/dates/v0.xml v1.xml v2.xml  primary indexes dated 31.12.2025,
                                   1.1.2026 and 2.1.2026 (one base each)
OUTDIR/sign/test.key         signature 5 public test key
OUTDIR/sign/signed.dat       a file signed with it; its FileSign text in
OUTDIR/sign/signed.sig
OUTDIR/sign/first.keys base.reg second.reg typed.reg  signature 6 key chain;
                             typed.reg lists listed.avc
OUTDIR/sign/listed.avc       a base listed in typed.reg
OUTDIR/sign/inside.avc       a base signed inside
"""
import os
import sys

from qivgen import gost, index, installed, sign5, zern

OUT = sys.argv[1]


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(data)


e = index.entry
FILTERS = [
    e("plain.avc"),
    e("lang_de_empty.avc", languages=["de", ""]),
    e("lang_En.avc", languages=["En"]),
    e("lower_en.avc", languages=["en"]),
    e("build_100_200.avc", {"ApplicationID": "100-200"}),
    e("comp_core.avc", {"ComponentID": "Core"}),
    e("ver_5_7_13.avc", versions=["5.7.13"]),
    e("os_linux.avc", systems=[("Linux", "")]),
    e("os_linux6.avc", systems=[("Linux", "6")]),
    e("os_windows.avc", systems=[("Windows", "")]),
    e("optional_base.avc", {"UpdateObligation": "optional"}),
    e("patch.bin", {"UpdateType": "patch"}),
    e("optional_patch.bin", {"UpdateType": "patch", "UpdateObligation": "optional"}),
    e("index.xml", {"UpdateType": "desc"}),
    e("inline.txt", {"Body": index.b64(b"inline")}),
    e("app_kav.avc", {"ApplicationID": "KAV"}, versions=["5.7"]),
]
write("lists/filters.xml", index.document(FILTERS))
write("lists/dup.xml", index.document([e("same.avc", {"FileSize": 1}),
                                       e("same.avc", {"FileSize": 2})]))
write("lists/dup2.xml", index.document([e("SAME.avc", {"FileSize": 3}), e("other.avc")]))
write("lists/empty.xml", b"")
write("lists/nofiles.xml", index.document([]))
write("lists/components.xml", index.document([
    e("xy.avc", {"ComponentID": "X;Y"}), e("x.avc", {"ComponentID": "x"}),
    e("y.avc", {"ComponentID": "Y"}), e("yz.avc", {"ComponentID": "Y;Z"}), e("none.avc")]))

# ---- installed product folders --------------------------------------------------
installed.write_installed(os.path.join(OUT, "installed/sound"), version=1, filtered=True)
installed.write_installed(os.path.join(OUT, "installed/none"), primary=None)
installed.write_installed(os.path.join(OUT, "installed/substituted"), primary=None,
                          substituted="subst.xml")
installed.write_installed(os.path.join(OUT, "installed/empty"), empty_primary=True)
installed.write_installed(os.path.join(OUT, "installed/damaged"), damaged=["main.avc"])
installed.write_installed(os.path.join(OUT, "installed/missing"), missing=["daily.avc"])
installed.write_installed(os.path.join(OUT, "installed/mirror"), mirror=True)
installed.write_installed(os.path.join(OUT, "installed/mirror-filtered"), mirror=True,
                          filtered=True)

# ---- primary indexes of three dates ---------------------------------------------
for version in (0, 1, 2):
    data = installed.base_bytes("daily.avc", version)
    write("dates/v%d.xml" % version, index.document(
        [e("daily.avc", {"MD5": index.md5_text(data), "FileSize": len(data)})],
        date=installed.DATES[version]))

# ---- signatures -----------------------------------------------------------------
key = sign5.make_key_pair(b"File list test key for signature 5")
write("sign/test.key", key["public"])
signed = sign5.sign(b"A base signed with signature 5.\n" * 20, [key])
write("sign/signed.dat", signed)
write("sign/signed.sig", index.signature5_text(signed).encode("latin-1"))

first, second, obj = zern.key_pair(), zern.key_pair(), zern.key_pair()
TYPE = 0x10
first_keys = zern.registry(zern.BASE, keys=[zern.key_entry(1, first["public"], zern.BASE)])
base_reg = zern.registry(zern.BASE, keys=[zern.key_entry(1, second["public"], zern.SECOND)],
                         signer=first)
second_reg = zern.registry(zern.SECOND, keys=[zern.key_entry(7, obj["public"], TYPE)],
                           signer=second)
write("sign/first.keys", first_keys)
write("sign/base.reg", base_reg)
write("sign/second.reg", second_reg)
listed = b"A base listed in a signature 6 registry.\n" * 40
write("sign/listed.avc", listed)
write("sign/typed.reg", zern.registry(
    TYPE, hashes=[gost.chain(listed, [zern.name_property("listed.avc")])], signer=obj,
    additional=True))
write("sign/inside.avc", zern.sign_object(b"A base signed inside.\n" * 30, obj,
                                          file_name="inside.avc"))
