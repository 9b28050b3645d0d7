// What a trace of every board wire costs: the whole firmware on the
// virtual board as board_bench runs it, without a trace, with the full-pin
// VCD to /dev/null (the recording and formatting alone) and to a file in a
// temporary directory (removed after each run). Prints each way's best
// wall time and its factor over the run without; the last line is the
// file's.
//
// Usage: vcd_bench [virtual seconds, default 600]
//
// A run that halts, reports a wire violation or fails to write its trace
// is no figure: exit 1.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_seconds.h"
#include "engine/clock.h"
#include "vboard/clock_board.h"

namespace {

// The wall seconds of one run of `seconds`, its trace (if any) closed; a
// negative figure if the run is no fair one (said on stderr).
double timedRun(long seconds, const std::string& vcdPath) {
  vboard::BoardOptions options;
  options.gnss.startUtc = 1577804390;  // 2019-12-31T14:59:50Z, as board_bench
  vboard::ClockBoard board(options);
  board.start();
  const engine::Cycles until = engine::msToCycles(1000 * static_cast<std::uint64_t>(seconds));
  const engine::Cycles slice = engine::msToCycles(100);  // the simulator's headless slice
  std::string error;
  auto start = std::chrono::steady_clock::now();
  if (!vcdPath.empty() && !board.openVcd(vcdPath, error)) {
    std::fprintf(stderr, "vcd_bench: %s\n", error.c_str());
    return -1;
  }
  hostport::RunResult result = board.runUntil(until, slice, nullptr);
  if (!vcdPath.empty() && !board.closeVcd(error)) {
    std::fprintf(stderr, "vcd_bench: %s\n", error.c_str());
    return -1;
  }
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  if (result.reason != hostport::RunResult::Reason::kReachedTime) {
    std::fprintf(stderr, "vcd_bench: the firmware halted at cycle %llu: %s\n",
                 static_cast<unsigned long long>(result.now), board.haltMessage().c_str());
    return -1;
  }
  vboard::Health health = board.health();
  if (health.violations() != 0 || health.uartLostBytes != 0) {
    std::fprintf(stderr, "vcd_bench: %llu violations and %llu lost receiver bytes: the run is not a fair one\n",
                 static_cast<unsigned long long>(health.violations()),
                 static_cast<unsigned long long>(health.uartLostBytes));
    return -1;
  }
  return wall.count();
}

// The same, in a process of its own: the firmware's state lives for the
// process, so each run starts from power-on in a fresh one.
double isolatedRun(long seconds, const std::string& vcdPath) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(ends[0]);
    double wall = timedRun(seconds, vcdPath);
    bool sent = ::write(ends[1], &wall, sizeof wall) == static_cast<ssize_t>(sizeof wall);
    std::_Exit(sent ? 0 : 1);
  }
  ::close(ends[1]);
  double wall = -1;
  if (::read(ends[0], &wall, sizeof wall) != static_cast<ssize_t>(sizeof wall)) wall = -1;
  ::close(ends[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 600;
  if (!benchSeconds(argc, argv, "vcd_bench", seconds)) return 2;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vcd_bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror(("vcd_bench: cannot make a directory like " + dir).c_str());
    return 1;
  }
  const std::string file = dir + "/run.vcd";

  // In turns, each way's best of kRounds: the machine's other work makes
  // one run noisy, and a factor of two noisy runs noisier.
  constexpr int kRounds = 3;
  double plain = -1, toNull = -1, toFile = -1;
  long long bytes = -1;
  auto keepBest = [](double& best, double wall) {
    if (wall >= 0 && (best < 0 || wall < best)) best = wall;
    return wall >= 0;
  };
  bool fair = true;
  for (int round = 0; round < kRounds && fair; ++round) {
    fair = keepBest(plain, isolatedRun(seconds, "")) && keepBest(toNull, isolatedRun(seconds, "/dev/null")) &&
           keepBest(toFile, isolatedRun(seconds, file));
    struct stat written {};
    if (fair && ::stat(file.c_str(), &written) == 0) bytes = written.st_size;
    ::unlink(file.c_str());
  }
  ::rmdir(dir.c_str());
  if (!fair || bytes < 0) return 1;

  std::printf("virtual seconds: %ld, best of %d runs each way\n", seconds, kRounds);
  std::printf("wall seconds without a trace: %.3f\n", plain);
  std::printf("with the full-pin VCD to /dev/null: %.3f s, factor %.2f\n", toNull, toNull / plain);
  std::printf("with the full-pin VCD to %s (%lld bytes): %.3f s\n", file.c_str(), bytes, toFile);
  std::printf("full-pin VCD to a file, wall time over the run without, factor: %.2f\n", toFile / plain);
  return 0;
}
