#!/usr/bin/env python3
"""The pictures of the palfit bench, made here from a fixed seed: tiles drawn
from K hidden palettes, true-colour art with outlines and gradients, smooth
colour fields, and noise and dithers. Usage: palfit_pictures.py FOLDER
Writes FOLDER/FAMILY-NAME.png (RGBA, 8 bits) and FOLDER/fits.tsv, the
number of palettes each picture of the fits family was drawn from."""
import math
import random
import struct
import sys
import zlib

LEVELS = [0, 52, 87, 116, 144, 172, 206, 255]


def write_png(path, width, height, pixels):
    """pixels: a list of (r, g, b, a), rows top first."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for r, g, b, a in pixels[y * width:(y + 1) * width]:
            raw += bytes((r, g, b, a))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def console(rnd):
    return (LEVELS[rnd.randrange(8)], LEVELS[rnd.randrange(8)], LEVELS[rnd.randrange(8)], 255)


def distinct_colours(rnd, count, taken):
    out = []
    while len(out) < count:
        c = console(rnd)
        if c not in taken:
            taken.add(c)
            out.append(c)
    return out


def hidden_palettes(rnd, w, h, k, per_tile, transparent=False):
    taken = set()
    palettes = [distinct_colours(rnd, 15, taken) for _ in range(k)]
    px = [None] * (w * h)
    for ty in range(h // 8):
        for tx in range(w // 8):
            pal = palettes[rnd.randrange(k)] if (tx + ty) >= k else palettes[(tx + ty) % k]
            cols = rnd.sample(pal, per_tile)
            for y in range(8):
                for x in range(8):
                    c = cols[rnd.randrange(per_tile)]
                    if transparent and (x + y) % 5 == 0:
                        c = (0, 0, 0, 0)
                    px[(ty * 8 + y) * w + tx * 8 + x] = c
    return px


def greedy_trap(rnd, w, h):
    """Two disjoint palettes of 15; each tile a 2 x 2 of 4-colour blocks from
    one of them. Merging the colour sets greedily needs a third palette."""
    taken = set()
    a, b = distinct_colours(rnd, 15, taken), distinct_colours(rnd, 15, taken)
    px = [None] * (w * h)
    for ty in range(h // 8):
        for tx in range(w // 8):
            pal = a if (tx * 7 + ty * 3) % 2 == 0 else b
            start = (tx + 2 * ty) % 12
            cols = pal[start:start + 4]
            for y in range(8):
                for x in range(8):
                    px[(ty * 8 + y) * w + tx * 8 + x] = cols[x // 4 + 2 * (y // 4)]
    return px


def clamp(v):
    return max(0, min(255, int(round(v))))


def art(rnd, w, h, grain=0):
    """Shapes with shaded fills and dark outlines on a gradient sky; with
    grain, the fills carry a painted texture."""
    top, bottom = [rnd.randrange(256) for _ in range(3)], [rnd.randrange(256) for _ in range(3)]
    px = []
    for y in range(h):
        t = y / (h - 1)
        px += [tuple(clamp(top[k] + (bottom[k] - top[k]) * t) for k in range(3)) + (255,)] * w
    for _ in range(6):
        cx, cy, r = rnd.randrange(w), rnd.randrange(h), rnd.randrange(h // 8, h // 3)
        base = [rnd.randrange(256) for _ in range(3)]
        for y in range(max(0, cy - r - 2), min(h, cy + r + 3)):
            for x in range(max(0, cx - r - 2), min(w, cx + r + 3)):
                d = math.hypot(x - cx, y - cy)
                if d <= r:
                    shade = 0.55 + 0.45 * (1 - math.hypot(x - cx + r / 3, y - cy + r / 3) / (1.4 * r))
                    px[y * w + x] = tuple(clamp(base[k] * shade + 40 * (1 - shade) + rnd.gauss(0, grain))
                                          for k in range(3)) + (255,)
                elif d <= r + 1.5:
                    px[y * w + x] = (20, 16, 24, 255)
    return px


def smooth(rnd, w, h):
    """A field of slowly varying colour: sums of long waves."""
    waves = [[(rnd.uniform(0.2, 1.0) * 2 * math.pi / w, rnd.uniform(0.2, 1.0) * 2 * math.pi / h, rnd.uniform(0, 6.3))
              for _ in range(2)] for _ in range(3)]
    base = [rnd.uniform(70, 190) for _ in range(3)]
    px = []
    for y in range(h):
        for x in range(w):
            px.append(tuple(clamp(base[k] + 45 * sum(math.sin(fx * x + fy * y + p) for fx, fy, p in waves[k]))
                            for k in range(3)) + (255,))
    return px


def noise(rnd, w, h, kind):
    px = []
    a, b = [rnd.randrange(256) for _ in range(3)], [rnd.randrange(256) for _ in range(3)]
    bayer = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
    for y in range(h):
        for x in range(w):
            if kind == "white":
                px.append(tuple(rnd.randrange(256) for _ in range(3)) + (255,))
            elif kind == "speckle":
                pick = a if rnd.random() < 0.5 else b
                px.append(tuple(clamp(v + rnd.uniform(-40, 40)) for v in pick) + (255,))
            elif kind == "grain":
                base = [clamp(128 + 100 * math.sin(x / 20 + k)) for k in range(3)]
                px.append(tuple(clamp(v + rnd.gauss(0, 24)) for v in base) + (255,))
            else:
                t = x / (w - 1)
                pick = a if (bayer[y % 4][x % 4] + 0.5) / 16 > t else b
                px.append(tuple(pick) + (255,))
    return px


def main():
    folder = sys.argv[1]
    rnd = random.Random(26)
    pictures = []
    fits = []
    for k, per_tile in ((1, 6), (2, 8), (3, 10), (4, 12)):
        name = "fits-hidden%d" % k
        pictures.append((name, 64, 64, hidden_palettes(rnd, 64, 64, k, per_tile)))
        fits.append((name, k))
    pictures.append(("fits-transparent", 64, 48, hidden_palettes(rnd, 64, 48, 2, 9, transparent=True)))
    fits.append(("fits-transparent", 2))
    pictures.append(("fits-greedy-trap", 64, 64, greedy_trap(rnd, 64, 64)))
    fits.append(("fits-greedy-trap", 2))
    for i in range(5):
        pictures.append(("art-%d" % i, 128, 96, art(rnd, 128, 96, grain=6 * (i % 3))))
    pictures.append(("art-screen", 320, 224, art(rnd, 320, 224, grain=6)))
    for i in range(6):
        pictures.append(("smooth-%d" % i, 128, 96, smooth(rnd, 128, 96)))
    for i, kind in enumerate(("speckle", "grain", "bayer", "white", "grain", "bayer")):
        pictures.append(("noise-%s%d" % (kind, i), 64, 64, noise(rnd, 64, 64, kind)))
    for name, w, h, px in pictures:
        write_png("%s/%s.png" % (folder, name), w, h, px)
    with open(folder + "/fits.tsv", "w") as f:
        for name, k in fits:
            f.write("%s\t%d\n" % (name, k))


if __name__ == "__main__":
    main()
