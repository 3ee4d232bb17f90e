"""Signature 6: "VRrg" registries and inside signatures of the ZERN library.

A registry: "VRrg", a little-endian header word (bits 0-7 version 1, bits
8-30 the registry type, bit 31 the additional-registry flag), then a
layered container stream (see container.wrap) holding a data tree whose
root (0x01000000) lists either keys (children: byte-string nodes whose value
is a 64-byte GOST R 34.10-2001 public key, with the object-type property
0x091E0001 and any further properties) or hashes (the array property
0x6A140000 of 32-byte hashes). The whole registry carries an inside
signature.

An inside signature: the signed bytes, then a 94-byte block: CR LF ";" ":",
88 characters of the 6-bit text (alphabet below, least significant bits
first) of the bytes 1, 64 and the 64-byte signature (r, s) of the signed
part's GOST R 34.11-94 hash (CryptoPro parameters), then "%%". A file's
hash is followed by its hashing properties: the lower-cased base name of the
file as 16-bit units (each byte one unit) and a zero unit.

    pair = key_pair()
    reg = registry(BASE, keys=[key_entry(1, pair2["public"], SECOND)], signer=pair1)
    signed = sign_object(content, pair, file_name="Daily.avc")
"""
import os
import struct

from . import container, gost, sign5
from .datatree import Array, Node, make_id, write_stream

MAGIC = b"VRrg"
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"
MARKER = b"\r\n;:"
END_MARK = b"%%"
BLOCK = 94

BASE = 0x7FFFFC
SECOND = 0x7FFFFA
KEY_REGISTRY = 0x7FFFF7

ROOT = 0x01000000
P_TYPE = 0x091E0001
P_HASHES = 0x6A140000
STAGES = ("crc", "scramble", "pack")


def key_pair(curve="cryptopro-a"):
    return gost.make_key_pair(curve)


def key_entry(number, public, object_type, props=()):
    """One key entry of a registry tree (id 0x2A0000nn)."""
    return Node(make_id(42, number), bytes(public), [(P_TYPE, object_type)] + list(props))


def tree(keys=(), hashes=None, props=()):
    root = Node(ROOT, None, list(props))
    if hashes is not None:
        root.props.append((P_HASHES, Array([bytes(h) for h in hashes])))
    root.children = list(keys)
    return root


def header(reg_type, additional=False, version=1):
    return MAGIC + struct.pack("<I", (version & 0xFF) | (reg_type & 0x7FFFFF) << 8 |
                               (0x80000000 if additional else 0))


def name_property(file_name):
    """The hashing property of a file name: lower-cased base name, each byte
    one little-endian 16-bit unit, and a zero unit."""
    base = os.path.basename(file_name.encode() if isinstance(file_name, str) else file_name)
    return b"".join(bytes([c, 0]) for c in base.lower()) + b"\0\0"


def text_encode(data):
    return sign5.text_encode(data, ALPHABET)


def block_for(digest, pair, version=1, length=64):
    """The 94-byte block of a signature of `digest`."""
    sig = gost.sign(digest, pair["private"], pair.get("curve", "cryptopro-a"))
    text = text_encode(bytes([version, length]) + sig)
    assert len(text) == 88
    return MARKER + text.encode() + END_MARK


def sign_object(content, pair, file_name=None, properties=(), **options):
    """Content followed by its inside-signature block."""
    props = list(properties)
    if file_name is not None:
        props.append(name_property(file_name))
    digest = gost.chain(content, props)
    return bytes(content) + block_for(digest, pair, **options)


def registry(reg_type, keys=(), hashes=None, signer=None, additional=False, version=1,
             stages=STAGES, body=None):
    """A registry's bytes, signed inside by `signer` (a key pair) when given.
    `body` replaces the container stream (for damaged registries)."""
    if body is None:
        body = container.wrap(write_stream(tree(keys, hashes)), list(stages))
    data = header(reg_type, additional, version) + body
    return sign_object(data, signer) if signer else data
