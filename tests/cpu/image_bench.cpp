// Speed of the chip image on the emulated core. By default the benchmark
// of the group: the virtual board's default scenario as gpsclock-sim runs
// it headless with --image (every chip fitted, the receiver with a fix,
// the oscillators' data-sheet start-up times) for 120 virtual seconds on
// the image the tests use. --board runs the tests' own wiring instead,
// --bare the image alone with only the console. --dead hse|lse keeps that
// oscillator from starting (--board and --bare). Prints what the core did
// and, last, virtual seconds per wall second.
//   image_bench [--board | --bare] [--dead hse|lse] [IMAGE.elf [seconds]]
//
// A virtual-board run that halts or reports a wire violation is no
// figure: exit 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "image_board.h"
#include "vboard/clock_board.h"

namespace {

void printStats(const cpu::Stats& s, std::size_t violations) {
  std::printf("instructions %llu, blocks %llu, exceptions %llu (tail-chained %llu), emulator starts %llu\n",
              static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.blocks),
              static_cast<unsigned long long>(s.exceptions), static_cast<unsigned long long>(s.tailChains),
              static_cast<unsigned long long>(s.emuStarts));
  std::printf("idle skips %llu (%.3f s), wait-loop skips %llu (%.3f s), core violations %zu\n",
              static_cast<unsigned long long>(s.idleSkips), static_cast<double>(s.idleCycles) / engine::kCoreHz,
              static_cast<unsigned long long>(s.waitLoopSkips), static_cast<double>(s.waitLoopCycles) / engine::kCoreHz,
              violations);
}

// The default scenario on the virtual board, as board_bench runs the host
// build: a fixed start time so every run is the same run.
int runVirtualBoard(const char* imagePath, double seconds) {
  std::string error;
  vboard::BoardOptions options;
  options.image = vboard::readFirmwareImage(imagePath, error);
  if (!options.image) {
    std::fprintf(stderr, "image_bench: %s\n", error.c_str());
    return 2;
  }
  options.dataSheetStartUp = true;
  options.gnss.startUtc = 1577804390;  // 2019-12-31T14:59:50Z
  vboard::ClockBoard board(options);
  board.start();
  const auto until = static_cast<engine::Cycles>(seconds * engine::kCoreHz);
  const engine::Cycles slice = engine::msToCycles(100);  // the simulator's headless slice
  const auto start = std::chrono::steady_clock::now();
  const hostport::RunResult result = board.runUntil(until, slice, nullptr);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.reason != hostport::RunResult::Reason::kReachedTime) {
    std::fprintf(stderr, "image_bench: the image halted at cycle %llu: %s\n",
                 static_cast<unsigned long long>(result.now), board.haltMessage().c_str());
    return 1;
  }
  const vboard::Health health = board.health();
  if (health.violations() != 0) {
    std::fprintf(stderr, "image_bench: %llu violations: the run is not a fair one\n",
                 static_cast<unsigned long long>(health.violations()));
    return 1;
  }
  // The receiver talks from power-on; USART2 takes bytes only once the
  // firmware has set it up after the 3 s of the LSE's start-up.
  std::printf("virtual %.3f s in %.3f s wall, console %zu bytes, receiver bytes before USART2 took them %llu\n",
              seconds, wall, board.consoleBytes().size(), static_cast<unsigned long long>(health.uartLostBytes));
  std::printf("virtual seconds per wall second: %.1f\n", seconds / wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Mode { VirtualBoard, TestBoard, Bare } mode = Mode::VirtualBoard;
  const char* dead = nullptr;
  int first = 1;
  bool bad = false;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--board") == 0) {
      mode = Mode::TestBoard;
    } else if (std::strcmp(argv[first], "--bare") == 0) {
      mode = Mode::Bare;
    } else if (std::strcmp(argv[first], "--dead") == 0 && first + 1 < argc &&
               (std::strcmp(argv[first + 1], "hse") == 0 || std::strcmp(argv[first + 1], "lse") == 0)) {
      dead = argv[++first];
    } else {
      bad = true;
      break;
    }
  }
  const char* imagePath = argc > first ? argv[first] : CPU_TARGET_IMAGE;
  char* end = nullptr;
  const double seconds = argc > first + 1 ? std::strtod(argv[first + 1], &end) : 120.0;
  if (bad || argc > first + 2 || (end != nullptr && (*end != '\0' || end == argv[first + 1])) || !(seconds > 0) ||
      (dead != nullptr && mode == Mode::VirtualBoard)) {
    std::fprintf(stderr, "usage: image_bench [--board | --bare] [--dead hse|lse] [IMAGE.elf [seconds]]\n"
                         "  (--dead with --board or --bare only; the virtual board's faults are gpsclock-sim's)\n");
    return 2;
  }
  try {
    if (mode == Mode::VirtualBoard) return runVirtualBoard(imagePath, seconds);
    std::unique_ptr<cputest::ImageBoard> board;
    std::unique_ptr<cpu::ElfImage> image;
    std::unique_ptr<cpu::Machine> bare;
    std::string bareConsole;
    cpu::Machine* machine;
    if (mode == Mode::TestBoard) {
      board = std::make_unique<cputest::ImageBoard>(imagePath);
      machine = board->machine.get();
    } else {
      engine::boardClock().reset();
      image = std::make_unique<cpu::ElfImage>(cpu::ElfImage::fromFile(imagePath));
      bare = std::make_unique<cpu::Machine>();
      bare->load(*image);
      if (auto idle = image->symbol("_ZN6kernel4port8idleWaitEv")) bare->setIdleHint(idle->address);
      bare->setConsoleSink([&](std::uint8_t b) { bareConsole.push_back(static_cast<char>(b)); });
      machine = bare.get();
    }
    if (dead != nullptr)
      machine->setOscillatorDead(std::strcmp(dead, "hse") == 0 ? cpu::Oscillator::Hse : cpu::Oscillator::Lse, true);
    const auto start = std::chrono::steady_clock::now();
    const auto stop = machine->runUntil(static_cast<engine::Cycles>(seconds * engine::kCoreHz));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string& console = board ? board->console : bareConsole;
    const double virtualSeconds = static_cast<double>(engine::boardClock().now()) / engine::kCoreHz;
    std::printf("console: %zu bytes, HCLK %u Hz\n", console.size(), machine->hclkHz());
    std::printf("virtual %.3f s in %.3f s wall\n", virtualSeconds, wall);
    printStats(machine->stats(), machine->violations().size());
    if (stop == cpu::Machine::Stop::Fault) std::printf("fault: %s\n", machine->fault()->describe().c_str());
    std::printf("virtual seconds per wall second: %.1f\n", virtualSeconds / wall);
    return stop == cpu::Machine::Stop::Fault ? 3 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_bench: %s\n", e.what());
    return 2;
  }
}
