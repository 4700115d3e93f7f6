# Shared by run.sh, test.sh and fuzz.sh: install what is missing, then configure and build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build"
jobs=${QUAVORIN_JOBS:-$(nproc 2>/dev/null || echo 2)} # parallel build and test jobs

bash "$root/scripts/setup.sh"

# Configure once; later runs only rebuild what changed.
configure_tree() { # configure_tree <dir> [cmake options...]
  local dir=$1
  shift
  # A configure that failed leaves a cache without build files: configure again then.
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  fi
}
build_tree() { # build_tree <dir> [cmake options...]
  configure_tree "$@"
  cmake --build "$1" --parallel "$jobs"
}

# The sanitizer trees, built with clang at -O1 with warnings as errors.
sanitizer_options=(-DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
  -DQUAVORIN_WERROR=ON)
asan_build="$root/build-asan" # AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets
tsan_build="$root/build-tsan" # ThreadSanitizer; the device tests only
