#!/bin/sh
# Fuzzes the GPS intake (ring, framer, parser) with libFuzzer under ASan and
# UBSan for FUZZ_SECONDS (default 60), starting from tests/fuzz/corpus. Fails on a
# crash, an out-of-bounds read, undefined behaviour or a leaked block.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${FUZZ_OUT:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$out/corpus"

clang++-14 -std=c++17 -g -O1 -Wall -Wextra -Werror \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/platform/include" -I"$root/firmware" -I"$root/tests/firmware/gps" \
  "$root/tests/fuzz/fuzz_intake.cpp" "$root/tests/firmware/gps/gps_doubles.cpp" \
  "$root/firmware/gps/uart.cpp" "$root/firmware/gps/nmea.cpp" "$root/firmware/gps/utils.cpp" \
  -o "$out/fuzz_intake"

# New inputs go to the scratch corpus in $out; the seeds stay as they are.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/fuzz_intake" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$root/tests/fuzz/corpus"
