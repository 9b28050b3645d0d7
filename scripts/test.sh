#!/bin/sh
# Sets up the machine, then builds and runs every check with the presets of
# CMakePresets.json: the plain build with all tests, the sanitizer build with
# all tests but the long ones, the Cortex-M3 cross-compile check, then the
# extra checks in scripts/check.d (the fuzzer, the chip image).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
echo "== plain build"
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host

echo "== sanitizer build (ASan + UBSan)"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize

echo "== Cortex-M3 cross-compile check"
"$root/scripts/cross_check.sh" "$root/build-cross"

for extra in "$root"/scripts/check.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh)"
  sh "$extra"
done
echo "== all checks passed"
