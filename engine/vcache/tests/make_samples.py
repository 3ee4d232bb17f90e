#!/usr/bin/env python3
"""Builds the sample files of the content-key tests.

For every format it writes a base file and variants: "<name>.same" differs
from the base only in bytes the key leaves out, "<name>.diff" in bytes it
covers. "expected.txt" lists, for samples keyed over their whole content,
the name given to the key and the key that MD5 gives here independently of
the C++ code. Usage: make_samples.py OUT_DIR NASM PE_SOURCE
"""
import hashlib
import io
import os
import random
import struct
import subprocess
import sys
import zipfile


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def patched(data, offset, value):
    b = bytearray(data)
    b[offset] = value
    return bytes(b)


def fold(digest):
    return bytes(digest[i] ^ digest[i + 8] for i in range(8)).hex()


def whole_key(name, data):
    return fold(hashlib.md5(name.lower().encode() + data).digest())


def nasm(out, tool, source, name, **defines):
    target = os.path.join(out, name)
    args = [tool, "-f", "bin", "-o", target]
    args += ["-D%s=%s" % (k, v) for k, v in defines.items()]
    subprocess.run(args + [source], check=True)


def pe_samples(out, tool, source):
    nasm(out, tool, source, "pe")
    nasm(out, tool, source, "pe.same", TIMESTAMP="0x60000000", CHECKSUM="0xABCD", LINKER="9",
         RESOURCE_RVA="0x1100")
    nasm(out, tool, source, "pe.diff", CODEBYTE="0xCC")
    nasm(out, tool, source, "pe_overlay_mid", OVERLAY_MID="0x55")
    nasm(out, tool, source, "pe_odd", SECTION_FLAGS="0xE0000020")
    nasm(out, tool, source, "pe_odd_overlay_mid", SECTION_FLAGS="0xE0000020", OVERLAY_MID="0x55")


def dos_jumps():
    # MZ without a new header; the entry jumps 0x40 -> 0x200 -> 0x600 -> 0xA00.
    data = bytearray(4096)
    struct.pack_into("<2sHHHH", data, 0, b"MZ", 0, 8, 0, 4)
    struct.pack_into("<H", data, 24, 0x1C)

    def jump(at, to):
        data[at] = 0xE9
        struct.pack_into("<H", data, at + 1, (to - at - 3) & 0xFFFF)

    jump(0x40, 0x200)
    jump(0x200, 0x600)
    jump(0x600, 0xA00)
    for i in range(0xA00, 0xA00 + 512):
        data[i] = (i * 7) & 0xFF
    base = bytes(data)
    return base, patched(base, 0x300, 0x5A), patched(base, 0xA05, 0x00)


def elf():
    entry_off = 0x80
    size = 8192
    data = bytearray(size)
    data[0:16] = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    struct.pack_into("<HHIIIIIHHHHHH", data, 16, 2, 3, 1, 0x08048000 + entry_off, 52, 0, 0, 52, 32, 1, 40, 0, 0)
    struct.pack_into("<IIIIIIII", data, 52, 1, 0, 0x08048000, 0x08048000, size, size, 5, 0x1000)
    code = bytes([0x31, 0xC0, 0x40, 0x89, 0xC3, 0xCD, 0x80])
    data[entry_off:entry_off + len(code)] = code
    base = bytes(data)
    return base, patched(base, 5000, 0x77), patched(base, entry_off, 0xCC)


def dos_driver():
    data = bytearray(2000)
    struct.pack_into("<HHHHH8s", data, 0, 0xFFFF, 0xFFFF, 0x8000, 0x100, 0x200, b"QIVDRV$ ")
    for i in range(0x100, 0x400):
        data[i] = (i * 3) & 0xFF
    base = bytes(data)
    return base, patched(base, 1500, 0x42), patched(base, 0x100, 0x55)


def lnk(times=0, item_fill=0x41, net_offset=0, path=b"C:\\qiv\\target.exe"):
    header = struct.pack("<I16sIIQQQIIIH10s", 0x4C,
                         bytes.fromhex("0114020000000000C000000000000046"),
                         0x3, 0x20, times, times + 1, times + 2, 1234, 0, 1, 0, bytes(10))
    items = bytes([item_fill]) * 20 + b"\x00\x00"
    id_list = struct.pack("<H", len(items)) + items
    body = path + b"\x00"
    info_header = 28
    info = struct.pack("<IIIIIII", info_header + len(body), info_header, 1, 0, info_header, net_offset, 0) + body
    return header + id_list + info


