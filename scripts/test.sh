#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit and integration).
#   scripts/test.sh                 all tests
#   scripts/test.sh -L unit         only one label (any ctest arguments)
#   SANITIZE=1 scripts/test.sh -L unit   AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   CI=true scripts/test.sh         as CI runs it: every warning an error, the layout checked
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# CI checks the layout first and builds with every warning an error.
WERROR=()
if [ "${CI:-}" = true ]; then
  bash scripts/format.sh
  WERROR=(-DMORVANTA_WERROR=ON)
fi
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=build-asan CC=clang-14 CXX=clang++-14
  bash scripts/build.sh -DMORVANTA_SANITIZE=ON -DMORVANTA_BENCH=OFF "${WERROR[@]}"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
else
  export BUILD_DIR=${BUILD_DIR:-build}
  bash scripts/build.sh "${WERROR[@]}"
fi
cd "$BUILD_DIR"
ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-2}" "$@"
