#!/usr/bin/env python3
"""Draws the phone skins shipped in data/skins: plain Python, no libraries.

    scripts/draw_phone_skins.py [OUTPUT_FOLDER]     (default: data/skins)

zk201.bmp  a portrait phone (24-bit), the screen 144x176 at (12, 44)
zb90.bmp   a smaller phone (8-bit, 16-colour palette), the screen 128x160 at (16, 40)

The colour around each phone (the bottom-left pixel) is magenta, which the
phone itself never uses: the player cuts its window along it.  Running the
script again writes the same bytes.
"""
import os
import struct
import sys

KEY = (255, 0, 255)


def rounded(x, y, left, top, right, bottom, r):
    """True when pixel (x, y) lies in the rectangle with corners of radius r."""
    if x < left or x >= right or y < top or y >= bottom:
        return False
    cx = min(max(x + 0.5, left + r), right - r)
    cy = min(max(y + 0.5, top + r), bottom - r)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r


def ellipse(x, y, cx, cy, rx, ry):
    return ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1.0


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[KEY] * w for _ in range(h)]

    def fill(self, test, colour):
        for y in range(self.h):
            for x in range(self.w):
                if test(x, y):
                    self.px[y][x] = colour(x, y) if callable(colour) else colour

    def rect(self, left, top, right, bottom, colour):
        self.fill(lambda x, y: left <= x < right and top <= y < bottom, colour)

    def glyph(self, left, top, rows, colour):
        """Draws a small bitmap given as strings of '#' and '.'."""
        for dy, row in enumerate(rows):
            for dx, c in enumerate(row):
                if c == '#':
                    self.px[top + dy][left + dx] = colour


def write_bmp24(path, c):
    stride = (c.w * 3 + 3) & ~3
    data = bytearray()
    for y in range(c.h - 1, -1, -1):
        row = bytearray()
        for (r, g, b) in c.px[y]:
            row += bytes((b, g, r))
        data += row + bytes(stride - len(row))
    header = struct.pack('<IiiHHIIiiII', 40, c.w, c.h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    off = 14 + len(header)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + header + data)


def write_bmp8(path, c):
    palette = []
    for row in c.px:
        for p in row:
            if p not in palette:
                palette.append(p)
    assert len(palette) <= 256, len(palette)
    index = {p: i for i, p in enumerate(palette)}
    stride = (c.w + 3) & ~3
    data = bytearray()
    for y in range(c.h - 1, -1, -1):
        row = bytes(index[p] for p in c.px[y])
        data += row + bytes(stride - len(row))
    table = b''.join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    header = struct.pack('<IiiHHIIiiII', 40, c.w, c.h, 1, 8, 0, len(data), 2835, 2835,
                         len(palette), len(palette))
    off = 14 + len(header) + len(table)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + header + table + data)


ANTENNA = ["#.#.#", ".###.", "..#..", "..#..", "..#.."]
BATTERY = ["#######.", "#.#.#.##", "#.#.#.##", "#######."]


def draw_zk201():
    """A silver portrait phone with a dark screen bezel and a keypad."""
    w, h = 168, 320
    c = Canvas(w, h)

    def body(x, y):
        shade = 200 - (x * 40) // w  # light from the left
        return (shade, shade + 4, shade + 12)
    c.fill(lambda x, y: rounded(x, y, 2, 2, w - 2, h - 2, 26), (70, 72, 80))
    c.fill(lambda x, y: rounded(x, y, 4, 4, w - 4, h - 4, 24), body)
    # Speaker slot and the bezel around the screen.
    c.fill(lambda x, y: rounded(x, y, 64, 16, 104, 22, 3), (60, 60, 66))
    c.fill(lambda x, y: rounded(x, y, 6, 34, w - 6, 232, 8), (40, 42, 50))
    lcd = (12, 44, 156, 220)
    c.rect(*lcd, (16, 20, 28))
    # Status strip (the top 20 rows of the screen) and the console strip (21 rows).
    c.rect(12, 44, 156, 64, (36, 60, 96))
    c.glyph(16, 51, ANTENNA, (230, 230, 230))
    c.glyph(142, 52, BATTERY, (230, 230, 230))
    c.rect(12, 199, 156, 220, (36, 60, 96))
    c.fill(lambda x, y: rounded(x, y, 18, 203, 58, 216, 4), (80, 110, 150))
    c.fill(lambda x, y: rounded(x, y, 110, 203, 150, 216, 4), (80, 110, 150))
    # Navigation ring and keypad.
    c.fill(lambda x, y: ellipse(x, y, 84, 250, 22, 14), (90, 94, 110))
    c.fill(lambda x, y: ellipse(x, y, 84, 250, 9, 6), (210, 214, 224))
    c.fill(lambda x, y: rounded(x, y, 20, 240, 50, 258, 6), (30, 150, 60))
    c.fill(lambda x, y: rounded(x, y, 118, 240, 148, 258, 6), (190, 40, 40))
    for row in range(4):
        for col in range(3):
            kx, ky = 30 + col * 40, 270 + row * 11
            if ky + 9 < h - 8:
                c.fill(lambda x, y, kx=kx, ky=ky: rounded(x, y, kx, ky, kx + 28, ky + 8, 3), (120, 124, 136))
    return c


def draw_zb90():
    """A small dark-blue phone in 16 colours, with a round keypad."""
    w, h = 160, 272
    c = Canvas(w, h)
    navy, edge, grey, light, screen, strip, white, key = (
        (24, 40, 88), (10, 16, 40), (64, 64, 72), (180, 190, 210),
        (0, 0, 0), (200, 200, 120), (240, 240, 240), (96, 112, 160))
    c.fill(lambda x, y: rounded(x, y, 0, 0, w, h, 34), edge)
    c.fill(lambda x, y: rounded(x, y, 3, 3, w - 3, h - 3, 32), navy)
    c.fill(lambda x, y: ellipse(x, y, 80, 22, 16, 4), grey)
    c.fill(lambda x, y: rounded(x, y, 10, 32, w - 10, 208, 6), grey)
    c.rect(16, 40, 144, 200, screen)
    c.rect(16, 40, 144, 60, strip)
    c.glyph(20, 47, ANTENNA, edge)
    c.glyph(130, 48, BATTERY, edge)
    c.rect(16, 179, 144, 200, strip)
    c.fill(lambda x, y: rounded(x, y, 22, 183, 60, 196, 4), white)
    c.fill(lambda x, y: rounded(x, y, 100, 183, 138, 196, 4), white)
    c.fill(lambda x, y: ellipse(x, y, 80, 232, 20, 14), light)
    c.fill(lambda x, y: ellipse(x, y, 80, 232, 7, 5), key)
    for i, kx in enumerate((30, 130)):
        c.fill(lambda x, y, kx=kx: ellipse(x, y, kx, 232, 10, 8), key)
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'data', 'skins')
    os.makedirs(out, exist_ok=True)
    write_bmp24(os.path.join(out, 'zk201.bmp'), draw_zk201())
    write_bmp8(os.path.join(out, 'zb90.bmp'), draw_zb90())


if __name__ == '__main__':
    main()
