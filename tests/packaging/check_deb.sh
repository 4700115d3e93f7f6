#!/usr/bin/env bash
# Builds the Debian package with cpack into a temporary folder and checks its control data
# and its file list.
# Usage: check_deb.sh <cpack> <build-dir> <app-id> <project-version>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cpack=$1 build=$2 id=$3 version=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "quavorin_${version}_$arch.deb" ]] || fail "package file is $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == quavorin ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Section) == sound ]] || fail "Section is '$(field Section)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ -n $(field Description) ]] || fail "no Description"

# Depends: each name the program needs at run time, and a SoundFont that any GM SoundFont
# package satisfies; then the whole field must resolve against what is installed here
# (setup.sh installs all of it), which catches a misspelt or missing package name.
depends=$(field Depends)
for need in libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 qt6-qpa-plugins libfluidsynth3 \
  fonts-liberation fonts-noto-color-emoji; do
  grep -Eq "(^|, )$need( |,|$)" <<<"$depends" || fail "Depends lacks $need: $depends"
done
grep -Eq '(^|, )fluid-soundfont-gm \| [^,]*sf3-soundfont-gm' <<<"$depends" ||
  fail "Depends lacks the SoundFont alternatives: $depends"
printf 'Source: quavorin\n\nPackage: quavorin\nArchitecture: any\n' >"$tmp/control"
out=$(cd "$tmp" && dpkg-checkbuilddeps -d "$depends" control 2>&1) ||
  fail "Depends does not resolve on this system: $out"

# Nothing that only the tests use: PulseAudio's simple client records the tests' null sink.
! grep -Eq '(^|, )libpulse-simple0' <<<"$depends" || fail "Depends names a library of the tests: $depends"

# Each package once: dpkg-shlibdeps adds the libraries to what is named by hand.
dupes=$(sed 's/, /\n/g; s/ | /\n/g' <<<"$depends" | sed 's/ .*//' | LC_ALL=C sort | uniq -d)
[[ -z $dupes ]] || fail "Depends names more than once: $dupes"

# What a distribution checks: lintian, with no error and no warning.
out=$(lintian --no-cfg --fail-on error,warning "$deb" 2>&1) ||
  fail "lintian: $out"
if grep -Eq '^[EW]: ' <<<"$out"; then fail "lintian: $out"; fi
dpkg-deb -x "$deb" "$tmp/x"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$tmp/x/usr/share/doc/quavorin/copyright" || fail "the copyright file is not machine-readable"
gzip -dc "$tmp/x/usr/share/doc/quavorin/changelog.gz" | head -n1 | grep -q "^quavorin ($version) " ||
  fail "the changelog does not begin with $version"

# Files: the same list as a plain install, owned by root, the program executable.
dpkg-deb -c "$deb" >"$tmp/contents"
expected_files "$id" >"$tmp/expected"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$tmp/contents" | LC_ALL=C sort >"$tmp/found"
compare_lists "package file list" "$tmp/expected" "$tmp/found"
if awk '$2 != "root/root"' "$tmp/contents" | grep -q .; then fail "files not owned by root"; fi
grep -Eq '^-rwxr-xr-x .* \./usr/bin/quavorin$' "$tmp/contents" || fail "usr/bin/quavorin mode"

echo "package $(basename "$deb"): control data and $(wc -l <"$tmp/found") files as expected"
