#!/usr/bin/env bash
# Fuzzes every fuzz target of tests/fuzz for a given time: the MIDI reader (fuzz_smf), the
# device's sequencer (fuzz_device), the SoundFont preset-list reader (fuzz_presetlist), the
# SoundFont layout reader (fuzz_soundfont), a SoundFont loaded into a synth as the program loads
# one (fuzz_soundfontload), a track's words and the lyrics view that draws them (fuzz_lyrics)
# and the loudness cache's file (fuzz_loudnesscache).
#   scripts/fuzz.sh [-j N] SECONDS [TARGET...]
# Targets run side by side, each for SECONDS (with -j N each runs N processes in fork mode).
# The tree is the fuzz preset's (build-fuzz: clang with ASan and UBSan), built with the fuzz
# build preset; QUAVORIN_FUZZ_PRESET names another configure preset that builds the fuzz
# targets (asan-ubsan does). Corpus and findings go to <build>/fuzz-out/<target>/.
# Exits non-zero when a target found a crash, a leak, a timeout, or an input slower than 1 s.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

jobs_per_target=1
if [[ ${1:-} == -j ]]; then
  jobs_per_target=$2
  shift 2
fi
seconds=${1:?usage: scripts/fuzz.sh [-j N] SECONDS [TARGET...]}
shift
targets=("$@")

fuzz_preset=${QUAVORIN_FUZZ_PRESET:-fuzz}
fuzz_build=$(tree_dir "$fuzz_preset")
configure_tree "$fuzz_preset"
if [[ $fuzz_preset == fuzz ]]; then
  cmake --build --preset fuzz --parallel "$jobs" >/dev/null
else
  cmake --build "$fuzz_build" --parallel "$jobs" --target fuzz_all >/dev/null
fi
# All of them unless some are named: the list that tests/fuzz/CMakeLists.txt wrote.
((${#targets[@]})) || mapfile -t targets <"$fuzz_build/tests/fuzz/targets"

seeds=$fuzz_build/tests/fuzz/seeds
conformance=$(conformance_dir "$fuzz_build")
if [[ ! -d $conformance ]]; then
  check_conformance "$conformance" "fuzzing without them" || exit 1
  conformance=
fi
dict=$root/tests/fuzz/smf.dict
# Limits: 5 s and 512 MB per input, inputs of up to 64 kB. Leaks are reported as faults.
limits=(-timeout=5 -rss_limit_mb=512 -max_len=65536 -detect_leaks=1 -report_slow_units=1
  -print_final_stats=1 "-dict=$dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}

run_target() { # run_target <name>: fuzz, then replay the corpus once to find slow inputs
  local name=$1 out=$fuzz_build/fuzz-out/$1 bin=$fuzz_build/tests/fuzz/$1
  mkdir -p "$out/corpus" "$out/artifacts"
  local mode=()
  ((jobs_per_target > 1)) && mode=(-fork="$jobs_per_target" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  # The preset-list reader runs some 100,000 inputs a second and frees all they allocate:
  # AddressSanitizer's quarantine of freed memory (256 MB by default) alone would take it near
  # the memory limit; so would the lyrics view's, with Qt's fonts beside it. A smaller one
  # still holds far more than one input's lifetime.
  local asan=$ASAN_OPTIONS
  [[ $name == fuzz_presetlist || $name == fuzz_soundfont* || $name == fuzz_lyrics ]] &&
    asan+=:quarantine_size_mb=64
  local status=0
  ASAN_OPTIONS=$asan "$bin" "${limits[@]}" "${mode[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$out/artifacts/" "$out/corpus" "$seeds" ${conformance:+"$conformance"} \
    >"$out/log" 2>&1 || status=$?
  grep -E '^(stat::|#[0-9]+ +DONE)|Done [0-9]+ runs' "$out/log" | sed "s|^|$name: |" | tail -n 12 || true
  # Every input of the corpus once more, timed: none may take a second.
  local replay=$out/replay.log
  find "$out/corpus" -type f -print0 |
    xargs -0 -r -n 500 "$bin" -timeout=5 -rss_limit_mb=512 >"$replay" 2>&1 || status=1
  local slow
  slow=$(awk '/^Executed .* in [0-9]+ ms/ && $(NF-1) > 1000 { print $2, $(NF-1) " ms" }' "$replay")
  if [[ -n $slow ]]; then
    echo "$name: inputs slower than 1 s:" >&2
    echo "$slow" >&2
    status=1
  fi
  if compgen -G "$out/artifacts/*" >/dev/null; then
    echo "$name: faults found, inputs kept in $out/artifacts:" >&2
    ls "$out/artifacts" >&2
    status=1
  fi
  ((status == 0)) || echo "$name: FAILED (log: $out/log)" >&2
  return "$status"
}

pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done
exit "$failed"
