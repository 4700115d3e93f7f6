#!/usr/bin/env bash
# Runs clang-tidy with the project's .clang-tidy over every C++ source of the normal tree (its
# compile database; the tree is built first, as the tests' generated moc files are included by
# their sources), or only over the files named. Fails on any finding.
#   scripts/tidy.sh [FILE...]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build_tree normal >/dev/null

# The project's own sources that the tree compiles: neither the generated ones nor the fuzz
# targets, which only the sanitizer trees build.
mapfile -d '' sources < <(python3 - "$build/compile_commands.json" "$root" "$@" <<'PY'
import json, os, sys
db, root, wanted = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
files = sorted({os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(db))})
files = [f for f in files if f.startswith(root + "/") and "/build" not in f[len(root):]]
if wanted:
    missing = [f for f in wanted if f not in files]
    if missing:
        sys.exit("not in the normal tree's compile database: " + " ".join(missing))
    files = wanted
sys.stdout.write("".join(f + "\0" for f in files))
PY
)
((${#sources[@]})) || exit 1

# One clang-tidy per file, $jobs at a time; only the findings are shown.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1 || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" >&2 || true
if ((status != 0)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#sources[@]} files" >&2
