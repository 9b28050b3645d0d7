#!/bin/sh
# The clock cost image's windows in cycles, from the Cortex-M3 cycle model
# at 72 MHz with two flash wait states (cycle_estimate.py): the PPS edge to
# the latch of the new second must stay under 400 us and the heaviest clock
# pass under 20 % of the 1 ms tick. The heaviest pass is the one with the
# most instructions in the clock cost run's output (qemu_run.sh's log).
#   clock_timing.sh IMAGE.elf
set -eu
here=$(cd "$(dirname "$0")" && pwd)
image=$1
costs="$image.log"
heaviest=$(awk '
  /^  count [0-9]+ *:/ { c = $2; sub(/:/, "", c); n = $NF == "instructions" ? $(NF-1) : $NF; sub(/.*\.\./, "", n)
                        if (n + 0 > best) { best = n + 0; count = c } }
  /^  others *:/ { n = $(NF-1); sub(/.*\.\./, "", n); other = n + 0 }
  /heaviest other pass: count/ { if (other > best) { best = other; count = $NF } }
  END { print count }' "$costs")
if [ -z "$heaviest" ]; then
  echo "target: no clock pass figures in $costs (run target_clock_cost first)" >&2
  exit 1
fi
latch_status=0
pass_status=0
python3 -B "$here/cycle_estimate.py" "$image" --max-us 400 >"$image.latch.log" 2>&1 &
latch=$!
python3 -B "$here/cycle_estimate.py" "$image" --pass "$heaviest" --max-tick-percent 20 \
  --call 'MAX7219::sendData(unsigned char, unsigned char)' --call 'mkTime(tm*)' \
  --call 'lib::vsprintfBounded(char*, unsigned int, char const*, std::__va_list)' >"$image.pass.log" 2>&1 &
pass=$!
wait "$latch" || latch_status=$?
wait "$pass" || pass_status=$?
echo "cycle model (Cortex-M3, 72 MHz, two flash wait states):"
cat "$image.latch.log" "$image.pass.log"
if [ "$latch_status" -ne 0 ] || [ "$pass_status" -ne 0 ]; then
  echo "target: the PPS-to-latch time or the heaviest clock pass is over budget, or its estimate failed" >&2
  exit 1
fi
