#!/bin/sh
# The chip side: builds the clock image and the kernel self-test with the
# "target" preset, prints their sizes, fails if the image does not fit the
# STM32F103C8's 64 KB of flash and 20 KB of RAM or a task may overflow its
# stack, and boots the self-test under QEMU (netduino2, a Cortex-M3).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
out="$root/build-target"

cmake --preset target >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
arm-none-eabi-size "$out/gpsclock.elf" "$out/tests/target/kernel_selftest.elf"

python3 "$root/tools/stack_report.py" --elf "$out/gpsclock.elf" --build-dir "$out" \
  --task-table "$root/firmware/board/main.cpp" --board-dir "$root/firmware/board"

# Virtual time: one instruction every 8 ns, so the runs are the same on any
# host; the time-outs only guard against a hang (a guest spinning with
# nothing pending can keep QEMU from seeing SIGTERM, hence -k).
emulate() {
  timeout -k 5 "$1" qemu-system-arm -M netduino2 -nographic -monitor none -serial none \
    -semihosting-config enable=on,target=native -icount shift=3,align=off,sleep=off -kernel "$2"
}

log="$out/kernel_selftest.log"
status=0
emulate 120 "$out/tests/target/kernel_selftest.elf" >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -ge 124 ]; then
  echo "target: the kernel self-test did not finish within 120 s" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "target: the kernel self-test failed (exit status $status)" >&2
  exit 1
fi
if ! grep -qxF "$(cat "$root/tests/target/selftest/expected_order.txt")" "$log"; then
  echo "target: the kernel self-test saw events in another order than expected:" >&2
  cat "$root/tests/target/selftest/expected_order.txt" >&2
  exit 1
fi

# Figures of the clock firmware itself; fails only if a heavy clock pass
# already needs more instructions than its cycle budget.
status=0
emulate 300 "$out/tests/target/clock_cost.elf" || status=$?
if [ "$status" -ne 0 ]; then
  echo "target: the clock cost measurement failed (exit status $status)" >&2
  exit 1
fi
echo "target: image fits, stacks fit, kernel self-test passed"
