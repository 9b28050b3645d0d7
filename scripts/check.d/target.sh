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

# Figures of the clock firmware itself: instructions per clock pass and
# from a PPS edge to the LED latch, counted under QEMU (fails only if a
# heavy pass needs more instructions than its cycle budget).
costs="$out/clock_cost.log"
status=0
emulate 300 "$out/tests/target/clock_cost.elf" >"$costs" 2>&1 || status=$?
cat "$costs"
if [ "$status" -ne 0 ]; then
  echo "target: the clock cost measurement failed (exit status $status)" >&2
  exit 1
fi

# The same windows in cycles, from the Cortex-M3 cycle model at 72 MHz
# with two flash wait states (tests/target/clock_cost/cycle_estimate.py):
# the PPS edge to the latch of the new second must stay under 400 us and
# the heaviest clock pass under 20 % of the 1 ms tick. The heaviest pass is
# the one with the most instructions above.
heaviest=$(awk '
  /^  count [0-9]+ *:/ { c = $2; sub(/:/, "", c); n = $NF == "instructions" ? $(NF-1) : $NF; sub(/.*\.\./, "", n)
                        if (n + 0 > best) { best = n + 0; count = c } }
  /^  others *:/ { n = $(NF-1); sub(/.*\.\./, "", n); other = n + 0 }
  /heaviest other pass: count/ { if (other > best) { best = other; count = $NF } }
  END { print count }' "$costs")
if [ -z "$heaviest" ]; then
  echo "target: no clock pass figures in the clock cost output" >&2
  exit 1
fi
estimate="$root/tests/target/clock_cost/cycle_estimate.py"
python3 -B "$estimate" "$out/tests/target/clock_cost.elf" --max-us 400 >"$out/pps_latch.log" 2>&1 &
latch=$!
python3 -B "$estimate" "$out/tests/target/clock_cost.elf" --pass "$heaviest" --max-tick-percent 20 \
  --call 'MAX7219::sendData(unsigned char, unsigned char)' --call 'mkTime(tm*)' \
  --call 'lib::vsprintfBounded(char*, unsigned int, char const*, std::__va_list)' >"$out/heaviest_pass.log" 2>&1 &
pass=$!
latch_status=0
pass_status=0
wait "$latch" || latch_status=$?
wait "$pass" || pass_status=$?
echo "cycle model (Cortex-M3, 72 MHz, two flash wait states):"
cat "$out/pps_latch.log" "$out/heaviest_pass.log"
if [ "$latch_status" -ne 0 ] || [ "$pass_status" -ne 0 ]; then
  echo "target: the PPS-to-latch time or the heaviest clock pass is over budget, or its estimate failed" >&2
  exit 1
fi
echo "target: image fits, stacks fit, kernel self-test passed, clock timing within budget"
