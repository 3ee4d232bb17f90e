"""The CRC-32 register of the data-tree stream and the CRC stage.

Reflected polynomial 0xEDB88320, preset 0xFFFFFFFF, no final inversion:
the register after some bytes is the complement of zlib's CRC-32 of them.
"""
import zlib

PRESET = 0xFFFFFFFF


def crc_register(data, reg=PRESET):
    """The register advanced over `data` from `reg`."""
    # zlib.crc32(data, v) works on the inverted register.
    return zlib.crc32(bytes(data), reg ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


def block_crc(data):
    """The register form of one block's CRC (preset for every block)."""
    return crc_register(data, PRESET)
