#!/usr/bin/env bash
# Instructions per query of path benchmark cases (bench_values --repeat under callgrind): a
# count that does not depend on the machine's load, for choosing between variants.
#   BUILD_DIR=build bench/values/instructions.sh [CASE...]    (default: every case)
# Valgrind does not run AVX-512 code: the block code counted is the AVX2 one.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
bin=$build/bin/bench_values
times=${TIMES:-200}
[ -x "$bin" ] || { echo "instructions.sh: $bin is missing; run scripts/build.sh" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: needs valgrind" >&2; exit 1; }
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  mapfile -t cases < <("$bin" --path-cases | sed 's/^{"name":"\([^"]*\)".*/\1/')
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for c in "${cases[@]}"; do
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect='*RepeatCase*' \
    "$bin" --repeat "$c" "$times" >/dev/null 2>"$out/log"
  ir=$(sed -n 's/^summary: //p' "$out/cg")
  printf '%-28s %10d\n' "$c" $((ir / times))
done
