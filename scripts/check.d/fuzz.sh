#!/bin/sh
# Fuzzes the GPS intake (ring, framer, parser) with libFuzzer under ASan and
# UBSan for FUZZ_SECONDS (default 60), starting from tests/fuzz/corpus. Fails on a
# crash, an out-of-bounds read, undefined behaviour or a leaked block.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus"

# The intake's sources, include folders and warnings as the firmware's
# builds have them (cmake/firmware.cmake).
describe() { cmake -DGPSCLOCK_PRINT="$1" -P "$root/cmake/firmware.cmake"; }
includes=""
for dir in $(describe GPSCLOCK_FIRMWARE_INCLUDE_DIRS); do
  includes="$includes -I$dir"
done
# shellcheck disable=SC2046,SC2086
clang++-14 -std=c++17 -g -O1 $(describe GPSCLOCK_WARNING_FLAGS) \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  $includes -I"$root/tests/firmware/gps" \
  "$root/tests/fuzz/fuzz_intake.cpp" "$root/tests/firmware/gps/gps_doubles.cpp" \
  $(describe GPSCLOCK_GPS_INTAKE_SOURCES) \
  -o "$out/fuzz_intake"

# New inputs go to the scratch corpus in $out; the seeds stay as they are.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/fuzz_intake" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/fuzz/corpus"
