#!/bin/sh
# Sets up the machine, then builds and runs every check with the presets of
# CMakePresets.json: the plain build with all tests, the sanitizer build with
# all tests but the long ones, the Cortex-M3 cross-compile check, then the
# extra checks in scripts/check.d (the fuzzer, the chip image). The long
# tests (label `long`, plain build) run once, in the background from the
# end of the plain build, while the rest goes on; the script waits for them
# at the end and fails if they did.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
echo "== plain build"
cmake --preset host >/dev/null
cmake --build --preset host
longLog="$root/build/long-tests.log"
ctest --preset host -L long >"$longLog" 2>&1 &
longPid=$!
trap 'kill "$longPid" 2>/dev/null || true' EXIT
ctest --preset host -LE long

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
echo "== long tests (plain build, run since the plain build)"
longStatus=0
wait "$longPid" || longStatus=$?
trap - EXIT
cat "$longLog"
[ "$longStatus" -eq 0 ] || { echo "long tests failed"; exit 1; }
echo "== all checks passed"
