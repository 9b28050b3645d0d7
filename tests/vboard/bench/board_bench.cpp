// How fast the virtual board runs the whole firmware: every chip fitted,
// the receiver with a fix, no trace and no snapshots, as gpsclock-sim runs
// headless at full speed. Prints virtual seconds per wall second.
//
// Usage: board_bench [virtual seconds, default 3600]
//
// A run that halts or reports a wire violation is no figure: exit 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_seconds.h"
#include "vboard/clock_board.h"
#include "engine/clock.h"

int main(int argc, char** argv) {
  long seconds = 3600;
  if (!benchSeconds(argc, argv, "board_bench", seconds)) return 2;
  vboard::BoardOptions options;
  options.gnss.startUtc = 1577804390;  // 2019-12-31T14:59:50Z: a new year within the first minute
  vboard::ClockBoard board(options);
  board.start();
  const engine::Cycles until = engine::msToCycles(1000 * static_cast<std::uint64_t>(seconds));
  // The simulator's headless slice, so the runner's share is counted too.
  const engine::Cycles slice = engine::msToCycles(100);
  auto start = std::chrono::steady_clock::now();
  hostport::RunResult result = board.runUntil(until, slice, nullptr);
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (result.reason != hostport::RunResult::Reason::kReachedTime) {
    std::fprintf(stderr, "board_bench: the firmware halted at cycle %llu: %s\n",
                 static_cast<unsigned long long>(result.now), board.haltMessage().c_str());
    return 1;
  }
  vboard::Health health = board.health();
  if (health.violations() != 0 || health.uartLostBytes != 0) {
    std::fprintf(stderr, "board_bench: %llu violations and %llu lost receiver bytes: the run is not a fair one\n",
                 static_cast<unsigned long long>(health.violations()),
                 static_cast<unsigned long long>(health.uartLostBytes));
    return 1;
  }
  std::printf("virtual seconds: %ld, wall seconds: %.3f, console bytes: %zu\n", seconds, wall.count(),
              board.consoleBytes().size());
  std::printf("virtual seconds per wall second: %.0f\n", static_cast<double>(seconds) / wall.count());
  return 0;
}
