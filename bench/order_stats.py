#!/usr/bin/env python3
"""Figures for the order of a run, from each file's optipng time measured alone.

  order_stats.py largest ORDER           the files of ORDER (NUL-separated paths, the
                                         listing order) as --largest-first should hand
                                         them out, one name a line
  order_stats.py stats TIMES WORKERS [NAME=ORDER ...]
                                         KEY=VALUE lines: the sum and the longest of the
                                         times, the lower bound for each number of
                                         workers, how well the file size and the header's
                                         pixel data predict the time (Pearson, Spearman),
                                         and, for each ORDER, when the most WORKERS given,
                                         taking the files in that order, would finish

TIMES holds one file a line: its seconds, a tab, its path. Files are matched by
name, so the times may be measured on other copies of the same files.

The predicted cost is the program's own: width times height times bits per
pixel over 8, from a BMP's header (read first, whatever the name says) or a
PNG's IHDR; the size in bytes for a file whose header cannot be read.
Standard library only.
"""

import heapq
import math
import os
import struct
import sys


def bmp_pixel_bytes(head):
    if len(head) < 18 or head[:2] != b"BM":
        return None
    header_size = struct.unpack_from("<I", head, 14)[0]
    if header_size == 12:  # BITMAPCOREHEADER
        if len(head) < 26:
            return None
        width, height, _, bits = struct.unpack_from("<HHHH", head, 18)
    else:
        if header_size < 16 or len(head) < 30:
            return None
        width, height = struct.unpack_from("<ii", head, 18)
        bits = struct.unpack_from("<H", head, 28)[0]
        if width <= 0 or height == 0 or height == -2**31:
            return None
        height = abs(height)
    if width == 0 or height == 0:
        return None
    return width * height * bits / 8


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}  # by PNG colour type


def png_pixel_bytes(head):
    # The signature, then IHDR: length, type, width, height, depth, colour type.
    if len(head) < 33 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack_from(">IIBB", head, 16)
    if colour not in CHANNELS or width == 0 or height == 0:
        return None
    return width * height * depth * CHANNELS[colour] / 8


def predicted_cost(path):
    try:
        with open(path, "rb") as f:
            head = f.read(64)
    except OSError:
        return 0.0
    cost = bmp_pixel_bytes(head)
    if cost is None:
        cost = png_pixel_bytes(head)
    if cost is None:
        cost = float(os.path.getsize(path))
    return cost


def read_order(path):
    with open(path, "rb") as f:
        return [os.fsdecode(p) for p in f.read().split(b"\0") if p]


def read_times(path):
    times = {}
    with open(path) as f:
        for line in f:
            seconds, name = line.rstrip("\n").split("\t", 1)
            times[os.path.basename(name)] = (float(seconds), name)
    return times


def pearson(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    sxx = sum((x - mx) ** 2 for x in xs)
    syy = sum((y - my) ** 2 for y in ys)
    if sxx == 0 or syy == 0:
        return float("nan")
    return sxy / math.sqrt(sxx * syy)


def ranks(values):
    # Ties share the mean of their ranks.
    order = sorted(range(len(values)), key=lambda i: values[i])
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            result[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return result


def spearman(xs, ys):
    return pearson(ranks(xs), ranks(ys))


def finish(seconds, workers):
    # Each file goes to the worker that is free first, in the order given.
    free = [0.0] * workers
    for s in seconds:
        heapq.heappush(free, heapq.heappop(free) + s)
    return max(free)


def main(argv):
    if len(argv) == 3 and argv[1] == "largest":
        listing = read_order(argv[2])
        costed = [(predicted_cost(p), p) for p in listing]
        # sorted() is stable: files of equal cost keep the listing order.
        for _, p in sorted(costed, key=lambda c: -c[0]):
            print(os.path.basename(p))
        return 0
    if len(argv) >= 4 and argv[1] == "stats":
        times = read_times(argv[2])
        workers = [int(w) for w in argv[3].split()]
        names = sorted(times)
        seconds = [times[n][0] for n in names]
        sizes = [float(os.path.getsize(times[n][1])) for n in names]
        costs = [predicted_cost(times[n][1]) for n in names]
        total, longest = sum(seconds), max(seconds)
        print(f"files={len(names)}")
        print(f"sum={total:.3f}")
        print(f"longest={longest:.3f}")
        print(f"longest_name={max(names, key=lambda n: times[n][0])}")
        for w in workers:
            print(f"bound_{w}={max(total / w, longest):.3f}")
        print(f"pearson_size={pearson(sizes, seconds):.3f}")
        print(f"spearman_size={spearman(sizes, seconds):.3f}")
        print(f"pearson_cost={pearson(costs, seconds):.3f}")
        print(f"spearman_cost={spearman(costs, seconds):.3f}")
        for spec in argv[4:]:
            label, path = spec.split("=", 1)
            order = [os.path.basename(p) for p in read_order(path)]
            if sorted(order) != names:
                print(f"order_stats: {path} does not hold the timed files", file=sys.stderr)
                return 1
            print(f"simulated_{label}={finish([times[n][0] for n in order], max(workers)):.3f}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
