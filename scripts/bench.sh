#!/bin/sh
# Builds every benchmark (target `benchmarks` of the host preset) and runs
# each one RUNS times, printing for each its figure (the last line it
# prints, "<what> per wall second: N", best at its highest, or "<what>
# factor: X", best at its lowest) at its best and every run's number:
# other work on the machine makes a single run noisy, and the best of
# several is the machine's figure.
#
# Usage: scripts/bench.sh [-n RUNS] [-B BUILD_DIR] [-- NAME...]
#   RUNS defaults to 3, BUILD_DIR to build/ (the host preset's); NAMEs
#   (e.g. board_bench) pick benchmarks, all by default.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=3
build="$root/build"
# Parallel jobs: the machine's cores, or GPSCLOCK_JOBS on a shared machine.
jobs=${GPSCLOCK_JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -B) build=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "bench.sh: unknown argument '$1' (usage: bench.sh [-n RUNS] [-B BUILD_DIR] [-- NAME...])" >&2; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]* | 0) echo "bench.sh: -n takes a whole number of runs above 0, not '$runs'" >&2; exit 2 ;; esac

if [ "$build" = "$root/build" ]; then
  cmake --preset host >/dev/null
  cmake --build --preset host -j "$jobs" --target benchmarks
else
  cmake --build "$build" -j "$jobs" --target benchmarks
fi
list="$build/benchmarks.txt"
[ -s "$list" ] || { echo "bench.sh: no $list (configured with GPSCLOCK_BENCHMARKS=OFF?)" >&2; exit 2; }

status=0
while read -r bench; do
  name=$(basename "$bench")
  if [ $# -gt 0 ]; then
    wanted=no
    for pick in "$@"; do [ "$pick" = "$name" ] && wanted=yes; done
    [ $wanted = yes ] || continue
  fi
  best=""
  all=""
  what=""
  i=0
  while [ $i -lt "$runs" ]; do
    i=$((i + 1))
    if ! last=$("$bench" 2>/dev/null | tail -n 1); then
      echo "$name: failed (run it alone to see why)"
      status=1
      continue 2
    fi
    figure=${last##*: }
    what=${last%: *}
    all="$all $figure"
    # Figures may have decimals (image_bench's tenths, a factor's
    # hundredths): compared by awk.
    case "$what" in
      *factor) better=lower ;;
      *) better=higher ;;
    esac
    if [ -z "$best" ] || awk -v f="$figure" -v b="$best" -v w=$better \
        'BEGIN { exit !((w == "higher" && f + 0 > b + 0) || (w == "lower" && f + 0 < b + 0)) }'; then
      best=$figure
    fi
  done
  echo "$name: $what: $best (best of $runs:$all)"
done <"$list"
exit $status
