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
