#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless:
#   1. the format check: no file that clang-format would change;
#   2. the normal build and the whole suite;
#   3. the whole suite again built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. the device tests built with ThreadSanitizer;
#   5. a short fuzz run of every fuzz target (60 s): the MIDI reader, the sequencer and the
#      SoundFont readers, in the fuzz preset's tree.
# The trees, their options and the tests each runs are the presets of CMakePresets.json. Each
# tree is configured once and then only rebuilt where something changed. Every step runs even
# when one before it failed; the command fails when any did.
#   QUAVORIN_SANITIZERS=0     only steps 1 and 2
#   QUAVORIN_FUZZ_SECONDS=N   fuzz for N seconds instead of 60 (0: no fuzz run)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export QT_QPA_PLATFORM=offscreen

failed=()
step() { # step <name> <command...>
  local name=$1
  shift
  echo "=== $name" >&2
  "$@" || failed+=("$name")
}

# Every C++ file of the repository as the project's .clang-format lays it out.
format() {
  git -C "$root" ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror
}

# One tree: configure, build, run the tests of its preset.
run_tree() { # run_tree <preset>
  build_tree "$1" && ctest --preset "$1" --parallel "$jobs"
}

fuzz() {
  bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
}

fuzz_seconds=${QUAVORIN_FUZZ_SECONDS:-60}
step "format check" format
step "normal build and tests" run_tree normal
check_conformance "$(conformance_dir "$build")" "the reader's conformance cases are skipped" ||
  failed+=("MIDI conformance files")
if [[ ${QUAVORIN_SANITIZERS:-1} != 0 ]]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer: all tests" run_tree asan-ubsan
  step "ThreadSanitizer: device tests" run_tree tsan
  ((fuzz_seconds > 0)) && step "fuzzing for ${fuzz_seconds} s" fuzz
fi

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all tests passed" >&2
