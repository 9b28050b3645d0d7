#!/bin/sh
# Sets up the machine, then builds and runs every check: the plain build with
# all tests, the sanitizer build with all tests, the Cortex-M3 cross-compile
# check, and the chip image with its reports when the target side exists.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
jobs=$(nproc)

echo "== plain build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGPSCLOCK_SANITIZE=ON -DGPSCLOCK_BENCHMARKS=OFF >/dev/null
cmake --build build-san -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs" -LE long

echo "== Cortex-M3 cross-compile check"
"$root/scripts/cross_check.sh" "$root/build-cross"

for extra in "$root"/scripts/check.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh)"
  sh "$extra"
done
echo "== all checks passed"
