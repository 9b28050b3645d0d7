// Speed of the chip image on the emulated core: runs an image for a number
// of virtual seconds and prints virtual seconds per wall second and what
// the core did. With --board the device models and the receiver are on
// its pins (the test board); without, only the console. --dead hse|lse
// keeps that oscillator from starting.
//   image_bench [--board] [--dead hse|lse] IMAGE.elf [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "image_board.h"

int main(int argc, char** argv) {
  bool withBoard = false;
  const char* dead = nullptr;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--board") == 0) {
      withBoard = true;
    } else if (std::strcmp(argv[first], "--dead") == 0 && first + 1 < argc &&
               (std::strcmp(argv[first + 1], "hse") == 0 || std::strcmp(argv[first + 1], "lse") == 0)) {
      dead = argv[++first];
    } else {
      first = argc;
    }
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: image_bench [--board] [--dead hse|lse] IMAGE.elf [seconds]\n");
    return 2;
  }
  const double seconds = argc > first + 1 ? std::atof(argv[first + 1]) : 60.0;
  try {
    std::unique_ptr<cputest::ImageBoard> board;
    std::unique_ptr<cpu::ElfImage> image;
    std::unique_ptr<cpu::Machine> bare;
    std::string bareConsole;
    cpu::Machine* machine;
    if (withBoard) {
      board = std::make_unique<cputest::ImageBoard>(argv[first]);
      machine = board->machine.get();
    } else {
      engine::boardClock().reset();
      image = std::make_unique<cpu::ElfImage>(cpu::ElfImage::fromFile(argv[first]));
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
    const std::string& console = withBoard ? board->console : bareConsole;
    const cpu::Stats& s = machine->stats();
    const double virtualSeconds = static_cast<double>(engine::boardClock().now()) / engine::kCoreHz;
    std::printf("console: %zu bytes, HCLK %u Hz\n", console.size(), machine->hclkHz());
    std::printf("virtual %.3f s in %.3f s wall\n", virtualSeconds, wall);
    std::printf("instructions %llu, blocks %llu, exceptions %llu (tail-chained %llu), emulator starts %llu\n",
                static_cast<unsigned long long>(s.instructions), static_cast<unsigned long long>(s.blocks),
                static_cast<unsigned long long>(s.exceptions), static_cast<unsigned long long>(s.tailChains),
                static_cast<unsigned long long>(s.emuStarts));
    std::printf("idle skips %llu (%.3f s), countdown skips %llu (%.3f s), violations %zu\n",
                static_cast<unsigned long long>(s.idleSkips), static_cast<double>(s.idleCycles) / engine::kCoreHz,
                static_cast<unsigned long long>(s.waitLoopSkips), static_cast<double>(s.waitLoopCycles) / engine::kCoreHz,
                machine->violations().size());
    if (stop == cpu::Machine::Stop::Fault) std::printf("fault: %s\n", machine->fault()->describe().c_str());
    std::printf("virtual seconds per wall second: %.1f\n", virtualSeconds / wall);
    return stop == cpu::Machine::Stop::Fault ? 3 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_bench: %s\n", e.what());
    return 2;
  }
}
