"""The LZ packers: the packing stage's (pack) and the updater's (pack_exact).

Bitstream: 16-bit control words (little-endian, used from bit 0 up), each
placed in the output where the decoder will want it: the first before
anything else, the next as soon as the sixteenth bit of the previous one is
used, before any data byte that follows. Tokens:
  1, byte                   literal
  0 0 b1 b2, c              match of 2 + 2*b1 + b2 bytes, 256 - c back
  0 1, lo, hi [, n]         match 8192 - (256*(hi >> 3) + lo) back, of
                            (hi & 7) + 2 bytes, or when hi & 7 == 0 of n + 1
                            bytes (n >= 2); n = 1: no output; n = 0: end.
"""

HISTORY = 8192
MAX_MATCH = 256


class _Writer:
    def __init__(self):
        self.out = bytearray()
        self._new_control()

    def _new_control(self):
        self.pos = len(self.out)
        self.out += b"\0\0"
        self.nbits = 0
        self.word = 0

    def bit(self, b):
        if b:
            self.word |= 1 << self.nbits
        self.nbits += 1
        self.out[self.pos:self.pos + 2] = self.word.to_bytes(2, "little")
        if self.nbits == 16:
            self._new_control()

    def byte(self, c):
        self.out.append(c)

    def literal(self, c):
        self.bit(1)
        self.byte(c)

    def short_match(self, length, distance):
        assert 2 <= length <= 5 and 1 <= distance <= 256
        extra = length - 2
        self.bit(0)
        self.bit(0)
        self.bit(extra >> 1)
        self.bit(extra & 1)
        self.byte((256 - distance) & 0xFF)

    def long_match(self, length, distance):
        assert 3 <= length <= MAX_MATCH and 1 <= distance <= HISTORY
        v = HISTORY - distance
        self.bit(0)
        self.bit(1)
        self.byte(v & 0xFF)
        if length <= 9:
            self.byte(((v >> 8) << 3) | (length - 2))
        else:
            self.byte((v >> 8) << 3)
            self.byte(length - 1)

    def marker(self):
        self.bit(0)
        self.bit(1)
        self.byte(0)
        self.byte(0)
        self.byte(1)

    def end(self):
        self.bit(0)
        self.bit(1)
        self.byte(0)
        self.byte(0)
        self.byte(0)


def pack(data, marker_every=0, chain_limit=24):
    """Packed form of `data`, ending with the end token. With marker_every,
    a no-output marker token is put after every that many tokens."""
    data = bytes(data)
    w = _Writer()
    table = {}
    i = 0
    n = len(data)
    tokens = 0
    while i < n:
        best_len, best_dist = 0, 0
        if i + 2 < n:
            key = data[i:i + 3]
            for j in reversed(table.get(key, ())):
                dist = i - j
                if dist > HISTORY:
                    break
                limit = min(MAX_MATCH, n - i)
                length = 3
                while length < limit and data[j + length] == data[i + length]:
                    length += 1
                if length > best_len:
                    best_len, best_dist = length, dist
                    if length == limit:
                        break
        if best_len < 3 and i + 1 < n:
            for dist in range(1, min(256, i) + 1):
                if data[i - dist] == data[i] and data[i - dist + 1] == data[i + 1]:
                    best_len, best_dist = 2, dist
                    break
        if best_len >= 2 and (best_len >= 3 or best_dist <= 256):
            if best_len <= 5 and best_dist <= 256:
                w.short_match(best_len, best_dist)
            elif best_len >= 3:
                w.long_match(best_len, best_dist)
            else:
                best_len = 0
        if best_len < 2:
            w.literal(data[i])
            best_len = 1
        for k in range(i, min(i + best_len, n - 2)):
            lst = table.setdefault(data[k:k + 3], [])
            lst.append(k)
            if len(lst) > chain_limit:
                del lst[0]
        i += best_len
        tokens += 1
        if marker_every and tokens % marker_every == 0:
            w.marker()
    w.end()
    return bytes(w.out)


def unpack(packed):
    """Reference decoder (for self-checks of the generator)."""
    pos = 0
    out = bytearray()

    def byte():
        nonlocal pos
        if pos >= len(packed):
            raise ValueError("input ends before the end token")
        b = packed[pos]
        pos += 1
        return b

    state = {"word": byte() | (byte() << 8), "left": 16}

    def bit():
        b = state["word"] & 1
        state["word"] >>= 1
        state["left"] -= 1
        if state["left"] == 0:
            state["word"] = byte() | (byte() << 8)
            state["left"] = 16
        return b

    while True:
        if bit():
            out.append(byte())
            continue
        if bit() == 0:
            b1 = bit()
            b2 = bit()
            length, dist = 2 + 2 * b1 + b2, 256 - byte()
        else:
            lo = byte()
            hi = byte()
            dist = HISTORY - (256 * (hi >> 3) + lo)
            length = (hi & 7) + 2
            if hi & 7 == 0:
                n = byte()
                if n == 0:
                    return bytes(out)
                if n == 1:
                    continue
                length = n + 1
        if dist > len(out):
            raise ValueError("match reaches before the start")
        for _ in range(length):
            out.append(out[-dist])


# The packer of the updater's formats (AVC bases, SQZE files). Difference
# files are checked by packing data again and comparing CRCs, so this one
# must give exactly the bytes of that packer: a window of 0x4500 input bytes
# that slides by 0x2000 once the position passes 0x4000, matches only inside
# the window and at most 8192 back, the longest match found and, among equally
# long ones, the newest; a 2-byte match only within 255, short matches only
# within 255; the end token FF 00 00.
WINDOW = 0x4500
SLIDE_AT = 0x4000
SLIDE_BY = 0x2000


def _longest_match(data, i, lowest, longest):
    """(length, start) of the longest match for data[i:] starting in
    [lowest, i) and not longer than `longest`; the newest start among equally
    long ones; (0, 0) when the byte does not occur."""
    best, best_start = 0, 0
    k = 1
    while k <= longest:
        # Newest start with a match of at least k bytes; it may overlap i.
        c = data.rfind(data[i:i + k], lowest, i - 1 + k)
        if c < 0:
            break
        length = k
        while length < longest and data[c + length] == data[i + length]:
            length += 1
        best, best_start = length, c
        k = length + 1
    return best, best_start


def pack_exact(data):
    """The updater's packed stream of `data` (at least one byte)."""
    data = bytes(data)
    n = len(data)
    if n == 0:
        raise ValueError("nothing to pack")
    w = _Writer()
    base = 0                      # input offset of the window's first byte
    end = min(WINDOW, n)          # input offset just past the window
    w.literal(data[0])
    i = 1
    while i < end:
        pos = i - base
        longest = min(MAX_MATCH, end - i)
        lowest = base + (pos - HISTORY if pos > HISTORY else 0)
        length, start = _longest_match(data, i, lowest, longest)
        distance = i - start
        if length <= 1 or (length <= 2 and distance > 255):
            w.literal(data[i])
        else:
            if length <= 5 and distance <= 255:
                w.short_match(length, distance)
            else:
                w.long_match(length, distance)
            i += length - 1
        if i - base > SLIDE_AT:
            base += SLIDE_BY
            end = min(base + WINDOW, n)
        i += 1
    w.bit(0)
    w.bit(1)
    w.byte(0xFF)
    w.byte(0)
    w.byte(0)
    return bytes(w.out)
