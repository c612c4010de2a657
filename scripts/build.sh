#!/usr/bin/env bash
# Configures and builds morvanta.
#   scripts/build.sh                  release build in build/
#   BUILD_DIR=build-asan scripts/build.sh -DMORVANTA_SANITIZE=ON    (any extra cmake flags)
#   CXX=clang++-14 CC=clang-14 BUILD_DIR=build-clang scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# Compiler cache shared by every clone and build folder of this tree.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# The test programs' precompiled header (cmake/morvanta.cmake) is cached only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
JOBS=${JOBS:-$(nproc)}
GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
# A new build folder links with lld and keeps line tables only (MORVANTA_FAST_BUILD=0: neither).
FAST=()
if [ "${MORVANTA_FAST_BUILD:-1}" = 1 ]; then FAST=(-DMORVANTA_LLD=ON -DMORVANTA_LINE_TABLES=ON); fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" "${GEN[@]}" "${FAST[@]}" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGETS:+--target $TARGETS}
