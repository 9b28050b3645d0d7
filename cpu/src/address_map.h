// The STM32F103C8's address map: one table of its regions (address_map.cpp),
// each with its base, size, clock gate and the registers that serve it,
// put on Unicorn as memory-mapped I/O. Unicorn looks each access up among
// its mapped regions by a search, so the map gives it few: the peripheral
// span and the private peripheral bus are one each, and an access finds
// its region there by its 1 KB page. Every address of those spans answers:
// where the table has nothing, the access is a reported violation (the
// address and the instruction's PC) that reads 0, never a fault of the run.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cpu/machine.h"
#include "peripherals/peripheral.h"

namespace cpu {

struct Peripherals;

// A peripheral's clock enable bit (RCC_AHBENR, APB2ENR or APB1ENR), or
// none: the peripheral answers whenever the chip runs.
struct ClockGate {
  const std::uint32_t* enables = nullptr;
  std::uint32_t bit = 0;
  bool open() const { return enables == nullptr || (*enables & bit) != 0; }
};

// How a region takes accesses narrower than a word.
enum class Width {
  Apb,    // word registers behind an APB bridge: a narrower write is the data repeated over the word
          // (RM0008 section 3.1)
  Ahb,    // word registers on the AHB: a narrower write merges into the word it is part of
  Bytes,  // memory, or the core's own registers: each access as it is
};

struct Region {
  const char* name;
  std::uint32_t base, size;
  ClockGate gate;
  Peripheral* registers;  // null: not modelled (a block of the chip) or reserved (name "reserved")
  Width width = Width::Apb;
};

// A span mapped on Unicorn as one region: the regions in it by 1 KB page.
struct Window {
  std::uint32_t base, size;
  std::vector<const Region*> pages;
  Machine::Impl* core;
};

class AddressMap {
 public:
  // The chip's table, with the core's own blocks (system control space,
  // ITM/DWT) given by the core.
  AddressMap(Peripherals& p, Peripheral& systemControlSpace, Peripheral& itmDwt, Soc& soc);
  ~AddressMap();
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;
  // Maps every region; the gaps of the spans are reserved.
  void install(uc_engine* uc, Machine::Impl& core);
  const std::vector<Region>& regions() const { return regions_; }
  // An access by another bus master or a bit-band alias: at the address as
  // the CPU would make it, without placing it in time.
  std::uint32_t read(std::uint32_t address, unsigned size);
  void write(std::uint32_t address, unsigned size, std::uint32_t value);

 private:
  const Window* windowOf(std::uint32_t address) const;

  std::vector<Region> regions_;
  std::vector<Window> windows_;
  std::vector<std::unique_ptr<Peripheral>> own_;  // the bit-band aliases
};

}  // namespace cpu
