#!/usr/bin/env bash
# Runs bench_values' path cases and the reference library's timing of the same documents and
# paths at the same time (one on each of two cores, swapping cores every round, so that both
# see the machine in the same state), and prints how many times faster bench_values is, from
# the medians over the rounds. Needs golang-go and
# golang-github-tidwall-gjson-dev; build bench_values first (scripts/build.sh).
#   bench/values/compare.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-4}
bin=build/bin/bench_values
ref=build/bench-reference/bench_values_reference
[ -x "$bin" ] || { echo "compare.sh: $bin is missing; run scripts/build.sh" >&2; exit 1; }
if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/github.com/tidwall/gjson ]; then
  echo "compare.sh: needs the packages golang-go and golang-github-tidwall-gjson-dev" >&2
  exit 1
fi
mkdir -p "$(dirname "$ref")"
(cd bench/values/reference && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE="${GOCACHE:-/tmp/go-cache}" \
  go build -o "$OLDPWD/$ref" .)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pin() { "$@"; }
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then pin() { taskset -c "$@"; }; fi
for r in $(seq "$rounds"); do
  a=$((r % 2)) b=$(((r + 1) % 2))
  if [ "$(nproc)" -lt 2 ]; then a= b=; fi
  pin $a "$bin" --benchmark_filter='BM_Path(Member|HashMap|Query|Modifiers)$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=csv \
    2>/dev/null >"$out/ours.$r" &
  pin $b "$ref" >"$out/ref.$r"
  wait
done
# Medians over the rounds; bench_values reports real time per iteration in ns.
awk -F, '
  FNR == 1 { file++ }
  FILENAME ~ /ours/ && $1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); ours[$1] = ours[$1] " " $3 }
  FILENAME ~ /ref/ { ref[$1] = ref[$1] " " $2 }
  function med(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((n + 1) / 2)]
  }
  END {
    printf "%-18s %12s %12s %8s\n", "case", "ours (ns)", "ref (ns)", "ratio"
    for (k in ours) { o = med(ours[k]); r = med(ref[k]); printf "%-18s %12.0f %12.0f %7.1fx\n", k, o, r, r / o }
  }' FS=', *' "$out"/ours.* FS=' ' "$out"/ref.*
