#!/bin/sh
# Sets up the machine, then builds and runs every check with the presets of
# CMakePresets.json: the plain build with all tests, the sanitizer build with
# all tests but the long ones, the Cortex-M3 cross-compile check, and the
# extra checks in scripts/check.d (the fuzzer, the chip image). Once the plain
# build is done, the checks that take long by the clock rather than by the
# CPU run in the background beside the rest: the long tests (label `long`,
# plain build, run once) and each extra check, each into its own log. The
# script waits for them at the end, prints their logs and fails if one did.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Parallel jobs: the machine's cores, or GPSCLOCK_JOBS on a shared machine.
jobs=${GPSCLOCK_JOBS:-$(nproc)}
"$root/scripts/setup.sh"
echo "== plain build"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"

logs="$root/build/background"
mkdir -p "$logs"
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done' EXIT
background() {  # name command...
  name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pids="$pids $!"
  echo "$name $!" >>"$logs/jobs"
}
: >"$logs/jobs"
background long-tests ctest --preset host -j "$jobs" -L long
for extra in "$root"/scripts/check.d/*.sh; do
  [ -e "$extra" ] || continue
  background "$(basename "$extra" .sh)" sh "$extra"
done

# Not through the preset: a label filter given with it is not applied here.
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure -LE 'long|timing'  # timing: a target check

echo "== sanitizer build (ASan + UBSan)"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

echo "== Cortex-M3 cross-compile check"
"$root/scripts/cross_check.sh" "$root/build-cross"

failed=""
while read -r name pid; do
  status=0
  wait "$pid" || status=$?
  echo "== $name (in the background since the plain build)"
  cat "$logs/$name.log"
  [ "$status" -eq 0 ] || failed="$failed $name"
done <"$logs/jobs"
trap - EXIT
[ -z "$failed" ] || { echo "failed:$failed"; exit 1; }
echo "== all checks passed"
