// What every emulated peripheral is: a block of registers on the address
// map (cpu/src/address_map.cpp), and what it may reach of the rest of the
// microcontroller (Soc).
//
// Adding one: a class here with read() and write() (and reset()), an
// entry in the address map's table, and, if it raises interrupts, an
// IrqLine bound to its interrupt number.
#pragma once

#include <cstdint>
#include <string>

#include "engine/clock.h"
#include "irq_line.h"

namespace cpu {

// What the peripherals reach of the rest of the microcontroller; the core
// (Machine::Impl) provides it.
class Soc {
 public:
  // A model breach (a register the model does not implement, one the chip
  // would not accept), with the running instruction's PC and the cycle.
  virtual void violation(std::uint32_t address, std::string what) = 0;
  // A read of a register that counts with time (a timer's counter): a loop
  // polling it is no pure wait that could be run at once.
  virtual void counterRead() = 0;
  // HCLK or the flash wait states changed: whatever counts in core cycles
  // goes on at the new rate.
  virtual void coreClockChanged(std::uint32_t hclkHz, unsigned flashWaitStates) = 0;
  // The flash wait states changed, the clock not.
  virtual void flashWaitStatesChanged(unsigned flashWaitStates) = 0;
  // SRAM as a DMA sees it: `size` bytes at `address`, or null outside SRAM.
  virtual std::uint8_t* dmaMemory(std::uint32_t address, std::uint32_t size) = 0;
  // Whether a debugger is attached (the ITM traces, DBGMCU reads).
  virtual bool debuggerAttached() const = 0;
  virtual InterruptInput& nvic() = 0;

  // "read of register 0x40004418, which is not modelled (reads give 0)".
  void unmodelled(std::uint32_t address, bool write);

 protected:
  ~Soc() = default;
};

// Which reset: power-on resets everything; a system reset (the reset pin,
// SYSRESETREQ, a watchdog) leaves the backup domain as it was.
enum class Reset { PowerOn, System };

// One block of registers. The map hands it accesses at offsets from its
// base, already placed at their cycle and past its clock gate; for a block
// of word registers (the peripherals on the APB and AHB buses) always as a
// whole aligned word (the map widens narrower ones as the bus does).
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
};

}  // namespace cpu
