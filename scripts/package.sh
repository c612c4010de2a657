#!/usr/bin/env bash
# Builds the Debian package morvanta_<version>_<arch>.deb: installs what is missing, makes a
# release build of morvanta and morvanta-tool in build-package/ and packages them with
# CPack (cmake/package.cmake, packaging/). Progress goes to standard error; the path of the
# .deb is the only line on standard output.
#
#   bash scripts/package.sh
#   BUILD_DIR=build-pkg OUT_DIR=/tmp/debs bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-package}
OUT_DIR=${OUT_DIR:-$BUILD_DIR/packages}

say() { printf '==> %s\n' "$*" >&2; }

say "installing missing packages"
bash scripts/install-deps.sh

say "building morvanta and morvanta-tool (release, in $BUILD_DIR/)"
BUILD_DIR=$BUILD_DIR TARGETS="morvanta morvanta-tool" bash scripts/build.sh \
  -DCMAKE_BUILD_TYPE=Release -DMORVANTA_BENCH=OFF >&2

mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
say "packaging (cpack, DEB) into $OUT_DIR/"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
deb=$OUT_DIR/morvanta_${version}_${arch}.deb
rm -f "$deb"
(cd "$BUILD_DIR" && cpack -G DEB --config CPackConfig.cmake -B "$OUT_DIR" >"$OUT_DIR/cpack.log") ||
  { cat "$OUT_DIR/cpack.log" >&2; exit 1; }
rm -rf "$OUT_DIR/_CPack_Packages"
[ -f "$deb" ] || { cat "$OUT_DIR/cpack.log" >&2; echo "package: $deb was not made" >&2; exit 1; }

dpkg-deb --field "$deb" Package Version Architecture Depends >&2
echo "$deb"
