#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless:
#   1. the normal build and the whole suite;
#   2. the whole suite again built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the device tests built with ThreadSanitizer;
#   4. a short fuzz run of the MIDI reader and the sequencer (60 s).
# Each tree is configured once and then only rebuilt where something changed. Every step runs
# even when one before it failed; the command fails when any did.
#   QUAVORIN_SANITIZERS=0     only step 1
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

normal() {
  build_tree "$build" &&
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
}

# The install and package checks only copy and pack what the normal tree built; they are not
# run again in the sanitizer trees.
asan() {
  configure_tree "$asan_build" "${sanitizer_options[@]}" -DQUAVORIN_SANITIZE=address,undefined \
    -DQUAVORIN_FUZZ=ON &&
    cmake --build "$asan_build" --parallel "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0 \
      ctest --test-dir "$asan_build" --output-on-failure --parallel "$jobs" --label-exclude packaging
}

# The device against the threads that it works with: the SoundFont loader, the silent clock and
# FluidSynth's audio driver (on ALSA's null device). The tests through a private PulseAudio
# server start it with QProcess, whose clone() the ThreadSanitizer of LLVM 14 cannot follow
# (it aborts); they run in the other two trees.
tsan_tests=(tst_mmc tst_audiothread)
tsan() {
  configure_tree "$tsan_build" "${sanitizer_options[@]}" -DQUAVORIN_SANITIZE=thread &&
    cmake --build "$tsan_build" --parallel "$jobs" --target "${tsan_tests[@]}" &&
    TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
      ctest --test-dir "$tsan_build" --output-on-failure \
      --tests-regex "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
}

fuzz() {
  QUAVORIN_FUZZ_BUILD=$asan_build bash "$root/scripts/fuzz.sh" "$fuzz_seconds"
}

fuzz_seconds=${QUAVORIN_FUZZ_SECONDS:-60}
step "normal build and tests" normal
if [[ ${QUAVORIN_SANITIZERS:-1} != 0 ]]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer: all tests" asan
  step "ThreadSanitizer: device tests" tsan
  ((fuzz_seconds > 0)) && step "fuzzing for ${fuzz_seconds} s" fuzz
fi

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "all tests passed" >&2
