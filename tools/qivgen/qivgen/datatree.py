"""Data trees and their stream format (magic 0xADAD, version 1).

A tree is made of Node objects:

    Node(id, value=None, props=[(prop_id, value), ...], children=[...])

Ids are 32-bit: bits 24-29 the type, bit 30 the array flag (make them with
make_id()). Values by type:
  1                 nothing (use None)
  2, 6, 7           int, 1 byte      3, 4, 8        int, 2 bytes
  5, 9, 14, 15      int, 4 bytes     10             bool/int, 1 byte
  11, 12, 16, 17    int, 8 bytes     13             int or 16 bytes
  40 string         bytes or str (UTF-8), None for "no string"
  41 wide string    str (UTF-16LE) or bytes, None for "no string"
  42 binary         bytes
Array ids take a list, or Array(items, delta) to give the growth step.

write_stream(root, interval) gives the stream bytes, with a check word after
every `interval` bytes (0: none). dump(root) gives the canonical text form of
a tree as a reader holds it, which the C++ tests compare with their own dump.
"""
import struct

from .crc import PRESET, crc_register

MAGIC = 0xADAD
VERSION = 1
HEADER_SIZE = 10
END_MARKER = 0x09000001
ARRAY = 0x40000000

T_NONE = 1
T_STRING = 40
T_WSTRING = 41
T_BINARY = 42

_WIDTH = {}
for _t in (2, 6, 7):
    _WIDTH[_t] = 1
for _t in (3, 4, 8):
    _WIDTH[_t] = 2
for _t in (5, 9, 14, 15):
    _WIDTH[_t] = 4
for _t in (11, 12, 16, 17):
    _WIDTH[_t] = 8
_WIDTH[13] = 16
_WIDTH[10] = 1


def make_id(type_code, number, array=False):
    return ((type_code & 0x3F) << 24) | (ARRAY if array else 0) | (number & 0xFFFFFF)


def type_of(id_):
    return (id_ >> 24) & 0x3F


def is_array(id_):
    return bool(id_ & ARRAY)


class Array:
    def __init__(self, items, delta=1):
        self.items = list(items)
        self.delta = delta


class Node:
    def __init__(self, id_, value=None, props=None, children=None, own=None):
        self.id = id_ & 0x7FFFFFFF
        self.value = value
        # own: whether the record carries the own value (default: when given)
        self.own = (value is not None) if own is None else own
        self.props = list(props or [])
        self.children = list(children or [])

    def add(self, child):
        self.children.append(child)
        return child


def _text_bytes(value, wide):
    if isinstance(value, str):
        return value.encode("utf-16-le" if wide else "utf-8")
    return bytes(value)


def encode_value(type_code, value):
    """One value (not an array) in its stream encoding."""
    if type_code == T_NONE:
        return b""
    if type_code in _WIDTH:
        w = _WIDTH[type_code]
        if type_code == 13 and isinstance(value, (bytes, bytearray)):
            assert len(value) == 16
            return bytes(value)
        return int(value or 0).to_bytes(w, "little")
    if type_code in (T_STRING, T_WSTRING):
        if value is None:
            return b"\xff\xff"
        data = _text_bytes(value, type_code == T_WSTRING)
        assert len(data) < 0xFFFF
        return struct.pack("<H", len(data)) + data
    if type_code == T_BINARY:
        data = bytes(value or b"")
        assert len(data) <= 0xFFFF
        return struct.pack("<H", len(data)) + data
    raise ValueError("type %d has no encoding" % type_code)


