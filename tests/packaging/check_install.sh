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
if grep -Eq '(error|warning):' <<<"$out"; then fail "desktop-file-validate: $out"; fi

# Keys as a launcher reads them. The program opens no files (FOLDER is a folder to browse),
# so it claims no file types.
key() { sed -n "s/^$1=//p" "$desktop"; }
[[ $(key Name) == Quavorin ]] || fail "Name is '$(key Name)'"
[[ $(key Exec) == quavorin ]] || fail "Exec is '$(key Exec)'"
[[ $(key Icon) == "$id" ]] || fail "Icon is '$(key Icon)', not the application id"
[[ $(key Categories) == "AudioVideo;Audio;Player;Midi;" ]] || fail "Categories is '$(key Categories)'"
if grep -q '^MimeType=' "$desktop"; then fail "the entry claims file types"; fi

metainfo=$root/usr/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<id>$id</id>" "$metainfo" || fail "metainfo id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "metainfo does not launch $id.desktop"
# The newest release comes first and must be the version being built.
newest=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n1 | cut -d'"' -f2)
[[ $newest == "$version" ]] || fail "newest metainfo release is '$newest', the project is $version"

png=$root/usr/share/icons/hicolor/32x32/apps/$id.png
read -r -a head <<<"$(od -An -tu1 -N24 "$png" | tr -s " \n" " ")"
[[ "${head[*]:0:8}" == "137 80 78 71 13 10 26 10" ]] || fail "$id.png is not a PNG"
width=$(((head[16] << 24) | (head[17] << 16) | (head[18] << 8) | head[19]))
height=$(((head[20] << 24) | (head[21] << 16) | (head[22] << 8) | head[23]))
[[ $width == 32 && $height == 32 ]] || fail "$id.png is ${width}x$height, not 32x32"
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