def truetype(table_byte=0x10, checksum=0x1234):
    tables = [(b"head", 54), (b"name", 100)]
    offset = 12 + 16 * len(tables)
    directory = struct.pack(">IHHHH", 0x00010000, len(tables), 32, 1, 0)
    body = b""
    for tag, length in tables:
        directory += struct.pack(">4sIII", tag, checksum, offset + len(body), length)
        padded = (length + 3) & ~3
        body += bytes([table_byte]) * padded
    return directory + body


def compound(dir_sectors=1, data_sectors=6):
    sectors = 1 + dir_sectors + data_sectors
    header = bytearray(512)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<IIIIIIIII", header, 0x2C, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0, 0)
    for i in range(1, 109):
        struct.pack_into("<I", header, 0x4C + 4 * i, 0xFFFFFFFF)
    fat = [0xFFFFFFFF] * 128
    fat[0] = 0xFFFFFFFD
    for s in range(1, 1 + dir_sectors):
        fat[s] = s + 1 if s < dir_sectors else 0xFFFFFFFE
    fat_bytes = struct.pack("<128I", *fat)
    body = fat_bytes
    for s in range(dir_sectors):
        entry = "Root Entry".encode("utf-16-le").ljust(64, b"\0") + struct.pack("<HBB", 22, 5, 1)
        body += (entry + bytes([s]) * 44).ljust(512, b"\xEE")
    for s in range(data_sectors):
        body += bytes([0x30 + s]) * 512
    data = bytes(header) + body
    assert len(data) == 512 * (sectors + 1)
    return data


def rar(ftime=0x5A3B2C1D, end_crc=0x1234):
    data = b"Rar!\x1a\x07\x00"
    data += struct.pack("<HBHHHI", 0x90CF, 0x73, 0, 13, 0, 0)
    payload = bytes(range(256)) * 8
    name = b"docs\\report.txt"
    fixed = struct.pack("<HBHHIIBIIBBHI", 0xABCD, 0x74, 0x8000, 32 + len(name), len(payload), len(payload),
                        2, 0xDEADBEEF, ftime, 29, 0x30, len(name), 0x20)
    data += fixed + name + payload
    data += struct.pack("<HBHH", end_crc, 0x7B, 0x4000, 7)
    return data


def chm(chunk_size=4096, content_mid=0x11, content_first=0x22):
    header_len = 0x60
    dir_off = header_len
    dir_len = 0x54 + chunk_size
    content_base = dir_off + dir_len
    content_off, content_len = 0x100, 10000
    control_off, control_len = 0x80, 28
    reset_off, reset_len = 0x20, 40
    itsf = struct.pack("<4sIIIII16s16sQQQQQ", b"ITSF", 3, header_len, 1, 0x12345678, 0x409, bytes(16),
                       bytes(16), 0, 0, dir_off, dir_len, content_base)
    assert len(itsf) == header_len
    itsp = struct.pack("<4sIIIIIIiIIiII16sIiii", b"ITSP", 1, 0x54, 10, chunk_size, 2, 1, -1, 0, 0, -1, 1,
                       0x409, bytes(16), 0x54, -1, -1, -1)
    assert len(itsp) == 0x54

    def encint(v):
        groups = [v & 0x7F]
        v >>= 7
        while v:
            groups.append(0x80 | (v & 0x7F))
            v >>= 7
        return bytes(reversed(groups))

    def entry(name, offset, length):
        n = name.encode()
        return bytes([len(n)]) + n + encint(0) + encint(offset) + encint(length)

    prefix = "::DataSpace/Storage/"
    entries = entry("/", 0, 0)
    entries += entry(prefix + "MSCompressed/Content", content_off, content_len)
    entries += entry(prefix + "MSCompressed/ControlData", control_off, control_len)
    entries += entry(prefix + "MSCompressed/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/ResetTable",
                     reset_off, reset_len)
    pmgl = struct.pack("<4sIIii", b"PMGL", 0, 0, -1, -1) + entries
    pmgl = pmgl.ljust(chunk_size, b"\0")
    content = bytearray(content_off + content_len)
    for i in range(len(content)):
        content[i] = (i * 13) & 0xFF
    content[content_off] = content_first
    content[content_off + 5000] = content_mid
    return itsf + itsp + pmgl + bytes(content)


