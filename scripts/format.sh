#!/usr/bin/env bash
# The project's C++ layout (.clang-format), checked or applied over every tracked C++ file.
#   scripts/format.sh           lists the files whose layout differs; fails when there is one
#   scripts/format.sh --fix     rewrites them
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$FORMAT" >/dev/null 2>&1 || FORMAT=clang-format
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 "$FORMAT" -i
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "layout differs: $f (scripts/format.sh --fix rewrites it)"
    bad=1
  fi
done
exit $bad
