#!/usr/bin/env bash
# Packages the programs of the current build folder (cpack, DEB) and checks the .deb: its
# control fields and Depends, the files and their modes, the conffile and maintainer
# scripts, the systemd unit (systemd-analyze verify), and that the programs unpacked into a
# scratch root run. Exits 77 (skipped) where the Debian tools are missing.
#
#   MORVANTA_BUILD_DIR=build MORVANTA_VERSION=4.0.22 bash tests/package/package_test.sh
set -uo pipefail

BUILD=${MORVANTA_BUILD_DIR:?MORVANTA_BUILD_DIR names the build folder}
VERSION=${MORVANTA_VERSION:?MORVANTA_VERSION is the project version}

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

for tool in dpkg dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/install-deps.sh installs dpkg-dev); the package cannot be built here"
done
for program in morvanta morvanta-tool; do
  [ -x "$BUILD/bin/$program" ] || { echo "FAIL: $BUILD/bin/$program is missing: build it first"; exit 1; }
done

TMP=$(mktemp -d /tmp/morvanta-package-XXXXXX)
trap 'rm -rf "$TMP"' EXIT

# The package, from the programs already built.
if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$TMP/out" >"$TMP/cpack.log" 2>&1; then
  cat "$TMP/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
ARCH=$(dpkg --print-architecture)
DEB=$TMP/out/morvanta_${VERSION}_${ARCH}.deb
[ -f "$DEB" ] || { ls -l "$TMP/out"; echo "FAIL: $DEB was not made"; exit 1; }
ok "cpack made $(basename "$DEB")"

# Control fields.
field() { dpkg-deb --field "$DEB" "$1"; }
[ "$(field Package)" = morvanta ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$VERSION" ] || fail "Version is '$(field Version)', not $VERSION"
[ "$(field Architecture)" = "$ARCH" ] || fail "Architecture is '$(field Architecture)', not $ARCH"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

DEPENDS=$(field Depends)
echo "Depends: $DEPENDS"
# Every entry a package name, with an optional version and alternatives, no -dev package.
IFS=',' read -ra entries <<<"$DEPENDS"
for entry in "${entries[@]}"; do
  entry=${entry# }
  [[ $entry =~ ^[a-z0-9][a-z0-9+.-]+(\ \([<>=]+\ [^\)]+\))?(\ \|\ [a-z0-9][a-z0-9+.-]+(\ \([<>=]+\ [^\)]+\))?)*$ ]] ||
    fail "Depends entry '$entry' is not a package relation"
  [[ $entry == *-dev* ]] && fail "Depends names a development package: $entry"
done
dep_names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$DEPENDS" | xargs) "
# What the programs link (dpkg-shlibdeps) and what the maintainer scripts call.
for pkg in libc6 'libstdc++6' adduser init-system-helpers; do
  [[ $dep_names == *" $pkg "* ]] || fail "Depends lacks $pkg"
done
for prefix in 'libgrpc++' libprotobuf libpaho-mqtt librabbitmq librdkafka libyaml-cpp; do
  [[ $dep_names == *" $prefix"* ]] || fail "Depends lacks a $prefix package"
done

# Files: exactly the programs, the configuration and the unit, owned by root.
dpkg-deb --contents "$DEB" >"$TMP/contents"
files=$(awk '$1 !~ /^d/ {print $6}' "$TMP/contents" | sort | xargs)
expected="./etc/morvanta/config.yaml ./lib/systemd/system/morvanta.service ./usr/bin/morvanta ./usr/bin/morvanta-tool"
[ "$files" = "$expected" ] || fail "files are '$files', expected '$expected'"
mode_of() { awk -v f="$1" '$6 == f {print $1 " " $2}' "$TMP/contents"; }
[ "$(mode_of ./usr/bin/morvanta)" = "-rwxr-xr-x root/root" ] || fail "/usr/bin/morvanta is $(mode_of ./usr/bin/morvanta)"
[ "$(mode_of ./usr/bin/morvanta-tool)" = "-rwxr-xr-x root/root" ] || fail "/usr/bin/morvanta-tool is $(mode_of ./usr/bin/morvanta-tool)"
# The configuration holds passwords: never readable by everyone.
[ "$(mode_of ./etc/morvanta/config.yaml)" = "-rw-r----- root/root" ] ||
  fail "/etc/morvanta/config.yaml is $(mode_of ./etc/morvanta/config.yaml)"
