#!/usr/bin/env python3
"""Draws the window's art once: the blue mosaic background and the program's icon.

Writes app/resources/background.png (200 x 132, 256-colour palette), app/resources/quavorin.png
(32 x 32, black on opaque white) and app/resources/quavorin.svg (the same drawing as vectors).
Standard library only; the output is the same on every run (fixed seed), so the images are
committed and the build never runs this.
"""

import math
import random
import struct
import sys
import zlib
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "app" / "resources"


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def write_png(path, width, height, rows, colour_type, bit_depth, palette=None):
    """rows: one bytes object per row, already packed for the bit depth."""
    raw = b"".join(b"\0" + row for row in rows)
    data = b"\x89PNG\r\n\x1a\n"
    data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0))
    if palette is not None:
        data += png_chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    data += png_chunk(b"IDAT", zlib.compress(raw, 9))
    data += png_chunk(b"IEND", b"")
    path.write_bytes(data)


# ---- Background: small square tiles, 5 px apart, in light and middle blues, greyish joints.

BG_W, BG_H = 200, 132
PITCH = 5  # one joint pixel, then a 4 px tile
TARGET = (123.0, 180.0, 219.0)
MIDDLE = (55.0, 150.0, 225.0)
LIGHT = (140.0, 210.0, 245.0)
JOINT = (166.0, 176.0, 186.0)
TILE_SHADES = 232  # palette entries for tiles; the rest go to the joints
JOINT_SHADES = 256 - TILE_SHADES


def clamp(v):
    return max(0, min(255, int(round(v))))


def background():
    rng = random.Random(1995)
    cells_x = (BG_W + PITCH - 1) // PITCH
    cells_y = (BG_H + PITCH - 1) // PITCH

    # Each tile draws a mix of light and middle blue; most tiles lean to one side or the other.
    tiles = []
    for _ in range(cells_x * cells_y):
        t = rng.betavariate(0.8, 0.8)
        jitter = [rng.uniform(-8, 8) for _ in range(3)]
        tiles.append((t, jitter))
    joints = [[rng.uniform(-10, 10) for _ in range(3)] for _ in range(cells_x * cells_y * 2)]

    def tile_colour(t, jitter, shift):
        return [MIDDLE[c] + (LIGHT[c] - MIDDLE[c]) * t + jitter[c] + shift[c] for c in range(3)]

    def render(shift):
        pixels = []
        for y in range(BG_H):
            row = []
            for x in range(BG_W):
                cx, cy = x // PITCH, y // PITCH
                if x % PITCH == 0 or y % PITCH == 0:
                    j = joints[(cy * cells_x + cx) * 2 + (x % PITCH == 0)]
                    row.append(tuple(JOINT[c] + j[c] for c in range(3)))
                else:
                    t, jitter = tiles[cy * cells_x + cx]
                    row.append(tuple(tile_colour(t, jitter, shift)))
            pixels.append(row)
        return pixels

    def mean(pixels):
        n = BG_W * BG_H
        return [sum(p[c] for row in pixels for p in row) / n for c in range(3)]

    # Shift the tile colours until the whole picture averages the target colour.
    shift = [0.0, 0.0, 0.0]
    tile_share = 16 / 25
    for _ in range(4):
        m = mean(render(shift))
        shift = [shift[c] + (TARGET[c] - m[c]) / tile_share for c in range(3)]
    pixels = render(shift)

    # 256 colours: the tiles and the joints each get their own share of the palette, found
    # by median cut (split the box of colours with the widest channel at its median).
    def quantise(colours, count):
        colours = sorted(set(colours))
        boxes = [colours]
        while len(boxes) < count:
            boxes.sort(key=lambda b: max(max(p[c] for p in b) - min(p[c] for p in b) for c in range(3)))
            box = boxes.pop()
            if len(box) < 2:
                boxes.append(box)
                break
            c = max(range(3), key=lambda c: max(p[c] for p in box) - min(p[c] for p in box))
            box.sort(key=lambda p: p[c])
            half = len(box) // 2
            boxes += [box[:half], box[half:]]
        palette, lookup = [], {}
        for box in boxes:
            avg = tuple(clamp(sum(p[c] for p in box) / len(box)) for c in range(3))
            for p in box:
                lookup[p] = len(palette)
            palette.append(avg)
        return palette, lookup

    tile_px = [p for y, row in enumerate(pixels) for x, p in enumerate(row)
               if x % PITCH and y % PITCH]
    joint_px = [p for y, row in enumerate(pixels) for x, p in enumerate(row)
                if not (x % PITCH and y % PITCH)]
    tile_pal, tile_map = quantise(tile_px, TILE_SHADES)
    joint_pal, joint_map = quantise(joint_px, JOINT_SHADES)
    palette = tile_pal + joint_pal
    rows, total = [], [0, 0, 0]
    for y, row in enumerate(pixels):
        out = bytearray()
        for x, p in enumerate(row):
            i = tile_map[p] if (x % PITCH and y % PITCH) else len(tile_pal) + joint_map[p]
            out.append(i)
            for c in range(3):
                total[c] += palette[i][c]
        rows.append(bytes(out))
    while len(palette) < 256:
        palette.append((0, 0, 0))
    write_png(OUT / "background.png", BG_W, BG_H, rows, 3, 8, palette)
    return [t / (BG_W * BG_H) for t in total]


