#!/usr/bin/env bash
# Takes the README's screenshots from the real program: the window and the Lyrics window while
# a karaoke song plays, on a virtual X display (Xvfb) with no window manager, each window read
# with xwd and written as docs/window.png and docs/lyrics.png.
# Usage: scripts/screenshots.sh [BUILD-DIR]   (default: build, as `cmake --preset normal` makes)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=${1:-$here/build}/app/quavorin
[[ -x $program ]] || { echo "screenshots: build the program first ($program)" >&2; exit 1; }
for tool in Xvfb xwd xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/Music.XXXXXX)
xvfb_pid= program_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# A karaoke song of a few lines, with its title, in the Soft Karaoke form.
mkdir -p "$tmp/Nursery rhymes" "$tmp/config/quavorin"
python3 - "$tmp/Nursery rhymes/Twinkle twinkle.kar" <<'PY'
import struct, sys
def vlq(n):
    out = [n & 0x7F]
    while n > 0x7F:
        n >>= 7
        out.insert(0, (n & 0x7F) | 0x80)
    return bytes(out)
def track(events):
    data, last = b"", 0
    for tick, ev in sorted(events, key=lambda e: e[0]):
        data += vlq(tick - last) + ev
        last = tick
    data += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data
def text(t): return b"\xff\x01" + vlq(len(t)) + t
q = 96  # ticks per beat, at 120 beats a minute
words = ["\\Twin", "kle, ", "twin", "kle, ", "lit", "tle ", "star,",
         "/How ", "I ", "won", "der ", "what ", "you ", "are!",
         "/Up ", "a", "bove ", "the ", "world ", "so ", "high,",
         "/Like ", "a ", "dia", "mond ", "in ", "the ", "sky."]
tune = [60, 60, 67, 67, 69, 69, 67, 65, 65, 64, 64, 62, 62, 60,
        67, 67, 65, 65, 64, 64, 62, 67, 67, 65, 65, 64, 64, 62]
info = track([(0, text(b"@KMIDI KARAOKE FILE")), (0, text(b"@TTwinkle, twinkle, little star")),
              (0, text(b"@TTraditional"))])
lyrics = track([(i * q, text(w.encode())) for i, w in enumerate(words)])
notes = track([(0, b"\xc0\x00")] + [(i * q, bytes([0x90, n, 90])) for i, n in enumerate(tune)] +
              [(i * q + q - 8, bytes([0x80, n, 0])) for i, n in enumerate(tune)])
open(sys.argv[1], "wb").write(b"MThd" + struct.pack(">IHHH", 6, 1, 3, q) + info + lyrics + notes)
PY
# The Lyrics window opens with the program, as it does after it was left open.
printf '[lyrics]\nopen=true\n' >"$tmp/config/quavorin/quavorin.conf"

n=50
while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
export DISPLAY=:$n
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp" \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$program" "$tmp/Nursery rhymes/Twinkle twinkle.kar" \
  >"$tmp/program.log" 2>&1 &
program_pid=$!

window_id() { xwininfo -root -tree | sed -n "s/^ *\(0x[0-9a-f]*\) \"$1\": (\".*/\1/p" | head -n1; }
lyrics="Lyrics — Quavorin"
for _ in $(seq 100); do [[ -n $(window_id Quavorin) && -n $(window_id "$lyrics") ]] && break; sleep 0.1; done
[[ -n $(window_id Quavorin) && -n $(window_id "$lyrics") ]] ||
  { cat "$tmp/program.log" >&2; xwininfo -root -tree >&2; echo "screenshots: the windows did not appear" >&2; exit 1; }
# Into the second line of the song.
sleep 5

shoot() {
  local title=$1 name=$2
  xwd -silent -id "$(window_id "$title")" >"$tmp/$name.xwd"
  python3 - "$tmp/$name.xwd" "$here/docs/$name.png" <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", d[:100])
header, width, height, order, bpp, stride, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[19]
masks = f[14:17]
pixels = d[header + 12 * ncolors:]
assert bpp == 32, "a 24-bit display gives 32-bit pixels"
fmt = "<I" if order == 0 else ">I"
def shift(m): return (m & -m).bit_length() - 1
rows = []
for y in range(height):
    row = []
    for x in range(width):
        p = struct.unpack_from(fmt, pixels, y * stride + 4 * x)[0]
        row.append(tuple((p & m) >> shift(m) for m in masks))
    rows.append(row)
# A palette when the colours fit in one: the files stay small.
colours = sorted({c for r in rows for c in r})
if len(colours) <= 256:
    index = {c: i for i, c in enumerate(colours)}
    raw = b"".join(b"\0" + bytes(index[c] for c in r) for r in rows)
    ihdr, plte = struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0), b"".join(bytes(c) for c in colours)
else:
    raw = b"".join(b"\0" + bytes(v for c in r for v in c) for r in rows)
    ihdr, plte = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0), None
def chunk(k, v): return struct.pack(">I", len(v)) + k + v + struct.pack(">I", zlib.crc32(k + v))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + (chunk(b"PLTE", plte) if plte else b"")
png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
  echo "screenshots: docs/$name.png"
}
shoot Quavorin window
shoot "$lyrics" lyrics
