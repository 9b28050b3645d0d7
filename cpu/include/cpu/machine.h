// An STM32F103C8 on the virtual board: a Cortex-M3 emulated with Unicorn,
// the exception model (NVIC, SCB, SysTick) done here because Unicorn does
// not take M-profile exceptions itself, and the peripheral registers the
// clock image uses, driving engine pin nets.
//
// Time: the core charges the cycles of each translation block it runs to
// the board clock (cpu/cycle_model.h), so the device models see every pin
// change at the cycle the chip would make it. Events of the clock fall due
// inside the run; the interrupts they raise are taken at the next block.
// Everything runs on engine::boardClock(), single-threaded; the same image and
// the same inputs give the same run, cycle for cycle.
//
// Driving it: build a Machine, load() an image, attach device models to
// pin(port, index), feed the receiver's bytes with usart2Receive() at the
// cycle their stop bit ends, and call runUntil(cycle) in slices of any size.
// A run stops early only at a fault (fault() then tells which).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/stm32f103.h"
#include "cpu/elf_image.h"
#include "engine/clock.h"
#include "engine/net.h"

namespace cpu {

constexpr std::uint32_t kFlashBase = chip::memory::kFlashBase;
constexpr std::uint32_t kFlashSize = chip::memory::kFlashSize;
constexpr std::uint32_t kSramBase = chip::memory::kSramBase;
constexpr std::uint32_t kSramSize = chip::memory::kSramSize;

// A fault the core would take: the run stops at its entry. The stacked
// registers are those the core pushed on entry: r0-r3, r12, lr, the
// return address (the faulting instruction) and xPSR.
struct FaultInfo {
  std::string kind;     // "HardFault", "BusFault", "UsageFault", "MemManage"
  std::string handler;  // the vector it would run: "HardFault_Handler"
  std::string reason;   // what caused it
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 8> stacked{};
  engine::Cycles at = 0;
  // One line: kind, reason, pc and the stacked registers.
  std::string describe() const;
};

// A register access the model does not implement, or one the chip would
// not accept (a write to a read-only register, a peripheral unclocked).
struct Violation {
  engine::Cycles at;
  std::uint32_t pc;       // the instruction; the start of its block when that holds several loads and stores
  std::uint32_t address;  // the register, 0 when the violation is not an access
  std::string what;
};

enum class Oscillator { Hse, Lse };

struct Options {
  // Start-up times of the oscillators from enable to ready, the data
  // sheet's unless a test wants others.
  engine::Cycles hseStartup = engine::usToCycles(chip::rcc::kHseStartupUs);
  engine::Cycles lseStartup = engine::usToCycles(chip::rcc::kLseStartupUs);
  engine::Cycles pllLock = engine::usToCycles(chip::rcc::kPllLockUs);
  engine::Cycles hsiStartup = engine::usToCycles(chip::rcc::kHsiStartupUs);
  // ITM trace enabled as by an attached debugger (TCR.ITMENA, TER port 0).
  bool itmAttached = true;
  // Run recognised wait loops (countdowns, waits on CYCCNT) at once up to
  // the next event; the same cycles either way, only faster.
  bool skipWaitLoops = true;
  // Semihosting calls (BKPT 0xAB) served as a debugger would: SYS_WRITEC
  // and SYS_WRITE0 to the semihosting sink, SYS_EXIT ends the run. Off, a
  // BKPT with no debugger is a HardFault, as on the chip.
  bool semihosting = false;
  // A fault stops the run at its entry, naming it (the board's way: the
  // firmware's fault handlers only stop the clock). Off, the core takes it
  // into its handler as the chip does, status registers and all.
  bool stopAtFaults = true;
};

struct Stats {
  std::uint64_t blocks = 0;
  std::uint64_t instructions = 0;   // as decoded per block; a block left early still counts whole
  std::uint64_t exceptions = 0;     // entries, tail-chains included
  std::uint64_t tailChains = 0;
  std::uint64_t lateArrivals = 0;
  std::uint64_t faults = 0;
  std::uint64_t systemResets = 0;   // by AIRCR.SYSRESETREQ         // taken into their handlers (Options::stopAtFaults off)   // entries that took a more urgent exception pended during the stacking
  std::uint64_t idleSkips = 0;
  engine::Cycles idleCycles = 0;       // skipped by the idle hint
  std::uint64_t waitLoopSkips = 0;
  engine::Cycles waitLoopCycles = 0;   // skipped in recognised countdown loops
  std::uint64_t emuStarts = 0;
  std::uint64_t sleeps = 0;            // WFI, WFE and sleep-on-exit that slept
  engine::Cycles sleepCycles = 0;
};

enum class Reg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, Sp, Lr, Pc, Xpsr, Msp, Psp, Control,
                 Basepri, Primask };

