// What the chip answers besides its peripherals: the end of system memory
// with the electronic signature (RM0008 section 30: the flash size and the
// 96-bit unique ID), the option bytes, and the MCU debug component
// (DBGMCU, RM0008 section 31.16).
#pragma once

#include <array>
#include <cstdint>

#include "peripherals/peripheral.h"

namespace cpu {

// System memory, 0x1FFFF000 (2 KB): ST's boot loader, which is not
// modelled, then the signature. Read-only.
class SystemMemory : public Peripheral {
 public:
  explicit SystemMemory(Soc& soc) : soc_(soc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  Soc& soc_;
};

// The option bytes, 0x1FFFF800: each byte and its complement, as a chip
// leaves the factory (read protection off, watchdog in software, no write
// protection). Read-only (programming them is not modelled).
class OptionBytes : public Peripheral {
 public:
  explicit OptionBytes(Soc& soc) : soc_(soc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  Soc& soc_;
};

class Dbgmcu : public Peripheral {
 public:
  explicit Dbgmcu(Soc& soc) : soc_(soc) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset() { cr_ = 0; }

 private:
  Soc& soc_;
  std::uint32_t cr_ = 0;
};

}  // namespace cpu
