#!/usr/bin/env python3
"""Draws the wait dialog's pictures BMP/wait.gif (entering a room) and BMP/wait1.gif
(leaving one): 474 x 173 animated GIFs with a turning ring of dots and a short text-free
banner. Standard library only; run it from the data folder to rebuild them."""
import math
import struct
import sys

W, H = 474, 173
FRAMES = 12


def lzw(pixels, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, bits, nbits = bytearray(), 0, 0
    size = min_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {bytes([i]): i for i in range(clear)}
    nxt = end + 1
    emit(clear)
    cur = b""
    for p in pixels:
        seq = cur + bytes([p])
        if seq in table:
            cur = seq
            continue
        emit(table[cur])
        if nxt < 4096:
            table[seq] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {bytes([i]): i for i in range(clear)}
            nxt, size = end + 1, min_size + 1
        cur = bytes([p])
    if cur:
        emit(table[cur])
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def frame(t, accent):
    # palette index: 0 background, 1 banner, 2..9 dots from faint to bright
    px = bytearray(W * H)
    for y in range(H):
        row = y * W
        for x in range(W):
            px[row + x] = 1 if 150 <= y < 158 else 0
    cx, cy, r = W // 2, 75, 42
    for k in range(8):
        ang = 2 * math.pi * k / 8
        shade = 2 + ((k - t) % 8)
        dx, dy = cx + r * math.cos(ang), cy + r * math.sin(ang)
        for y in range(int(dy) - 8, int(dy) + 9):
            for x in range(int(dx) - 8, int(dx) + 9):
                if (x - dx) ** 2 + (y - dy) ** 2 <= 64:
                    px[y * W + x] = shade
    return bytes(px)


def palette(accent):
    cols = [(245, 245, 245), accent]
    for i in range(8):
        f = (i + 1) / 8
        cols.append(tuple(int(245 + (c - 245) * f) for c in accent))
    cols += [(0, 0, 0)] * (16 - len(cols))
    return b"".join(bytes(c) for c in cols)


def write(path, accent):
    data = bytearray(b"GIF89a" + struct.pack("<HHBBB", W, H, 0xF3, 0, 0) + palette(accent))
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for t in range(FRAMES):
        data += b"\x21\xF9\x04\x04" + struct.pack("<H", 8) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, W, H, 0)
        body = lzw(frame(t % 8, accent), 4)
        data += b"\x04"
        for i in range(0, len(body), 255):
            chunk = body[i:i + 255]
            data += bytes([len(chunk)]) + chunk
        data += b"\x00"
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "BMP"
    write(folder + "/wait.gif", (120, 40, 160))
    write(folder + "/wait1.gif", (40, 110, 170))
