#!/usr/bin/env python3
"""Writes sample.bin (a grey ramp, a rainbow and a palette cut short) and
sample-rom.bin, a small ROM image with a header, a right checksum and the
sample's palettes planted in it, the rainbow's words with unused bits set."""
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

here = pathlib.Path(__file__).parent
here.joinpath("sample.bin").write_bytes(grey + rainbow + cut)

ROM_SIZE = 0x8000
GREY_AT, RAINBOW_AT, CUT_AT = 0x1000, 0x2400, 0x3A00

rom = bytearray(ROM_SIZE)
# Filler that looks like data, the same on every run: a linear congruential sequence.
seed = 0x2026
for i in range(0x200, ROM_SIZE):
    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
    rom[i] = (seed >> 16) & 0xFF
rom[0:4] = (0x00FFFE00).to_bytes(4, "big")  # initial stack pointer
rom[4:8] = (0x00000200).to_bytes(4, "big")  # initial program counter
rom[0x200:0x202] = b"\x60\xfe"  # bra.s to itself


def text(at, size, value):
    rom[at:at + size] = value.ljust(size).encode("ascii")


text(0x100, 16, "SEGA MEGA DRIVE")
text(0x110, 16, "(C)ZELV 2026.DEC")
text(0x120, 48, "ZELVORIN SAMPLE")
text(0x150, 48, "ZELVORIN SAMPLE")
text(0x180, 14, "GM 00000000-00")
text(0x190, 16, "J")
rom[0x1A0:0x1A8] = (0).to_bytes(4, "big") + (ROM_SIZE - 1).to_bytes(4, "big")
rom[0x1A8:0x1B0] = (0xFF0000).to_bytes(4, "big") + (0xFFFFFF).to_bytes(4, "big")
text(0x1B0, 12, "")
text(0x1C8, 40, "")
text(0x1F0, 16, "JUE")

rom[GREY_AT:GREY_AT + 32] = grey
# The rainbow as a game may store it: bits outside the colours set in every other word.
stored = bytearray(rainbow)
for i in range(0, 32, 4):
    stored[i] |= 0x10
    stored[i + 1] |= 0x01
rom[RAINBOW_AT:RAINBOW_AT + 32] = stored
rom[CUT_AT:CUT_AT + 10] = cut[:10]

checksum = sum(int.from_bytes(rom[i:i + 2], "big") for i in range(0x200, ROM_SIZE, 2)) & 0xFFFF
rom[0x18E:0x190] = checksum.to_bytes(2, "big")
here.joinpath("sample-rom.bin").write_bytes(bytes(rom))
