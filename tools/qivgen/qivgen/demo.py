#!/usr/bin/env python3
"""Writes the demo bases of the project: a complete, signed bases folder and a
folder of files to scan with it.

    python3 -m qivgen.demo <output folder>

writes
    <output>/bases/ovu.vnd       signed with the demo trust key; lists the
                                 demo bases key as the further key
    <output>/bases/ovu.set, ovu_ext.set, ovu_x.set
                                 set files, signed with the demo bases key
    <output>/bases/demo.avc      the base file of the test threats (signed)
    <output>/bases/demo_ext.avc  a second base file of the extended sets
    <output>/trusted.key         the demo trust key (public half, text form):
                                 the value of the engine's trusted-key
                                 setting that accepts these bases
    <output>/threats.txt, names.txt  the threats the bases carry, and every
                                 name of their names block
    <output>/files/              files to scan

Both key pairs are made afresh on every run and their private halves are
thrown away once the files are signed: no private key whose public half any
default trusts is ever written.

Threats of the demo bases (file records of kind 4 on the first entry of a
file, the whole file, whose first 1024 bytes are the page header):
    "EICAR-Test-File"  the standard 68-byte anti-virus test string at the
                       start of a file (trailing blanks allowed)
    "Demo-Variant"     warning level: the first 16 bytes of the variant
                       marker match, the next 16 do not (a near miss)
    "Demo-Curable"     cured by its module, which overwrites the first 16
                       bytes of the file (so the record no longer matches)
    "Demo-Inside-Archive"  found only inside an entry of the toy archive
                       ("QAR1" format, extractor record "QAR"; needs the
                       archives option)

The tests of the engine wrapper and the setup build this folder; the README's
demo scans <output>/files with it.
"""

import os
import shutil
import sys
import tempfile

from . import bases, container, datatree, sign5

EICAR = bases.EICAR
EICAR_NAME = bases.EICAR_NAME
VARIANT_NAME = "Demo-Variant"
CURABLE_NAME = "Demo-Curable"
INSIDE_NAME = "Demo-Inside-Archive"
ARCHIVE_NAME = "QAR"

VARIANT_HEAD = b"QIV-DEMO-VARIANT"          # what the record's first check sees
VARIANT_BODY = b"-ORIGINAL-BODY!!"          # what its second check wants
VARIANT_FILE = VARIANT_HEAD + b"-CHANGED-BODY!!!" + b"\n"
CURABLE_MARK = b"QIV-DEMO-CURABLE-MARKER-0123456789"
INSIDE_MARK = b"QIV-DEMO-INSIDE-ARCHIVE-MARKER-01"

# Ids of "ovu.vnd": the root node and its array of further public keys
# (binary values).
VND_ROOT_ID = 0x01080004
VND_KEYS_ID = 0x6A080009

# Code modules of the generator's module folder (tools/modules).
CURE_MODULE = "cure_rewrite"
EXTRACTOR_MODULE = "toy_extract"

DATE = [2026, 12, 16, 12, 0, 0, 0]
DATE_EXT = [2026, 12, 17, 8, 30, 0, 0]


