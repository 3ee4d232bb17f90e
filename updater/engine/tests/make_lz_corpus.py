"""Writes the LZ corpus of the engine's tests: for each case NAME the input
NAME.bin and its packed form NAME.lz made by qivgen's port of the updater's
packer. Usage: make_lz_corpus.py OUTDIR"""
import os
import random
import sys

from qivgen import lz

WORDS = ("update base file signature index record source proxy transaction "
         "rollback the a of to and in is for with on packed difference").split()


def text(rng, size):
    out = []
    length = 0
    while length < size:
        w = rng.choice(WORDS)
        out.append(w)
        length += len(w) + 1
        if rng.random() < 0.08:
            out.append("\n")
    return " ".join(out).encode()[:size]


def base_like(rng, size):
    """Blocks as base files hold them: records with small fields, name
    strings, code-like random bytes, zero padding."""
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            for _ in range(rng.randrange(4, 40)):
                out += rng.randrange(1 << 16).to_bytes(2, "little") + bytes(2)
                out += rng.randrange(256).to_bytes(4, "little")
        elif kind == 1:
            out += b"Trojan." + text(rng, rng.randrange(8, 40)) + b"\0"
        elif kind == 2:
            out += rng.randbytes(rng.randrange(16, 600))
        else:
            out += bytes(rng.randrange(1, 300))
    return bytes(out[:size])


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(4242)
    block = rng.randbytes(8192)
    cases = {
        "one": b"Q",
        "two": b"QQ",
        "random": rng.randbytes(5000),
        "text": text(rng, 40000),
        "runs": b"a" * 300 + b"b" + bytes(9000) + b"xy" * 700 + b"\xff" * 257,
        "reach": block + block[:600] + rng.randbytes(300) + block[100:400],
        "near256": bytes(rng.randbytes(256)) * 3 + rng.randbytes(256)[:2] * 2,
        "past16k": base_like(rng, 20000),
        "slides": base_like(rng, 70000) + bytes(5000) + text(rng, 30000),
        "mib": base_like(rng, 1 << 20),
    }
    for name, data in cases.items():
        with open(os.path.join(outdir, name + ".bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(outdir, name + ".lz"), "wb") as f:
            f.write(lz.pack_exact(data))


if __name__ == "__main__":
    main(sys.argv[1])
