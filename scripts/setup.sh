#!/usr/bin/env bash
# Installs the Debian packages that Quavorin needs to build, run and test.
# Quick when everything is present: it asks dpkg first and calls apt only for what is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-wayland
  libfluidsynth-dev libasound2-dev
  # karaoke words that are not UTF-8: their encoding is detected by uchardet
  libuchardet-dev
  # even loudness: each track's integrated loudness and true peak (EBU R128) are measured by libebur128
  libebur128-dev
  # sound without dropouts: a PipeWire stream of our own, rendered on PipeWire's real-time data thread
  libpipewire-0.3-dev
  # sound: the default General MIDI SoundFont, and FluidSynth's own player for the benchmarks
  fluid-soundfont-gm fluidsynth
  # a small General MIDI SoundFont (6 MB): start-up measured with a small font and the default
  timgm6mb-soundfont
  # fonts standing in for the window's faces, and colour emoji for names that hold them
  fonts-liberation fonts-dejavu-core fonts-dejavu-extra fonts-noto-color-emoji
  # symbols none of those has: the newline and tab symbols that stand in names, also in bold
  fonts-symbola
  # tests: an audio server with a null sink, a session bus, desktop file checks, a virtual display
  pulseaudio pulseaudio-utils dbus dbus-daemon xvfb xauth dpkg-dev
  # tests: a private PipeWire daemon with a null sink, its session manager, and its recorder
  pipewire wireplumber pipewire-bin
  # tests: real time granted to an ordinary user the desktop's way, by RealtimeKit and polkit on
  # a private system bus
  rtkit polkitd
  # tests: PulseAudio's client library, to record the null sink's monitor with the server's timing
  libpulse-dev
  # tests: a headless Wayland compositor, and xwininfo to find the window on the virtual display
  weston x11-utils
  # tests: the accessibility bus, read as a screen reader reads it (at-spi2-core's bus launcher and
  # registry, libatspi's Python binding), and a window manager that draws frames (openbox)
  at-spi2-core gir1.2-atspi-2.0 python3-gi openbox
  # the window centred by its frame: the X window manager is asked for its frame through libxcb
  libxcb1-dev
  # tests: real key presses and the active window on the virtual display
  xdotool
  # tests: the manual page formatted and checked for warnings
  groff-base
  # tests: the Debian package checked as a distribution checks it, the metainfo validated
  # (appstreamcli), the launcher entry validated and opened with a file (gio, gdbus), the
  # karaoke type checked in a MIME database beside the system's types (shared-mime-info)
  lintian appstream desktop-file-utils libglib2.0-bin shared-mime-info
  # the icons rendered from their drawings (scripts/make-icons.py), and the screenshots
  # taken from the virtual display (scripts/screenshots.sh: xwd)
  librsvg2-bin x11-apps
  # fuzzing and sanitizer builds
  clang libclang-rt-14-dev
  # formatting, and the static checks of scripts/tidy.sh
  clang-format clang-tidy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
