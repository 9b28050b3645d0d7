#!/bin/sh
# Compiles every firmware and kernel source for the Cortex-M3 as the chip's
# build does (sources and flags from cmake/firmware.cmake), and prints the
# size of each object.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-cross}
mkdir -p "$out"
describe() { cmake -DGPSCLOCK_PRINT="$1" -P "$root/cmake/firmware.cmake"; }
includes=""
for dir in $(describe "GPSCLOCK_FIRMWARE_INCLUDE_DIRS;GPSCLOCK_KERNEL_INCLUDE_DIRS"); do
  includes="$includes -I$dir"
done
flags="$(describe "GPSCLOCK_TARGET_FLAGS;GPSCLOCK_TARGET_CXX_FLAGS;GPSCLOCK_WARNING_FLAGS" | tr '\n' ' ') $includes"
objs=""
status=0
for src in $(describe "GPSCLOCK_FIRMWARE_SOURCES;GPSCLOCK_KERNEL_SOURCES"); do
  rel=${src#"$root"/}
  obj="$out/$(echo "$rel" | tr '/' '_').o"
  # shellcheck disable=SC2086
  if arm-none-eabi-g++ $flags -c "$src" -o "$obj"; then
    objs="$objs $obj"
  else
    echo "cross-check: $rel does not compile for the Cortex-M3" >&2
    status=1
  fi
done
if [ -n "$objs" ]; then
  # shellcheck disable=SC2086
  arm-none-eabi-size $objs | sed "s|$out/||"
fi
exit $status
