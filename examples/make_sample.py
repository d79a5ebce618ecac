#!/usr/bin/env python3
"""Writes sample.bin: a grey ramp, a rainbow and a palette cut short."""
import pathlib


def word(red, green, blue):
    """A colour word, high byte first: ----bbb- ggg-rrr-."""
    return bytes([blue << 1, (green << 5) | (red << 1)])


grey = b"".join(word(i // 2, i // 2, i // 2) for i in range(16))
rainbow_rgb = [(7, 0, 0), (7, 2, 0), (7, 4, 0), (7, 6, 0), (6, 7, 0), (4, 7, 0), (2, 7, 0), (0, 7, 0),
               (0, 7, 3), (0, 7, 6), (0, 5, 7), (0, 3, 7), (0, 0, 7), (3, 0, 7), (6, 0, 7), (7, 0, 5)]
rainbow = b"".join(word(*c) for c in rainbow_rgb)
# Five whole words and half of a sixth: the last palette is cut short.
cut = b"".join(word(*c) for c in [(7, 7, 7), (5, 1, 1), (1, 5, 1), (1, 1, 5), (3, 3, 0)]) + b"\x0e"

pathlib.Path(__file__).with_name("sample.bin").write_bytes(grey + rainbow + cut)
