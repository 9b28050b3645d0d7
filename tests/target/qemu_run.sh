#!/bin/sh
# Boots an image under QEMU (netduino2, a Cortex-M3) with semihosting and
# passes its exit status on. With EXPECTED, the output must also hold that
# file's lines, in order, as one block.
#   qemu_run.sh TIMEOUT_SECONDS IMAGE.elf [EXPECTED]
set -eu
seconds=$1
image=$2
expected=${3:-}
log="$image.log"
# Virtual time: one instruction every 8 ns, so the runs are the same on any
# host; the time-out only guards against a hang (a guest spinning with
# nothing pending can keep QEMU from seeing SIGTERM, hence -k).
status=0
timeout -k 5 "$seconds" qemu-system-arm -M netduino2 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -icount shift=3,align=off,sleep=off -kernel "$image" \
  >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -ge 124 ]; then
  echo "target: $(basename "$image") did not finish within $seconds s" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "target: $(basename "$image") failed (exit status $status)" >&2
  exit 1
fi
if [ -n "$expected" ] && ! grep -qxF "$(cat "$expected")" "$log"; then
  echo "target: $(basename "$image") saw events in another order than expected:" >&2
  cat "$expected" >&2
  exit 1
fi