def zips():
    def build(entries):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name, data, method in entries:
                info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
                info.compress_type = method
                z.writestr(info, data)
        return buf.getvalue()

    small = build([("a.txt", b"hello qiv " * 20, zipfile.ZIP_STORED)])
    rnd = random.Random(7)
    noise = bytes(rnd.getrandbits(8) for _ in range(20000))
    large = build([("noise.bin", noise, zipfile.ZIP_DEFLATED), ("b.txt", b"tail" * 10, zipfile.ZIP_STORED)])
    data_start = 30 + len("noise.bin")
    same = patched(large, data_start + 500, large[data_start + 500] ^ 0xFF)
    diff = patched(large, data_start + 10, large[data_start + 10] ^ 0xFF)
    # The end record's central-directory size (u32 at +12) claims far more
    # than the file holds.
    eocd = large.rfind(b"PK\x05\x06")
    bad = bytearray(large)
    struct.pack_into("<I", bad, eocd + 12, 0xFFFFFF00)
    no_end = bytearray(large)
    no_end[eocd:eocd + 4] = b"PK\x05\x07"
    return small, large, same, diff, bytes(bad), bytes(no_end)


INF = (b"[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\nProvider=%QIV%\r\n\r\n"
       b"[Strings]\r\nQIV=\"Velmor\"\r\n")
INF_OPEN = b"[Version]\r\nSignature=\"$Windows NT\r\nClass=Net\r\nProvider=%QIV%\r\n\r\n"
DESKTOP_INI = b"[.ShellClassInfo]\r\nIconResource=C:\\qiv.ico,0\r\n"
TEXT = b"just some words of a plain text file\n" * 10


def main():
    out, tool, source = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    pe_samples(out, tool, source)
    for name, (base, same, diff) in {"dosjump": dos_jumps(), "elf": elf(), "dosdrv": dos_driver()}.items():
        write(out, name, base)
        write(out, name + ".same", same)
        write(out, name + ".diff", diff)
    write(out, "lnk", lnk())
    write(out, "lnk.same", lnk(times=0x01D5000000000000, item_fill=0x5A, net_offset=0x77))
    write(out, "lnk.diff", lnk(path=b"C:\\qiv\\other_.exe"))
    write(out, "ttf", truetype())
    write(out, "ttf.same", truetype(table_byte=0x20))
    write(out, "ttf.diff", truetype(checksum=0x4321))
    bad_ttf = bytearray(truetype())
    bad_ttf += b"\0\0\0\0"
    write(out, "ttf_badlen", bytes(bad_ttf))
    ole = compound()
    write(out, "ole2", ole)
    write(out, "ole2.same", patched(ole, 512 * 6 + 7, 0x99))
    write(out, "ole2.diff", patched(ole, 512 * 2 + 100, 0x99))
    write(out, "ole2_dir16", compound(dir_sectors=16))
    write(out, "ole2_dir17", compound(dir_sectors=17))
    write(out, "rar", rar())
    write(out, "rar.same", rar(end_crc=0x4321))
    write(out, "rar.diff", rar(ftime=0x5A3B2C1E))
    write(out, "chm", chm())
    write(out, "chm.same", chm(content_mid=0x12))
    write(out, "chm.diff", chm(content_first=0x23))
    write(out, "chm_bigchunk", chm(chunk_size=8192))
    small, large, same, diff, bad, no_end = zips()
    write(out, "zip_small", small)
    write(out, "zip", large)
    write(out, "zip.same", same)
    write(out, "zip.diff", diff)
    write(out, "zip_badcd", bad)
    write(out, "zip_noend", no_end)
    write(out, "inf", INF)
    write(out, "inf_open", INF_OPEN)
    write(out, "desktop.ini", DESKTOP_INI)
    write(out, "text", TEXT)
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("zip_small zip_small %s\n" % whole_key("zip_small", small))
        f.write("inf inf %s\n" % whole_key("inf", INF))
        f.write("desktop.ini desktop.ini %s\n" % whole_key("desktop.ini", DESKTOP_INI))
        # Without an end record in its last 4096 bytes a ZIP is keyed by its name alone.
        f.write("zip_noend zip_noend %s\n" % whole_key("zip_noend", b""))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
