#!/bin/sh
# Compiles every firmware and kernel source for the Cortex-M3 as the chip's
# build does, and prints the size of each object.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-cross}
mkdir -p "$out"
flags="-std=c++17 -mcpu=cortex-m3 -mthumb -Os -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
-Wall -Wextra -Werror -I$root/platform/include -I$root/firmware -I$root/platform/kernel"
objs=""
status=0
for src in $(find "$root/firmware" "$root/platform/kernel" -name '*.cpp' | sort); do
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