def demo_description():
    """The bases folder as a description for qivgen.bases.build_folder, the
    threats it carries and every name of its names block (threats, packers,
    extractors), in order."""
    names = [EICAR_NAME, VARIANT_NAME, CURABLE_NAME, INSIDE_NAME, ARCHIVE_NAME]
    records = [
        bases.eicar_record(),
        # Near miss: the first check passes on the head, the second wants a
        # body the demo file does not have.
        bases.signature_record(VARIANT_HEAD + VARIANT_BODY, VARIANT_NAME, split=len(VARIANT_HEAD)),
    ]
    # The curable threat: its module overwrites the first 16 bytes of the
    # file, after which the record no longer matches.
    records.append(bases.signature_record(CURABLE_MARK, CURABLE_NAME, module=0))
    # Found only in an entry of the toy archive: the archive itself starts
    # with its own magic.
    records.append(bases.signature_record(INSIDE_MARK, INSIDE_NAME))
    blocks = [
        {"type": "modules", "kind": 4, "modules": [CURE_MODULE]},
        {"type": "records", "kind": 7,
         "records": [{"k": 0, "mask": 0xFF, "module": 0, "name": ARCHIVE_NAME}]},
        {"type": "modules", "kind": 7, "modules": [EXTRACTOR_MODULE]},
    ]
    threats = [EICAR_NAME, VARIANT_NAME, CURABLE_NAME, INSIDE_NAME]
    base = {
        "prefix": "QIV demo bases\r\n",
        "date": DATE,
        "blocks": [{"type": "names", "lines": ["# QIV demo threats"] + names, "packed": True},
                   {"type": "records", "kind": 4, "records": records, "packed": True}]
                  + blocks,
    }
    ext = {
        "prefix": "QIV demo bases, extended\r\n",
        "date": DATE_EXT,
        # The standard entry points come from demo.avc; a second copy would
        # define every name again.
        "std_entry": False,
        "blocks": [{"type": "names", "lines": ["# extended set: no threats of its own"]}],
    }
    description = {
        "bases": {"demo.avc": base, "demo_ext.avc": ext},
        "sets": {
            "ovu.set": {"verdicts": "1f", "lines": ["; QIV demo set", "demo.avc"]},
            "ovu_ext.set": {"lines": ["demo.avc", "demo_ext.avc"]},
            "ovu_x.set": {"lines": ["demo.avc", "demo_ext.avc"]},
        },
    }
    return description, threats, names


def vnd_bytes(further_keys, trust_pair):
    """The signed "ovu.vnd": a container whose tree's root lists the further
    public keys (binary form)."""
    root = datatree.Node(VND_ROOT_ID, None, [(VND_KEYS_ID, list(further_keys))])
    stream = datatree.write_stream(root, 0)
    return sign5.sign(container.container_file(stream, b"QIV demo bases"), [trust_pair])


def toy_archive(entries):
    """The toy archive format of the test extractor: "QAR1", then per entry
    u8 name length, the name, u32 data length, the data."""
    out = bytearray(b"QAR1")
    for name, data in entries:
        raw = name.encode()
        out += bytes([len(raw)]) + raw + len(data).to_bytes(4, "little") + data
    return bytes(out)


def demo_files(folder):
    os.makedirs(folder, exist_ok=True)
    files = {
        "eicar.com": EICAR,
        "eicar_padded.txt": EICAR + b"   \r\n",
        "clean.txt": b"Nothing to see here: a plain text file.\n" * 8,
        "variant.bin": VARIANT_FILE,
        "inside.qar": toy_archive([("readme.txt", b"A clean entry.\n"),
                                   ("inner.bin", INSIDE_MARK + b"\n")]),
        "curable.bin": CURABLE_MARK + b"\n" + b"payload of the curable demo file\n",
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def build_demo(output):
    bases_folder = os.path.join(output, "bases")
    if os.path.isdir(bases_folder):
        shutil.rmtree(bases_folder)
    os.makedirs(bases_folder)
    work = tempfile.mkdtemp(prefix="qivdemo-")
    try:
        trust = sign5.make_key_pair(b"QIV demo trust key, test only")
        signer = sign5.make_key_pair(b"QIV demo bases key, test only")
        signer_file = os.path.join(work, "bases-key.json")
        sign5.save_key_pair(signer, signer_file)
        description, threats, names = demo_description()
        description["sign_keys"] = [signer_file]
        bases.build_folder(description, bases_folder)
        with open(os.path.join(bases_folder, "ovu.vnd"), "wb") as f:
            f.write(vnd_bytes([signer["public"]], trust))
        with open(os.path.join(output, "trusted.key"), "w") as f:
            f.write(sign5.key_text(trust["public"]) + "\n")
        with open(os.path.join(output, "threats.txt"), "w") as f:
            f.write("\n".join(threats) + "\n")
        with open(os.path.join(output, "names.txt"), "w") as f:
            f.write("\n".join(names) + "\n")
        demo_files(os.path.join(output, "files"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return threats


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    build_demo(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
