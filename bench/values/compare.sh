#!/usr/bin/env bash
# Times every case of the path benchmark matrix (bench_values --path-cases: documents from 20
# bytes to 100 KiB) in bench_values and in the reference path library one after the other on
# the same core, each alone (running both at once, one on each core, slows each by what the
# other does to the shared caches and, on a virtual machine, to the shared physical core),
# on each core in turn and taking turns at going first, and prints both figures and how many times faster bench_values
# is, from the medians over the rounds.
#   BUILD_DIR=build bench/values/compare.sh [ROUNDS]
# STAT=min times both sides in runs of at least 5 ms and takes each side's fastest run instead
# (on a machine others keep busy, the run the scheduler left alone).
# Needs golang-go and golang-github-tidwall-match-dev; the reference library is taken from
# REFERENCE_DIR (default ../shared/reference beside this tree, see its README).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-3}
build=${BUILD_DIR:-build}
bin=$build/bin/bench_values
ref=$build/bench-reference/bench_values_reference
refdir=$(cd "${REFERENCE_DIR:-../shared/reference}" 2>/dev/null && pwd) || true
[ -x "$bin" ] || { echo "compare.sh: $bin is missing; run scripts/build.sh" >&2; exit 1; }
if ! command -v go >/dev/null || [ ! -d /usr/share/gocode/src/github.com/tidwall/match ]; then
  echo "compare.sh: needs the packages golang-go and golang-github-tidwall-match-dev" >&2
  exit 1
fi
if [ -z "$refdir" ] || [ ! -d "$refdir/gopath/src/github.com/tidwall/gjson" ]; then
  echo "compare.sh: the reference library is not in ${REFERENCE_DIR:-../shared/reference}" >&2
  exit 1
fi
mkdir -p "$(dirname "$ref")"
(cd bench/values/reference && GOPATH="$refdir/gopath:/usr/share/gocode" GO111MODULE=off \
  GOCACHE="${GOCACHE:-/tmp/go-cache}" go build -o "$OLDPWD/$ref" .)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$bin" --path-cases >"$out/cases"
pin() { shift; "$@"; }
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then pin() { taskset -c "$@"; }; fi
stat=${STAT:-median}
case $stat in
  median) ours_args=(--benchmark_min_time=0.1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true) ;;
  min) ours_args=(--benchmark_min_time=0.005 --benchmark_repetitions=9) ;;
  *) echo "compare.sh: STAT is median or min" >&2; exit 1 ;;
esac
# Round r runs both on core r % 2 (the cores of a virtual machine need not be equally fast).
ours() { pin $(($1 % 2)) "$bin" --benchmark_filter='^BM_Path/' "${ours_args[@]}" --benchmark_format=csv 2>/dev/null >"$out/ours.$1"; }
theirs() { pin $(($1 % 2)) "$ref" -stat="$stat" <"$out/cases" >"$out/ref.$1"; }
for r in $(seq "$rounds"); do
  if [ $(((r + 1) / 2 % 2)) = 1 ]; then
    ours "$r"
    theirs "$r"
  else
    theirs "$r"
    ours "$r"
  fi
done
# Medians (or the fastest) over the rounds (bench_values reports real time per iteration in
# ns), in the matrix's order.
awk -F, -v stat="$stat" '
  FILENAME ~ /cases$/ { n = split($0, a, "\""); order[++cases] = "BM_Path/" a[4]; next }
  FILENAME ~ /ours/ && stat == "median" && $1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); ours[$1] = ours[$1] " " $3 }
  FILENAME ~ /ours/ && stat == "min" && $1 ~ /^"?BM_Path\// && $1 !~ /_(mean|median|stddev|cv)"?$/ {
    gsub(/"/, "", $1); if (!($1 in fast) || $3 + 0 < fast[$1]) fast[$1] = $3 + 0; ours[$1] = fast[$1]
  }
  FILENAME ~ /ref/ { ref[$1] = ref[$1] " " $2 }
  function med(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return stat == "min" ? a[1] : a[int((n + 1) / 2)]
  }
  END {
    printf "%-28s %12s %12s %8s\n", "case", "ours (ns)", "ref (ns)", "ratio"
    lo = 0; logsum = 0; k = 0
    for (c = 1; c <= cases; c++) {
      name = order[c]
      if (!(name in ours) || !(name in ref)) { printf "%-28s %12s\n", name, "missing"; continue }
      o = med(ours[name]); r = med(ref[name]); x = r / o
      printf "%-28s %12.1f %12.1f %7.1fx\n", substr(name, 9), o, r, x
      if (k == 0 || x < lo) lo = x
      logsum += log(x); k++
    }
    if (k > 0) printf "%d cases: lowest ratio %.1fx, geometric mean %.1fx\n", k, lo, exp(logsum / k)
  }' "$out/cases" FS=', *' "$out"/ours.* FS=' ' "$out"/ref.*
