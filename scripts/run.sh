#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quavorin.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build_tree normal

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "quavorin: no display found (DISPLAY and WAYLAND_DISPLAY are unset); run it under a virtual display: xvfb-run -a $build/app/quavorin" >&2
  exit 1
fi
exec "$build/app/quavorin" "$@"
