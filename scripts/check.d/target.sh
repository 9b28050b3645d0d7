#!/bin/sh
# The chip side, with the "target" presets: builds the clock image and the
# kernel self-test, prints their sizes, then its tests fail if the image
# does not fit the STM32F103C8's 64 KB of flash and 20 KB of RAM or a task
# may overflow its stack, boot the self-test under QEMU (netduino2, a
# Cortex-M3) and print the clock task's cost measured there, in instructions
# and in cycles of the Cortex-M3 model, within its timing budgets.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
out="$root/build-target"

cmake --preset target >/dev/null
cmake --build --preset target >/dev/null
arm-none-eabi-size "$out/gpsclock.elf" "$out/tests/target/kernel_selftest.elf"
ctest --preset target
echo "target: image fits, stacks fit, kernel self-test passed, clock timing within budget"