# ---- Icon: a five-line staff sloping down to the right, two beamed eighths and a quarter note.

ICON = 32
STAFF_LEFT, STAFF_RIGHT = 1, 30  # columns of the staff's ends
STAFF_TOP, STAFF_DROP, STAFF_GAP = 7, 4, 4  # top line's row at the left, drop over the width


def staff_slope():
    return STAFF_DROP / (STAFF_RIGHT - STAFF_LEFT)


def staff_row(line, x):
    """Row of staff line `line` (0 at the top) at column x."""
    return STAFF_TOP + STAFF_GAP * line + int(math.floor(staff_slope() * (x - STAFF_LEFT) + 0.5))


# A note head: a slanted oval, 5 columns by 3 rows; its stem rises from its right column.
HEAD = [".####",
        "#####",
        "####."]
# (head's left column, staff position: a line number, or n + 0.5 for the space below line n,
#  stem's top row)
NOTES = [(4, 2.0, 4), (12, 2.5, 5), (21, 1.5, 3)]
BEAM = 2  # the beam's thickness, joining the tops of the first two stems


def note_rows(left, position):
    """Rows of a head: centred on its line, or filling the space below it."""
    centre = left + 2
    line = int(position)
    if position == line:
        middle = staff_row(line, centre)
    else:
        middle = (staff_row(line, centre) + staff_row(line + 1, centre)) // 2
    return middle - 1, middle + 1


def icon_bitmap():
    black = [[False] * ICON for _ in range(ICON)]
    for line in range(5):
        for x in range(STAFF_LEFT, STAFF_RIGHT + 1):
            black[staff_row(line, x)][x] = True
    stems = []
    for left, position, top in NOTES:
        first, _ = note_rows(left, position)
        for dy, pattern in enumerate(HEAD):
            for dx, c in enumerate(pattern):
                if c == "#":
                    black[first + dy][left + dx] = True
        stem = left + len(HEAD[0]) - 1
        for y in range(top, first + 1):
            black[y][stem] = True
        stems.append((stem, top))
    (x1, t1), (x2, t2) = stems[0], stems[1]
    for x in range(x1, x2 + 1):
        y = t1 + int(math.floor((t2 - t1) * (x - x1) / (x2 - x1) + 0.5))
        for dy in range(BEAM):
            black[y + dy][x] = True
    return black


def icon_png(black):
    rows = []
    for row in black:
        bits = bytearray(ICON // 8)
        for x, b in enumerate(row):
            if not b:  # 1-bit greyscale: 1 is white
                bits[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(bits))
    write_png(OUT / "quavorin.png", ICON, ICON, rows, 0, 1)


def icon_svg():
    """The same drawing as vectors, on the same 32 x 32 grid (pixel centres at n + 0.5)."""
    slope = staff_slope()
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{ICON}" height="{ICON}" '
             f'viewBox="0 0 {ICON} {ICON}">',
             f'<rect width="{ICON}" height="{ICON}" fill="#ffffff"/>',
             '<g stroke="#000000" stroke-width="1" fill="none">']
    for line in range(5):
        y = STAFF_TOP + STAFF_GAP * line + 0.5
        parts.append(f'<line x1="{STAFF_LEFT}" y1="{y:.2f}" x2="{STAFF_RIGHT + 1}" '
                     f'y2="{y + slope * (STAFF_RIGHT + 1 - STAFF_LEFT):.2f}"/>')
    stems = []
    for left, position, top in NOTES:
        first, _ = note_rows(left, position)
        x = left + len(HEAD[0]) - 0.5
        parts.append(f'<line x1="{x}" y1="{top}" x2="{x}" y2="{first + 1.5}"/>')
        stems.append((x, top))
    parts.append('</g>')
    parts.append('<g fill="#000000">')
    for left, position, _ in NOTES:
        first, _ = note_rows(left, position)
        cx, cy = left + 2.5, first + 1.5
        parts.append(f'<ellipse cx="{cx}" cy="{cy}" rx="2.6" ry="1.6" '
                     f'transform="rotate(-20 {cx} {cy})"/>')
    (x1, t1), (x2, t2) = stems[0], stems[1]
    parts.append(f'<polygon points="{x1 - 0.5},{t1} {x2 + 0.5},{t2} '
                 f'{x2 + 0.5},{t2 + BEAM} {x1 - 0.5},{t1 + BEAM}"/>')
    parts.append('</g>')
    parts.append('</svg>')
    (OUT / "quavorin.svg").write_text("\n".join(parts) + "\n")


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    avg = background()
    black = icon_bitmap()
    icon_png(black)
    icon_svg()
    print("background mean colour: %.1f %.1f %.1f" % tuple(avg), file=sys.stderr)
    for row in black:
        print("".join("#" if b else "." for b in row), file=sys.stderr)


if __name__ == "__main__":
    main()
