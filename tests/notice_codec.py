#!/usr/bin/env python3
"""Reference codec of the sequence lists in pack notices (MSG_PACK_NOTIFICATION, 'p').

Written from the wire table, not from the C++ code, so that each checks the other.

Bit fields go least significant bit first into a stream whose bit i lies in byte i // 8
at bit i % 8. Codings of a sorted list of 16-bit numbers:
  b = 0              plain: 2n bytes, the numbers as little-endian u16 (kind 1)
  k = 1, b = 2..8    delta: first number in 16 bits; per following number its distance d
                     to the previous one: d <= 0 nothing, d < 2^b in b bits, else a b-bit 0
                     and the number in 16 bits; a b-bit 0 ends the list
  k = 0, b = 2..12   runs of consecutive numbers (equal neighbours skipped): first number
                     in 16 bits and length in b bits; a run is cut at 2^b - 1 numbers
The chosen coding is the shortest; on a tie the earlier try (plain, delta b = 2..8, runs
b = 2..12) stays.

As a program: python3 notice_codec.py IN OUT. Each line of IN is
  "<numbers> | <k> <b> <hex>"  (numbers space-separated, the hex may be empty)
The encoding on the right is decoded and checked against the numbers (the plain list
keeps repeats, the codings drop them); each line of OUT is this codec's own
encoding of the numbers as "<k> <b> <hex>". Exit status 1 on the first mismatch.
"""
import sys

DECODE_MAX = 1024


def compare(a, b):
    """Serial order of 16-bit numbers: negative when a precedes b (half window 32767)."""
    if a == b:
        return 0
    if a < b:
        return -1 if b - a < 32767 else 1
    return 1 if a - b < 32767 else -1


def signed_distance(a, b):
    """Distance from b to a, positive when a follows b."""
    d = min((a - b) & 0xFFFF, (b - a) & 0xFFFF)
    return d if compare(a, b) > 0 else -d


class Bits:
    def __init__(self):
        self.value = 0
        self.n = 0

    def put(self, v, width):
        self.value |= (v & ((1 << width) - 1)) << self.n
        self.n += width

    def to_bytes(self):
        return self.value.to_bytes((self.n + 7) // 8, "little")


def delta_fields(seqs, b):
    """The (value, width) fields of the delta coding."""
    fields = [(seqs[0], 16)]
    prev = seqs[0]
    top = (1 << b) - 1
    for s in seqs[1:]:
        d = signed_distance(s, prev)
        if d <= 0:
            continue
        if d <= top:
            fields.append((d, b))
        else:
            fields.append((0, b))
            fields.append((s, 16))
        prev = s
    fields.append((0, b))
    return fields


def run_fields(seqs, b):
    top = (1 << b) - 1
    fields = []
    first = last = seqs[0]
    m = 1
    for s in seqs[1:]:
        if s == last:
            continue
        if s == ((last + 1) & 0xFFFF) and m < top:
            last = s
            m += 1
            continue
        fields += [(first, 16), (m, b)]
        first = last = s
        m = 1
    fields += [(first, 16), (m, b)]
    return fields


def encode(seqs):
    """(k, b, bytes) of the shortest coding."""
    best = (1, 0, None)
    best_len = 2 * len(seqs)
    if seqs:
        tries = [(1, b, delta_fields(seqs, b)) for b in range(2, 9)]
        tries += [(0, b, run_fields(seqs, b)) for b in range(2, 13)]
        for k, b, fields in tries:
            length = (sum(w for _, w in fields) + 7) // 8
            if length < best_len:
                best, best_len = (k, b, fields), length
    k, b, fields = best
    if b == 0:
        return 1, 0, b"".join(s.to_bytes(2, "little") for s in seqs)
    bits = Bits()
    for v, w in fields:
        bits.put(v, w)
    return k, b, bits.to_bytes()


def decode(data, k, b, limit=DECODE_MAX):
    b &= 0x0F
    out = []
    if b == 0:
        for i in range(0, len(data) - 1, 2):
            if len(out) >= limit:
                break
            out.append(data[i] | data[i + 1] << 8)
        return out
    value = int.from_bytes(data, "little")
    total = 8 * len(data)
    pos = 0

    def get(width):
        nonlocal pos
        v = (value >> pos) & ((1 << width) - 1)
        pos += width
        return v

    if k & 1:
        if total < 16:
            return out
        prev = get(16)
        out.append(prev)
        while len(out) < limit and total - pos >= b:
            step = get(b)
            if step:
                prev = (prev + step) & 0xFFFF
            elif total - pos >= 16:
                prev = get(16)
            else:
                break
            out.append(prev)
        return out
    while len(out) < limit and total - pos >= 16 + b:
        first = get(16)
        m = get(b)
        for i in range(m):
            if len(out) >= limit:
                break
            out.append((first + i) & 0xFFFF)
    return out


def without_repeats(seqs):
    out = []
    for s in seqs:
        if not out or out[-1] != s:
            out.append(s)
    return out


def main(argv):
    src, dst = argv[1], argv[2]
    with open(src) as f, open(dst, "w") as out:
        for lineno, line in enumerate(f, 1):
            left, _, right = line.rstrip("\n").partition("|")
            seqs = [int(x) for x in left.split()]
            parts = right.split()
            k, b = int(parts[0]), int(parts[1])
            data = bytes.fromhex(parts[2]) if len(parts) > 2 else b""
            want = seqs if b == 0 else without_repeats(seqs)
            got = decode(data, k, b)
            if got != want[:DECODE_MAX]:
                sys.stderr.write("line %d: decoded %r, want %r\n" % (lineno, got[:20], want[:20]))
                return 1
            k2, b2, data2 = encode(seqs)
            out.write("%d %d %s\n" % (k2, b2, data2.hex()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
