#!/usr/bin/env python3
"""Draws the launcher's icon: a five-line staff sloping down from left to right, two beamed
eighth notes and a quarter note on it, stems up, black on white.

Writes packaging/icons/quavorin.svg (the scalable drawing, used from 48 px up) and
quavorin-16.svg, -22.svg, -24.svg, -32.svg (drawn on the pixel grid of their size, so that
lines and stems stay one sharp pixel wide), then renders packaging/icons/<size>.png for every size with
rsvg-convert (librsvg2-bin). The output is committed; the build never runs this.
"""

import subprocess
import sys
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "packaging" / "icons"
SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
HEAD = '<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {1} {1}">\n'


def scalable():
    """The drawing on a 64-unit square."""
    left, right, drop, gap, top = 5.0, 59.0, 8.0, 6.0, 17.0

    def staff_y(line, x):  # line 0 is the top one
        return top + line * gap + (x - left) * drop / (right - left)

    out = [HEAD.format(64, 64)]
    out.append('<rect x="1" y="1" width="62" height="62" rx="7" fill="#ffffff" stroke="#000000" '
               'stroke-width="2"/>\n')
    out.append('<g stroke="#000000" stroke-width="2" stroke-linecap="butt">\n')
    for i in range(5):
        out.append(f'<line x1="{left}" y1="{staff_y(i, left):.2f}" x2="{right}" '
                   f'y2="{staff_y(i, right):.2f}"/>\n')
    out.append('</g>\n<g fill="#000000">\n')
    # Heads: in the third space, on the fourth line, in the second space; each stem rises from
    # the right edge of its head.
    notes = [(17.0, 2.5), (31.0, 3.0), (47.0, 1.5)]
    stems = []
    for cx, line in notes:
        cy = staff_y(line, cx)
        out.append(f'<ellipse cx="{cx}" cy="{cy:.2f}" rx="5.2" ry="3.7" '
                   f'transform="rotate(-22 {cx} {cy:.2f})"/>\n')
        sx = cx + 4.0
        stems.append((sx, cy - 1.0))
    tops = [stems[0][1] - 21.0, stems[1][1] - 21.0, stems[2][1] - 21.0]
    # The beam slopes as the staff does; the eighth notes' stems end under it.
    beam_left = tops[0]
    beam_right = beam_left + (stems[1][0] - stems[0][0]) * drop / (right - left)
    for (sx, base), t in zip(stems[:2], [beam_left, beam_right]):
        out.append(f'<rect x="{sx:.2f}" y="{t:.2f}" width="2.4" height="{base - t:.2f}"/>\n')
    out.append(f'<polygon points="{stems[0][0]:.2f},{beam_left:.2f} {stems[1][0] + 2.4:.2f},'
               f'{beam_right:.2f} {stems[1][0] + 2.4:.2f},{beam_right + 5.5:.2f} '
               f'{stems[0][0]:.2f},{beam_left + 5.5:.2f}"/>\n')
    sx, base = stems[2]
    out.append(f'<rect x="{sx:.2f}" y="{tops[2]:.2f}" width="2.4" height="{base - tops[2]:.2f}"/>\n')
    out.append('</g>\n</svg>\n')
    return "".join(out)


# Per pixel size: gap between staff lines, the top line's row at the left, how many rows the
# staff drops across the width, the head's pixels (tilted as in the drawing), the beam's top
# row, the beam's rows, and each note's column and staff place (0 the top line, 0.5 the space
# under it). Stems and beam stand above the staff, on white, where they read at a glance.
PIXEL = {
    16: (2, 5, 1, [".##", "###", "##."], 1, 2, [(2, 3.0), (7, 3.5), (11, 2.0)]),
    22: (3, 7, 2, [".###", "####", "###."], 2, 2, [(3, 3.0), (10, 3.5), (15, 2.0)]),
    24: (3, 8, 2, [".###", "####", "###."], 2, 3, [(3, 3.0), (11, 3.5), (17, 2.0)]),
    32: (4, 10, 3, ["..###", "#####", "#####", "###.."], 3, 3, [(4, 3.0), (14, 3.5), (22, 2.0)]),
}


def pixel(size):
    """The same drawing on the pixel grid of a small size: every part a whole number of pixels."""
    gap, top, drop, head, beam_top, beam, notes = PIXEL[size]
    left, right = 1, size - 1  # inside the frame
    on = set()

    def row(place, x):  # the row of a staff place in column x: it steps down `drop` times
        return round(top + place * gap + (x - left) * (drop + 1) // (right - left))

    for i in range(5):
        for x in range(left, right):
            on.add((x, row(i, x)))
    hw, hh = len(head[0]), len(head)
    stems = []
    for x, place in notes:
        y = row(place, x + hw // 2) - hh // 2
        on |= {(x + dx, y + dy) for dy, r in enumerate(head) for dx, c in enumerate(r) if c == "#"}
        stems.append((x + hw - 1, y))
    # The eighth notes' stems end under the beam, which slopes as the staff does.
    (x0, y0), (x1, y1) = stems[0], stems[1]
    b0 = beam_top
    b1 = b0 + max(1, (x1 - x0) * drop // (right - left))
    for x in range(x0, x1 + 1):
        b = b0 if x < (x0 + x1 + 1) // 2 else b1
        on |= {(x, b + dy) for dy in range(beam)}
    for (sx, sy), b in ((stems[0], b0), (stems[1], b1), (stems[2], beam_top)):
        on |= {(sx, y) for y in range(b, sy)}

    out = [HEAD.format(size, size), f'<rect width="{size}" height="{size}" fill="#ffffff"/>\n',
           # A grey frame keeps the white square apart from a white panel.
           f'<path d="M0,0H{size}V{size}H0Z M1,1V{size - 1}H{size - 1}V1Z" fill-rule="evenodd" '
           'fill="#707070"/>\n', '<g fill="#000000" shape-rendering="crispEdges">\n']
    out += [f'<rect x="{x}" y="{y}" width="1" height="1"/>\n' for x, y in sorted(on)
            if 0 < x < size - 1 and 0 < y < size - 1]
    out.append('</g>\n</svg>\n')
    return "".join(out)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "quavorin.svg").write_text(scalable())
    for size in PIXEL:
        (OUT / f"quavorin-{size}.svg").write_text(pixel(size))
    for size in SIZES:
        source = OUT / (f"quavorin-{size}.svg" if size in PIXEL else "quavorin.svg")
        subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o",
                        str(OUT / f"{size}.png"), str(source)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