[ "$(mode_of ./lib/systemd/system/morvanta.service)" = "-rw-r--r-- root/root" ] ||
  fail "the unit is $(mode_of ./lib/systemd/system/morvanta.service)"

# Control archive: the conffile and the maintainer scripts.
dpkg-deb --control "$DEB" "$TMP/control"
[ "$(cat "$TMP/control/conffiles" 2>/dev/null)" = /etc/morvanta/config.yaml ] ||
  fail "conffiles is '$(cat "$TMP/control/conffiles" 2>/dev/null)', not /etc/morvanta/config.yaml"
for script in postinst prerm postrm; do
  if [ ! -x "$TMP/control/$script" ]; then
    fail "$script is missing or not executable"
  elif ! sh -n "$TMP/control/$script"; then
    fail "$script is not a valid shell script"
  fi
done
grep -q 'adduser --system' "$TMP/control/postinst" || fail "postinst does not create the system user"

# The programs run from a scratch root.
ROOT=$TMP/root
dpkg -x "$DEB" "$ROOT"
if out=$("$ROOT/usr/bin/morvanta" --help 2>&1) && [[ $out == *--config* ]]; then
  ok "morvanta --help"
else
  fail "morvanta --help: $out"
fi
if out=$("$ROOT/usr/bin/morvanta-tool" --help 2>&1) && [[ $out == *check-config* ]]; then
  ok "morvanta-tool --help"
else
  fail "morvanta-tool --help: $out"
fi
if command -v file >/dev/null 2>&1; then
  for program in morvanta morvanta-tool; do
    [[ $(file -b "$ROOT/usr/bin/$program") == *", stripped"* ]] || fail "/usr/bin/$program is not stripped"
  done
fi
# The shipped configuration decodes, and its placeholder identity keeps the service from
# starting until the operator fills it in.
out=$(env -u SERVICEID timeout 60 "$ROOT/usr/bin/morvanta" --config "$ROOT/etc/morvanta/" 2>&1 </dev/null)
status=$?
if [ $status -eq 1 ] && [[ $out == *服务id不能为空* ]]; then
  ok "the default configuration decodes and asks for a service id"
else
  fail "morvanta with the default configuration ended with $status: $out"
fi
grep -q 'password: CHANGE-ME' "$ROOT/etc/morvanta/config.yaml" || fail "the broker passwords are not placeholders"

# The unit.
UNIT=$ROOT/lib/systemd/system/morvanta.service
for line in 'User=morvanta' 'ExecStart=/usr/bin/morvanta --config /etc/morvanta/' 'Restart=on-failure' \
  'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'PrivateDevices=yes' \
  'CapabilityBoundingSet=' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'LogsDirectory=morvanta' \
  'WantedBy=multi-user.target'; do
  grep -qxF "$line" "$UNIT" || fail "the unit lacks '$line'"
done
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "note: systemd-analyze is not installed (package systemd); the unit is not verified"
else
  # Checks that systemd-analyze works here at all with a unit that is surely right.
  mkdir -p "$TMP/units"
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$TMP/units/probe.service"
  if ! probe=$(systemd-analyze verify "$TMP/units/probe.service" 2>&1) || [ -n "$probe" ]; then
    echo "note: systemd-analyze verify does not work in this environment ($probe); the unit is not verified"
  else
    # The unit as installed, its program taken from the scratch root.
    sed "s|^ExecStart=/usr/bin/morvanta |ExecStart=$ROOT/usr/bin/morvanta |" "$UNIT" >"$TMP/units/morvanta.service"
    if out=$(systemd-analyze verify "$TMP/units/morvanta.service" 2>&1) && [ -z "$out" ]; then
      ok "systemd-analyze verify morvanta.service"
    else
      fail "systemd-analyze verify morvanta.service: $out"
    fi
  fi
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
