# Shared by run.sh, test.sh, fuzz.sh and bench.sh: install what is missing, then configure and
# build the trees that CMakePresets.json defines (an IDE that reads the presets builds the same).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" # cmake --preset and ctest --preset read CMakePresets.json from here
jobs=${QUAVORIN_JOBS:-$(nproc 2>/dev/null || echo 2)} # parallel build and test jobs

bash "$root/scripts/setup.sh"

# The build tree of each preset, as CMakePresets.json names it.
tree_dir() { # tree_dir <preset>
  case $1 in
  normal) echo "$root/build" ;;
  asan-ubsan) echo "$root/build-asan" ;;
  *) echo "$root/build-$1" ;;
  esac
}
build=$(tree_dir normal)

# Configure once, and again when the presets change; later runs only rebuild what changed.
configure_tree() { # configure_tree <preset>
  local dir
  dir=$(tree_dir "$1")
  # A configure that failed leaves a cache without build files: configure again then.
  if [[ ! -f "$dir/build.ninja" || "$root/CMakePresets.json" -nt "$dir/CMakeCache.txt" ]]; then
    cmake --preset "$1" >/dev/null
  fi
}
build_tree() { # build_tree <preset>
  configure_tree "$1"
  cmake --build --preset "$1" --parallel "$jobs"
}

# The third-party MIDI conformance files that the reader's tests and the fuzz run read, where the
# tree was configured to find them (see docs/development.md). When they are missing, one line
# says so and what is left out; in CI (CI set) they must be there, and the check fails.
conformance_dir() { # conformance_dir <build tree>
  sed -n 's/^QUAVORIN_CONFORMANCE_DIR:PATH=//p' "$1/CMakeCache.txt"
}
check_conformance() { # check_conformance <dir> <what is left out>
  [[ -d $1 ]] && return 0
  if [[ -n ${CI:-} ]]; then
    echo "MIDI conformance files missing at $1: CI needs them there" >&2
    return 1
  fi
  echo "No MIDI conformance files at $1: $2 (see docs/development.md)" >&2
}
