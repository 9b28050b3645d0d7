#!/bin/sh
# Sets up the machine, builds, and runs the clock on the virtual board with
# its default scenario. Extra arguments go to gpsclock-sim (try --help).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Parallel jobs: the machine's cores, or GPSCLOCK_JOBS on a shared machine.
jobs=${GPSCLOCK_JOBS:-$(nproc)}
"$root/scripts/setup.sh"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs" --target gpsclock-sim
exec "$root/build/tools/gpsclock-sim/gpsclock-sim" "$@"