class Machine {
 public:
  explicit Machine(Options options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Copies the image's segments into flash (at 0x08000000; aliased at 0) and
  // SRAM, then resets. Throws std::runtime_error for a segment outside them.
  void load(const ElfImage& image);
  // Power-on reset of the core and every peripheral; the pins keep their
  // nets (and the models on them) but go back to floating inputs. (The
  // firmware's AIRCR.SYSRESETREQ is a system reset: the same but for the
  // backup domain, and RCC_CSR's flags say so.)
  void reset();

  // Time: the board clock reached the end; Fault: the core took a fault;
  // Exit: the program asked its debugger to end the run (semihosting).
  enum class Stop { Time, Fault, Exit };
  // Runs until the board clock reaches `at` (or a fault). May run a few
  // cycles past `at` (the rest of a block); never stops inside one. The
  // board clock must move only through here while the machine lives.
  Stop runUntil(engine::Cycles at);

  // The nets of GPIO ports A-D, named "PA0".."PD15", as the host build's,
  // with the MCU's driver "MCU" on each. They live as long as the machine:
  // models on them go first. Throws std::invalid_argument for another pin.
  engine::Net& pin(char port, int index);

  // USART2 receive line: a byte whose stop bit ends now (at `lineBaud`, 8N1).
  // The same rules as the host build: lost unless USART2 is clocked,
  // enabled and receiving at a baud rate within 3 % of the line's; an
  // overrun when the previous byte was never taken.
  void usart2Receive(std::uint8_t byte, std::uint32_t lineBaud = 9600);
  void usart2LineError();  // a framing error on the byte just received
  std::uint64_t usart2LostBytes() const;

  // ITM stimulus port 0: bytes the firmware writes while trace is enabled.
  void setConsoleSink(std::function<void(std::uint8_t)> sink);
  void setItmAttached(bool attached);

  // An oscillator that never starts (its ready bit never comes); takes
  // effect when the firmware next switches it on.
  void setOscillatorDead(Oscillator which, bool dead);

  // The address of the kernel's idle wait (a function the idle task calls
  // when nothing else can run): reaching it in thread mode with nothing to
  // take jumps the clock to the next event, as a WFI would. 0: none.
  void setIdleHint(std::uint32_t address);

  // Calls `onChange(cycle, value)` at the first block that finds the SRAM
  // word at `address` changed (a probe on a kernel variable: the current
  // task); nullptr stops it. Throws std::invalid_argument for an address
  // that is not an aligned word of SRAM.
  void watchWord(std::uint32_t address, std::function<void(engine::Cycles, std::uint32_t)> onChange);

  // Makes the core take a fault now, as from a wild jump (the runner's
  // fault injection): the run stops with that fault.
  void raiseFault(const std::string& kind, const std::string& reason);

  const std::optional<FaultInfo>& fault() const;

  // What the program writes by semihosting, and the reason code its
  // SYS_EXIT gave (0x20026: the application's normal exit).
  void setSemihostingSink(std::function<void(std::uint8_t)> sink);
  std::optional<std::uint32_t> exitReason() const;

  // Each violation, as it happens; by default the first kKeptViolations
  // are printed on stderr.
  void setViolationSink(std::function<void(const Violation&)> sink);
  // Every violation is counted; the first kKeptViolations are kept whole,
  // the rest only counted by kind (the text with its numbers as '#'), so a
  // program that breaks a rule in a loop costs no memory.
  static constexpr std::size_t kKeptViolations = 16;
  const std::vector<Violation>& violations() const;
  std::uint64_t violationCount() const;
  const std::map<std::string, std::uint64_t>& violationsByKind() const;

  std::uint32_t reg(Reg r) const;
  std::uint32_t readWord(std::uint32_t address) const;  // flash or SRAM; 0 elsewhere
  void writeWord(std::uint32_t address, std::uint32_t value);  // SRAM only (a debugger's poke)
  const Stats& stats() const;
  // The core clock now (HCLK), from the RCC registers.
  std::uint32_t hclkHz() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cpu
