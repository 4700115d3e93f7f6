#!/usr/bin/env bash
# Opens songs as a desktop does: the installed launcher entry started by `gio launch` with a
# file, on a session bus of this script's own, then a second file the same way (handed to the
# running jukebox), then a bad file through the entry's Exec line. What plays is read from the
# media controls with gdbus.
# Usage: check_launcher.sh <cmake> <build-dir> <app-id> <project-version>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake=$1 build=$2 id=$3

tmp=$(mktemp -d)
bus_pid= program_pid=
cleanup() {
  # Each by its own process id.
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
desktop=$root/usr/share/applications/$id.desktop

mkdir -p "$tmp/run" "$tmp/config" "$tmp/songs/A" "$tmp/songs/B"
chmod 700 "$tmp/run"
# One note of a minute: it still plays when it is looked at.
song='MThd\000\000\000\006\000\000\000\001\000\140MTrk\000\000\000\015'
song+='\000\220\074\144\332\000\200\074\000\000\377\057\000'
printf "$song" >"$tmp/songs/A/first song.mid"
printf "$song" >"$tmp/songs/B/second.kar"
printf 'not a song' >"$tmp/songs/bad.mid"

dbus-daemon --session --nofork --nopidfile --address="unix:path=$tmp/bus" >/dev/null 2>&1 &
bus_pid=$!
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/bus
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/config
export PATH=$root/usr/bin:$PATH XDG_DATA_DIRS=$root/usr/share:/usr/share
for _ in $(seq 100); do [[ -S $tmp/bus ]] && break; sleep 0.1; done
[[ -S $tmp/bus ]] || fail "the private session bus did not start"

service=org.mpris.MediaPlayer2.quavorin
bus_call() { gdbus call --session --timeout 10 "$@"; }
owned() { bus_call --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner "$service"; }
player() {
  bus_call --dest "$service" --object-path /org/mpris/MediaPlayer2 \
    --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player "$1"
}
# url_of <path>: the file URL the media controls give for a path (no byte of ours needs more
# than a space encoded).
url_of() { printf 'file://%s' "${1// /%20}"; }
wait_for_url() {
  for _ in $(seq 200); do
    player Metadata 2>/dev/null | grep -qF "'xesam:url': <'$(url_of "$1")'>" && return 0
    sleep 0.1
  done
  fail "the jukebox does not play $1: $(player Metadata 2>&1)"
}

gio launch "$desktop" "$tmp/songs/A/first song.mid" || fail "gio launch failed"
for _ in $(seq 200); do [[ $(owned) == "(true,)" ]] && break; sleep 0.1; done
[[ $(owned) == "(true,)" ]] || fail "the program launched from $id.desktop does not appear on the bus"
program_pid=$(bus_call --dest org.freedesktop.DBus --object-path / \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID "$service" | tr -dc 0-9)
wait_for_url "$tmp/songs/A/first song.mid"
[[ $(player PlaybackStatus) != "(<'Stopped'>,)" ]] || fail "the launched file does not play"

# A second file from the desktop goes to the running jukebox, which plays it at once.
gio launch "$desktop" "$tmp/songs/B/second.kar" || fail "gio launch failed"
wait_for_url "$tmp/songs/B/second.kar"
names=$(bus_call --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.ListNames)
if grep -q "$service\.instance" <<<"$names"; then fail "a second jukebox runs: $names"; fi

# A bad file through the entry's own command: one line, status 2, and nothing else changes.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
command=${exec_line/\%F/$tmp/songs/bad.mid}
set +e
out=$($command 2>&1)
status=$?
set -e
[[ $status == 2 ]] || fail "$command ended with $status: $out"
[[ $out == "quavorin: cannot play $tmp/songs/bad.mid: not a MIDI file with a playable track" ]] ||
  fail "$command said: $out"
wait_for_url "$tmp/songs/B/second.kar"

bus_call --dest "$service" --object-path /org/mpris/MediaPlayer2 --method org.mpris.MediaPlayer2.Quit >/dev/null
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program_pid" 2>/dev/null; then fail "Quit did not end the program"; fi
program_pid=
echo "launcher entry: opened a file, handed a second to the running jukebox, refused a bad one"
