#!/bin/sh
# Fuzzes the GPS intake (ring, framer, parser) with libFuzzer under ASan and
# UBSan for FUZZ_SECONDS (default 60), starting from tests/fuzz/corpus, with
# the "fuzz" presets. Fails on a crash, an out-of-bounds read, undefined
# behaviour or a leaked block.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# Parallel jobs: the machine's cores, or GPSCLOCK_JOBS on a shared machine.
jobs=${GPSCLOCK_JOBS:-$(nproc)}
cmake --preset fuzz -DGPSCLOCK_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
