""""VRsw" containers and the encoders of the stages.

A container: "VRsw", u16 header length, header text. A stage header:
"VRsw", u16 stage id, the stage's parameters. A layered stream nests stages
from the outside in; the stage header with id 0 ends the layering and the
payload (a data-tree stream) follows it.

    wrap(payload, ["crc", "pack"])   CRC blocks outside, packed data inside
    container_file(payload, text, stages)
"""
import struct

from . import lz
from .crc import block_crc

MAGIC = b"VRsw"
RAW = 0
PACKER = 1
CRC = 2
ENCRYPTER = 4
SCRAMBLE_SEED = 0xB7E1
DEFAULT_BLOCK = 4096


def container_header(text=b""):
    if isinstance(text, str):
        text = text.encode()
    return MAGIC + struct.pack("<H", len(text)) + bytes(text)


def stage_header(stage_id, params=b""):
    return MAGIC + struct.pack("<H", stage_id) + bytes(params)


def crc_blocks(data, block_size=DEFAULT_BLOCK, terminate=True, chunks=None):
    """CRC-framed blocks of `data`: CRC (u32), length (u16), bytes. `chunks`
    may give the block lengths to use; a final block of length 0 ends the
    data when `terminate`."""
    out = bytearray()
    pos = 0
    sizes = list(chunks or [])
    while pos < len(data):
        n = sizes.pop(0) if sizes else min(block_size, 0xFFFF)
        part = data[pos:pos + n]
        out += struct.pack("<IH", block_crc(part), len(part)) + part
        pos += n
    if terminate:
        out += struct.pack("<IH", 0, 0)
    return bytes(out)


def scramble(data, seed=SCRAMBLE_SEED):
    """XOR with the keystream: one 16-bit register value per 16-bit word,
    low byte on the first byte; reg = (reg >> 1) | (((reg ^ reg >> 1) & 1) << 15).
    Applying it twice gives the data back."""
    out = bytearray(data)
    reg = seed
    for i in range(0, len(out), 2):
        out[i] ^= reg & 0xFF
        if i + 1 < len(out):
            out[i + 1] ^= reg >> 8
        reg = (reg >> 1) | (((reg ^ (reg >> 1)) & 1) << 15)
    return bytes(out)


def encode_stage(name, inner, block_size=DEFAULT_BLOCK, marker_every=0):
    """Stage header, parameters and encoded data of one stage around `inner`."""
    if name == "crc":
        return stage_header(CRC, struct.pack("<IH", block_size, 0)) + crc_blocks(inner, block_size)
    if name == "scramble":
        return stage_header(ENCRYPTER, struct.pack("<H", 0)) + scramble(inner)
    if name == "pack":
        return stage_header(PACKER, struct.pack("<IH", lz.HISTORY, 0)) + lz.pack(inner, marker_every)
    raise ValueError("unknown stage %r" % name)


def wrap(payload, stages=(), **options):
    """A layered stream: `stages` named from the outside in ("crc",
    "scramble", "pack"), then the raw-data stage header and the payload."""
    inner = stage_header(RAW) + bytes(payload)
    for name in reversed(list(stages)):
        inner = encode_stage(name, inner, **options)
    return inner


def container_file(payload, text=b"", stages=(), **options):
    """A whole container file: header, then the layered stream. A file for
    the direct loader uses no stages."""
    return container_header(text) + wrap(payload, stages, **options)
