// Speed of the chip image on the emulated core: runs an image for a number
// of virtual seconds with nothing attached but the console, and prints
// virtual seconds per wall second and what the core did.
//   image_bench IMAGE.elf [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cpu/machine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: image_bench IMAGE.elf [seconds]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
  try {
    const cpu::ElfImage image = cpu::ElfImage::fromFile(argv[1]);
    cpu::Machine machine;
    machine.load(image);
    if (auto idle = image.symbol("_ZN6kernel4port8idleWaitEv")) machine.setIdleHint(idle->address);
    std::string console;
    machine.setConsoleSink([&](std::uint8_t b) { console.push_back(static_cast<char>(b)); });
    const auto start = std::chrono::steady_clock::now();
    const sim::Cycles end = sim::boardClock().now() + static_cast<sim::Cycles>(seconds * sim::kCoreHz);
    const auto stop = machine.runUntil(end);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const cpu::Stats& s = machine.stats();
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::printf("\n--\nvirtual %.3f s in %.3f s wall\n", sim::boardClock().now() / double(sim::kCoreHz), wall);
    std::printf("instructions %llu, blocks %llu, exceptions %llu (tail-chained %llu), emu starts %llu\n",
                (unsigned long long)s.instructions, (unsigned long long)s.blocks, (unsigned long long)s.exceptions,
                (unsigned long long)s.tailChains, (unsigned long long)s.emuStarts);
    std::printf("idle skips %llu (%.3f s), countdown skips %llu (%.3f s), violations %zu\n",
                (unsigned long long)s.idleSkips, s.idleCycles / double(sim::kCoreHz),
                (unsigned long long)s.waitLoopSkips, s.waitLoopCycles / double(sim::kCoreHz),
                machine.violations().size());
    if (stop == cpu::Machine::Stop::Fault) std::printf("fault: %s\n", machine.fault()->describe().c_str());
    std::printf("virtual seconds per wall second: %.1f\n", sim::boardClock().now() / double(sim::kCoreHz) / wall);
    return stop == cpu::Machine::Stop::Fault ? 3 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "image_bench: %s\n", e.what());
    return 2;
  }
}
