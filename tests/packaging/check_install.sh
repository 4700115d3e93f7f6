#!/usr/bin/env bash
# cmake --install into a temporary root under /usr, then checks what landed there: the exact
# file list, the desktop entry and the metainfo (validated, and naming one application id),
# and the icons.
# Usage: check_install.sh <cmake> <build-dir> <app-id> <project-version>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake=$1 build=$2 id=$3 version=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

expected_files "$id" >"$tmp/expected"
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$tmp/found"
compare_lists "installed file list" "$tmp/expected" "$tmp/found"
[[ -x $root/usr/bin/quavorin ]] || fail "usr/bin/quavorin is not executable"

desktop=$root/usr/share/applications/$id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[[ -z $out ]] || fail "desktop-file-validate: $out"

# Keys as a launcher reads them: it takes files, of the MIDI and karaoke types.
key() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(key Name) == Quavorin ]] || fail "Name is '$(key Name)'"
[[ $(key Exec) == "quavorin %F" ]] || fail "Exec is '$(key Exec)'"
[[ $(key Icon) == "$id" ]] || fail "Icon is '$(key Icon)', not the application id"
[[ $(key Categories) == "AudioVideo;Audio;Player;Midi;" ]] || fail "Categories is '$(key Categories)'"
[[ $(key MimeType) == "audio/midi;audio/x-midi;audio/x-karaoke;" ]] || fail "MimeType is '$(key MimeType)'"

# The karaoke type: in a MIME database of the system's types and ours, a *.kar file is one,
# a kind of audio/midi, and a *.mid file stays audio/midi.
mkdir -p "$tmp/data/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/usr/share/mime/packages/$id.xml" "$tmp/data/mime/packages/"
update-mime-database "$tmp/data/mime" || fail "update-mime-database refuses $id.xml"
printf 'MThd' >"$tmp/song.kar"
printf 'MThd' >"$tmp/song.mid"
type_of() { XDG_DATA_DIRS=$tmp/data XDG_DATA_HOME=$tmp/none gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }
[[ $(type_of "$tmp/song.kar") == audio/x-karaoke ]] || fail "a .kar file is '$(type_of "$tmp/song.kar")'"
[[ $(type_of "$tmp/song.mid") == audio/midi ]] || fail "a .mid file is '$(type_of "$tmp/song.mid")'"
grep -q '<sub-class-of type="audio/midi"/>' "$tmp/data/mime/audio/x-karaoke.xml" ||
  fail "audio/x-karaoke is no kind of audio/midi"

metainfo=$root/usr/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --pedantic --no-net --no-color "$metainfo" 2>&1) ||
  fail "appstreamcli validate: $out"
grep -q '^.*Validation was successful\.$' <<<"$out" && [[ $(wc -l <<<"$out") == 1 ]] ||
  fail "appstreamcli validate --pedantic: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $id.desktop"
for type in audio/midi audio/x-midi audio/x-karaoke; do
  grep -q "<mediatype>$type</mediatype>" "$metainfo" || fail "metainfo does not provide $type"
done
# One release per version, newest first: the version being built, and the same versions in the
# same order as the changelog.
releases=$(grep -o '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[[ $(head -n1 <<<"$releases") == "$version" ]] ||
  fail "newest metainfo release is '$(head -n1 <<<"$releases")', the project is $version"
entries=$(gzip -dc "$root/usr/share/doc/quavorin/changelog.gz" | sed -n 's/^quavorin (\([^)]*\)).*/\1/p')
[[ $releases == "$entries" ]] || fail "metainfo releases '$releases' are not the changelog's '$entries'"

# Each icon the size its folder names.
for size in $icon_sizes; do
  png=$root/usr/share/icons/hicolor/${size}x$size/apps/$id.png
  read -r -a head <<<"$(od -An -tu1 -N24 "$png" | tr -s " \n" " ")"
  [[ "${head[*]:0:8}" == "137 80 78 71 13 10 26 10" ]] || fail "$png is not a PNG"
  width=$(((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19]))
  height=$(((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23]))
  [[ $width == "$size" && $height == "$size" ]] || fail "$png is ${width}x$height"
done
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$id.svg" || fail "$id.svg is not an SVG"

# The manual page: well-formed, and naming every option that --help names.
man=$root/usr/share/man/man1/quavorin.1.gz
out=$(gzip -dc "$man" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || fail "groff: $out"
[[ -z $out ]] || fail "groff warns about quavorin.1: $out"
page=$(gzip -dc "$man" | LC_ALL=C.UTF-8 groff -man -Tutf8 2>/dev/null | sed 's/.\x08//g')
options=$("$root/usr/bin/quavorin" --help | grep -Eo -- '(^| )--?[a-z]+' | tr -d ' ')
[[ -n $options ]] || fail "quavorin --help names no option"
for option in $options; do
  grep -q -- "$option" <<<"$page" || fail "the manual page does not name $option"
done

echo "install under /usr: $(wc -l <"$tmp/found") files, entry and metainfo valid"
