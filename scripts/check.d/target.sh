#!/bin/sh
# The chip side, with the "target" presets: builds the clock image and the
# kernel self-test, prints their sizes, then its tests fail if the image
# does not fit the STM32F103C8's 64 KB of flash and 20 KB of RAM or a task
# may overflow its stack, boot the self-test under QEMU (netduino2, a
# Cortex-M3) and print the clock task's cost measured there, in instructions
# and in cycles of the Cortex-M3 model, within its timing budgets. Then the
# image runs on the virtual board (the host preset's gpsclock-sim --image):
# its timing report, and the check that the host build's cost model gives
# every figure within 25 % of the image's.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
# Parallel jobs: the machine's cores, or GPSCLOCK_JOBS on a shared machine.
jobs=${GPSCLOCK_JOBS:-$(nproc)}
out="$root/build-target"

cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs" >/dev/null
arm-none-eabi-size "$out/gpsclock.elf" "$out/tests/target/kernel_selftest.elf"
ctest --preset target
echo "target: image fits, stacks fit, kernel self-test passed, clock timing within budget"

cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target gpsclock-sim e2e_timing_test >/dev/null
echo "target: timing of the image on the virtual board (60 virtual s, default scenario)"
report="$root/build/timing-report.txt"
"$root/build/tools/gpsclock-sim/gpsclock-sim" --headless --duration 60s --start 2019-12-31T14:59:50Z \
  --timing-report --image "$out/gpsclock.elf" >"$report"
sed -n '/^timing/,$p' "$report"
ctest --test-dir "$root/build" -L timing --output-on-failure -V
echo "target: the host build's timing is within 25 % of the image's"
