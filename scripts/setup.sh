#!/bin/sh
# Installs what the build needs and is missing (Debian, run as root).
set -eu

packages="cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
clang-14 libclang-rt-14-dev gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
qemu-system-arm sigrok-cli python3 nlohmann-json3-dev libboost-dev pkg-config chromium chromium-driver
libunicorn-dev libcapstone-dev openocd"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done

if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

# The browser test's accessibility checker (axe-core), from the npm registry
# at the version its lock file names.
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
root=$(cd "$(dirname "$0")/.." && pwd)
npm ci --prefix "$root/tests/tools/gpsclock-sim" --no-audit --no-fund --loglevel=error >/dev/null
