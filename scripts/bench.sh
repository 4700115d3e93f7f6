#!/usr/bin/env bash
# Installs what is missing, builds a Release tree (build-bench) and runs every benchmark. Each
# prints one table: the figure, the baseline measured in the same run, their ratio, the goal,
# and whether it was met. The tables also go to build-bench/bench-results.md.
#   scripts/bench.sh            all of them
#   scripts/bench.sh scan gap   only those named (scan playback trackstart smf_parse gap memory
#                               startup lyrics idle startsound stall loudness keytempo growth
#                               dropouts; BENCH_DROPOUTS_SECONDS=N shortens its runs)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_build=$(tree_dir bench)
build_tree bench

export QT_QPA_PLATFORM=offscreen
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  export XDG_RUNTIME_DIR="$bench_build/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi

benches=(scan playback trackstart smf_parse gap memory startup lyrics idle startsound stall loudness keytempo growth dropouts)
if (($#)); then benches=("$@"); fi

results="$bench_build/bench-results.md"
cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
# The tables go to the terminal and to the results file as they come.
{
  echo "## Benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, ${cpu:-unknown CPU}"
  echo "Build: Release, $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo 'no commit')"
  for b in "${benches[@]}"; do
    args=()
    [[ $b == dropouts && -n "${BENCH_DROPOUTS_SECONDS:-}" ]] && args=("$BENCH_DROPOUTS_SECONDS")
    if ! "$bench_build/bench/bench_$b" "${args[@]}"; then
      echo
      echo "bench_$b: FAILED to run"
    fi
  done
  echo
} | tee "$results.part"

met=$(grep -c '| met *|$' "$results.part" || true)
# The first column of each row whose goal was missed.
missed=$(grep '| MISSED *|$' "$results.part" | sed 's/^| \([^|]*\) |.*/\1/; s/ *$//' || true)
failed=$(grep -o '^bench_[a-z_]*: FAILED' "$results.part" | cut -d: -f1 || true)
mv "$results.part" "$results"
{
  echo "goals met: $met; missed: $(grep -c . <<<"$missed" || true)"
  [[ -n "$missed" ]] && sed 's/^/  MISSED: /' <<<"$missed"
  [[ -n "$failed" ]] && sed 's/^/  FAILED to run: /' <<<"$failed"
  echo "tables saved in $results"
} | tee -a "$results"
[[ -z "$failed" ]]
