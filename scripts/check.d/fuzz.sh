#!/bin/sh
# Fuzzes the GPS intake (ring, framer, parser) with libFuzzer under ASan and
# UBSan for FUZZ_SECONDS (default 60), starting from tests/fuzz/corpus, with
# the "fuzz" presets. Fails on a crash, an out-of-bounds read, undefined
# behaviour or a leaked block.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset fuzz -DGPSCLOCK_FUZZ_SECONDS="${FUZZ_SECONDS:-60}" >/dev/null
cmake --build --preset fuzz
ctest --preset fuzz
