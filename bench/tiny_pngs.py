#!/usr/bin/env python3
"""Writes COUNT tiny PNGs into DIR, the same ones on every machine:

    tiny_pngs.py DIR COUNT

Each is 8-bit RGB, 8 to 40 pixels a side, bands of colour with a speck here and there, its
rows unfiltered and stored without compression (zlib level 0): from about
270 bytes to about 5 KB, and room for any optimiser to make it smaller.
"""
import random
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def tiny_png(rng):
    width = rng.randint(8, 40)
    height = rng.randint(8, 40)
    base = [rng.randrange(256) for _ in range(3)]
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            for c in range(3):
                value = base[c] + (x // 4) * (c + 1) * 8 + (y // 4) * (3 - c) * 8
                if rng.random() < 0.1:
                    value += rng.randrange(16)
                rows.append(value & 0xFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 0)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: tiny_pngs.py DIR COUNT")
    directory, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(20261213)
    for i in range(count):
        with open("%s/tiny%04d.png" % (directory, i), "wb") as out:
            out.write(tiny_png(rng))


if __name__ == "__main__":
    main()