def encode_property_value(id_, value):
    t = type_of(id_)
    if not is_array(id_):
        return encode_value(t, value)
    arr = value if isinstance(value, Array) else Array(value or [])
    out = struct.pack("<HH", len(arr.items), arr.delta)
    if not arr.items:
        return out
    if t == 10:
        bits = bytearray((len(arr.items) + 7) // 8)
        for i, v in enumerate(arr.items):
            if v:
                bits[i // 8] |= 1 << (i % 8)
        return out + bytes(bits)
    return out + b"".join(encode_value(t, v) for v in arr.items)


class _CheckedWriter:
    def __init__(self, interval):
        self.out = bytearray()
        self.interval = interval
        self.reg = PRESET
        self.count = 0

    def raw(self, data):
        self.out += data

    def write(self, data):
        data = bytes(data)
        if not self.interval:
            self.out += data
            return
        while data:
            k = min(len(data), self.interval - self.count)
            part, data = data[:k], data[k:]
            self.out += part
            self.reg = crc_register(part, self.reg)
            self.count += k
            if self.count == self.interval:
                self.out += struct.pack("<I", self.reg)
                self.reg = PRESET
                self.count = 0

    def finish(self):
        if self.interval and self.count and self.reg != PRESET:
            self.out += struct.pack("<I", self.reg)
        return bytes(self.out)


def _write_node(w, node, rest):
    flags = (1 if node.own else 0) | (2 if node.children else 0) | (4 if rest else 0)
    w.write(bytes([flags]) + struct.pack("<I", node.id))
    if node.own:
        w.write(encode_property_value(node.id, node.value))
    for pid, value in node.props:
        w.write(struct.pack("<I", pid))
        w.write(encode_property_value(pid, value))
    w.write(struct.pack("<I", END_MARKER))
    if node.children:
        _write_node(w, node.children[0], node.children[1:])
    if rest:
        for sibling in rest:
            _write_node(w, sibling, [])
        w.write(b"\xff")


def write_stream(root, interval=0, version=VERSION, magic=MAGIC):
    """The stream of a tree. An interval of 1 to 10 is refused by readers."""
    w = _CheckedWriter(0)
    header = struct.pack("<HII", magic, version, interval)
    w.raw(header)
    w.interval = interval
    w.count = HEADER_SIZE if interval else 0
    w.reg = PRESET
    _write_node(w, root, [])
    return w.finish()


# ---- canonical dump ------------------------------------------------------------


def _dump_scalar(t, value, present=True):
    if t == T_NONE:
        return "-"
    if t in (T_STRING, T_WSTRING):
        if not present or value is None:
            return ("s" if t == T_STRING else "w") + ":null"
        data = _text_bytes(value, t == T_WSTRING)
        if t == T_STRING:
            return "s:" + data.hex()
        units = data[: (len(data) // 2) * 2]
        # the reader ends the text at its first 16-bit zero
        for i in range(0, len(units), 2):
            if units[i:i + 2] == b"\0\0":
                units = units[:i]
                break
        return "w:" + units.hex()
    if t == T_BINARY:
        return "b:" + (bytes(value).hex() if present and value else "")
    if t == 13:
        if not present or value is None:
            value = 0
        if isinstance(value, (bytes, bytearray)):
            return "x:" + bytes(value).hex()
        return "x:" + int(value).to_bytes(16, "little").hex()
    if t == 10:
        return "u:%x" % ((int(value or 0) & 0xFF) if present else 0)
    w = _WIDTH[t]
    return "u:%x" % ((int(value or 0) if present else 0) & ((1 << (8 * w)) - 1))


def _dump_value(id_, value, present):
    t = type_of(id_)
    if not is_array(id_):
        if t == 40 and value is not None and present:
            data = _text_bytes(value, False)
            if b"\0" in data:
                data = data[:data.index(b"\0")]
            return "s:" + data.hex()
        return _dump_scalar(t, value, present)
    arr = value if isinstance(value, Array) else Array(value or [])
    if not present:
        arr = Array([])
    items = []
    for v in arr.items:
        if t == 10:
            items.append("u:%x" % (1 if v else 0))
        elif t == 40 and v is not None:
            data = _text_bytes(v, False)
            if b"\0" in data:
                data = data[:data.index(b"\0")]
            items.append("s:" + data.hex())
        else:
            items.append(_dump_scalar(t, v))
    return "[%s]d=%d" % (",".join(items), arr.delta if present else 1)


def dump(root):
    """Canonical text of a tree, one line per node and property."""
    lines = []

    def walk(node, depth):
        pad = "  " * depth
        lines.append("%snode %08x %s" % (pad, node.id, _dump_value(node.id, node.value, node.own)))
        for pid, value in node.props:
            lines.append("%s  prop %08x %s" % (pad, pid & 0x7FFFFFFF, _dump_value(pid, value, True)))
        for c in node.children:
            walk(c, depth + 1)

    walk(root, 0)
    return "\n".join(lines) + "\n"
