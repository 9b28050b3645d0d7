// The STM32F103C8's address map: one table of its regions (address_map.cpp),
// each with its base, size, clock gate and the registers that serve it,
// put on Unicorn as memory-mapped I/O. Unicorn looks each access up among
// its mapped regions by a search, so the map gives it few: the peripheral
// span is one, and an access finds its region there by its 1 KB page.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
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
  Words,  // registers of whole words: a narrower write merges into the word it is part of
  Bytes,  // the region takes each access as it is (the core's own registers)
};

struct Region {
  const char* name;
  std::uint32_t base, size;
  ClockGate gate;
  Peripheral* registers;  // null: the chip has something here that is not modelled
  Width width = Width::Words;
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
  AddressMap(Peripherals& p, Peripheral& systemControlSpace, Peripheral& itmDwt);
  AddressMap(const AddressMap&) = delete;
  AddressMap& operator=(const AddressMap&) = delete;
  // Maps every region, the gaps of the peripheral span as regions that are
  // not modelled.
  void install(uc_engine* uc, Machine::Impl& core);
  const std::vector<Region>& regions() const { return regions_; }

 private:
  std::vector<Region> regions_;
  std::vector<Window> windows_;
};

}  // namespace cpu
