# Shared by run.sh and test.sh: install what is missing, then configure and build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
jobs=$(nproc 2>/dev/null || echo 2)

bash "$root/scripts/setup.sh"

# Configure once; later runs only rebuild what changed.
build_tree() { # build_tree <dir> [cmake options...]
  local dir=$1
  shift
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$jobs"
}
