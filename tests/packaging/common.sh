# Shared by the packaging checks: the files that an install under /usr must hold, and failure.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

icon_sizes="16 22 24 32 48 64 128 256"

# expected_files <app-id>: every file of the install, relative to its root, sorted.
expected_files() {
  local id=$1
  {
    printf '%s\n' \
      usr/bin/quavorin \
      "usr/share/applications/$id.desktop" \
      usr/share/doc/quavorin/changelog.gz \
      usr/share/doc/quavorin/copyright \
      "usr/share/icons/hicolor/scalable/apps/$id.svg" \
      "usr/share/metainfo/$id.metainfo.xml" \
      "usr/share/mime/packages/$id.xml" \
      usr/share/man/man1/quavorin.1.gz
    for size in $icon_sizes; do echo "usr/share/icons/hicolor/${size}x$size/apps/$id.png"; done
  } | LC_ALL=C sort
}

# compare_lists <what> <expected-file> <actual-file>
compare_lists() {
  if ! diff -u "$2" "$3" >&2; then
    fail "$1 differs from the expected list (- expected, + found)"
  fi
}
