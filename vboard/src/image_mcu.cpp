// The chip's own image on the emulated Cortex-M3 (cpu/), and the reading
// and checking of image files.
#include <cstdio>
#include <stdexcept>

#include "cpu/elf_image.h"
#include "cpu/machine.h"
#include "mcu_side.h"
#include "vboard/input_file.h"

namespace vboard {

struct FirmwareImage {
  cpu::ElfImage elf;
  std::uint32_t idleWait;
};

namespace {

// The kernel's idle wait, where the core may jump to the next event.
constexpr const char* kIdleWaitSymbol = "_ZN6kernel4port8idleWaitEv";
// The heap's figures, read from the image's RAM.
constexpr const char* kHeapFreeSymbol = "_ZN6kernel12_GLOBAL__N_19freeBytesE";
constexpr const char* kHeapMinimumSymbol = "_ZN6kernel12_GLOBAL__N_115minimumEverFreeE";
constexpr const char* kHeapReadySymbol = "_ZN6kernel12_GLOBAL__N_111initialisedE";
constexpr const char* kHeapArenaSymbol = "_ZN6kernel12_GLOBAL__N_15arenaE";
// The task running, and where its control block keeps its name on the
// chip (after the context word, two list nodes, the 8-aligned wake tick,
// the stack, its size, the notification count and four bytes of state).
constexpr const char* kCurrentTaskSymbol = "kernelCurrentTcb";
constexpr std::uint32_t kTaskNameOffset = 48;
constexpr std::uint32_t kTaskNameLength = 16;

bool inside(std::uint32_t address, std::size_t size, std::uint32_t base, std::uint32_t length) {
  return address >= base && size <= length && address - base <= length - size;
}

std::uint32_t symbolAddress(const cpu::ElfImage& elf, const char* name) {
  const auto s = elf.symbol(name);
  return s ? s->address : 0;
}

class ImageMcu final : public McuSide {
 public:
  ImageMcu(const FirmwareImage& image, const cpu::Options& options) : machine_(options) {
    machine_.load(image.elf);
    machine_.setIdleHint(image.idleWait);
    heapFree_ = symbolAddress(image.elf, kHeapFreeSymbol);
    heapMinimum_ = symbolAddress(image.elf, kHeapMinimumSymbol);
    heapReady_ = symbolAddress(image.elf, kHeapReadySymbol);
    if (const auto arena = image.elf.symbol(kHeapArenaSymbol)) arenaBytes_ = arena->size;
    currentTask_ = symbolAddress(image.elf, kCurrentTaskSymbol);
  }
  engine::Net& pin(wiring::Pin p) override { return machine_.pin(p.port, p.index); }
  void usart2Receive(std::uint8_t byte) override { machine_.usart2Receive(byte); }
  void attachConsole(bool attached, std::function<void(std::uint8_t)> sink) override {
    machine_.setItmAttached(attached);
    machine_.setConsoleSink(std::move(sink));
  }
  void detachConsole() override { machine_.setConsoleSink(nullptr); }
  void setOscillatorsDead(bool hse, bool lse) override {
    machine_.setOscillatorDead(cpu::Oscillator::Hse, hse);
    machine_.setOscillatorDead(cpu::Oscillator::Lse, lse);
  }
  void raiseHardFault() override { machine_.raiseFault("HardFault", "raised by the scenario"); }
  // The machine comes out of reset at load and runs from the first runUntil.
  void start() override {}
  hostport::RunResult runUntil(engine::Cycles until) override {
    const cpu::Machine::Stop stop = machine_.runUntil(until);
    return hostport::RunResult{stop == cpu::Machine::Stop::Fault ? hostport::RunResult::Reason::kHalted
                                                                 : hostport::RunResult::Reason::kReachedTime,
                               engine::boardClock().now()};
  }
  HeapFigures heap() const override {
    // Before the kernel's first allocation the whole arena is free.
    if (heapReady_ == 0 || (machine_.readWord(heapReady_ & ~3u) >> (8 * (heapReady_ & 3u)) & 0xFFu) == 0)
      return HeapFigures{arenaBytes_, arenaBytes_};
    return HeapFigures{heapFree_ ? machine_.readWord(heapFree_) : 0, heapMinimum_ ? machine_.readWord(heapMinimum_) : 0};
  }
  std::uint64_t misuse() const override { return machine_.violationCount(); }
  const std::map<std::string, std::uint64_t>& misuseByKind() const override { return machine_.violationsByKind(); }
  const char* misuseName() const override { return "cpu"; }
  std::uint64_t uartLostBytes() const override { return machine_.usart2LostBytes(); }
  bool halted() const override { return machine_.fault().has_value(); }
  std::string haltMessage() const override { return machine_.fault() ? machine_.fault()->describe() : std::string(); }
  void watchSwitches(std::function<void(engine::Cycles, const std::string&)> switched) override {
    if (currentTask_ == 0) return;
    if (!switched) {
      machine_.watchWord(currentTask_, nullptr);
      return;
    }
    machine_.watchWord(currentTask_, [this, switched = std::move(switched)](engine::Cycles at, std::uint32_t tcb) {
      switched(at, tcb ? taskName(tcb) : std::string());
    });
  }

 private:
  cpu::Machine machine_;
  std::string taskName(std::uint32_t tcb) const {
    std::string name;
    for (std::uint32_t i = 0; i < kTaskNameLength; i += 4) {
      const std::uint32_t w = machine_.readWord(tcb + kTaskNameOffset + i);
      for (int k = 0; k < 4; ++k) {
        const char c = static_cast<char>(w >> (8 * k));
        if (c == '\0') return name;
        name.push_back(c);
      }
    }
    return name;
  }

  std::uint32_t heapFree_ = 0, heapMinimum_ = 0, heapReady_ = 0, currentTask_ = 0;
  std::size_t arenaBytes_ = 0;
};

}  // namespace

bool imagesSupported() { return true; }

std::shared_ptr<const FirmwareImage> readFirmwareImage(const std::string& path, std::string& error) {
  error = inputFileProblem(path, kMaxImageFileBytes);
  if (!error.empty()) return nullptr;
  try {
    cpu::ElfImage elf = cpu::ElfImage::fromFile(path);
    for (const cpu::Segment& s : elf.segments()) {
      if (!inside(s.address, s.bytes.size(), cpu::kFlashBase, cpu::kFlashSize) &&
          !inside(s.address, s.bytes.size(), cpu::kSramBase, cpu::kSramSize)) {
        error = path + ": a segment at 0x" + [&] {
          char buf[12];
          std::snprintf(buf, sizeof buf, "%08X", s.address);
          return std::string(buf);
        }() + " lies outside the STM32F103C8's flash and SRAM";
        return nullptr;
      }
    }
    const std::uint32_t idle = symbolAddress(elf, kIdleWaitSymbol);
    if (idle == 0) {
      error = path + ": not a clock image (no kernel idle wait in its symbols)";
      return nullptr;
    }
    return std::make_shared<const FirmwareImage>(FirmwareImage{std::move(elf), idle});
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

std::unique_ptr<McuSide> makeImageMcu(const FirmwareImage& image, bool dataSheetStartUp) {
  cpu::Options options;
  if (!dataSheetStartUp) options.hseStartup = options.lseStartup = options.pllLock = options.hsiStartup = 0;
  return std::make_unique<ImageMcu>(image, options);
}

}  // namespace vboard
