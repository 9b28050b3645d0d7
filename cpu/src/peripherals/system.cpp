#include "peripherals/system.h"

#include "chip/stm32f103.h"
#include "register_access.h"

namespace cpu {
namespace {

namespace memory = chip::memory;

// The unique ID of this board's chip (any value serves; this one has the
// layout of a real one: wafer X and Y, wafer number, lot number in ASCII).
constexpr std::array<std::uint8_t, memory::kUniqueIdSize> kUniqueId = {
    0x34, 0x00, 0x65, 0x00, 0x04, 0x47, 0x31, 0x32, 0x54, 0x33, 0x37, 0x38};

// RDP unprotected (0xA5), USER all ones, data bytes erased, no write
// protection; each byte followed by its complement.
constexpr std::array<std::uint8_t, 16> kOptionBytes = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                       0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};

template <std::size_t N>
std::uint32_t bytesAt(const std::array<std::uint8_t, N>& bytes, std::uint32_t at, unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= std::uint32_t{bytes[at + i]} << (8 * i);
  return v;
}

}  // namespace

std::uint32_t SystemMemory::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t address = memory::kSystemMemoryBase + offset;
  if (address >= memory::kFlashSizeRegister && address + size <= memory::kFlashSizeRegister + 2)
    return (std::uint32_t{memory::kFlashSizeKb} >> (8 * (address - memory::kFlashSizeRegister))) & laneMask(size);
  if (address >= memory::kUniqueId && address + size <= memory::kUniqueId + memory::kUniqueIdSize)
    return bytesAt(kUniqueId, address - memory::kUniqueId, size);
  soc_.violation(address, "read of system memory at " + hex(address) +
                              ": the boot loader is not modelled (reads give 0)");
  return 0;
}

void SystemMemory::write(std::uint32_t offset, unsigned, std::uint32_t) {
  const std::uint32_t address = memory::kSystemMemoryBase + offset;
  soc_.violation(address, "write to system memory at " + hex(address) + ", which is read-only");
}

std::uint32_t OptionBytes::read(std::uint32_t offset, unsigned size) {
  if (offset + size <= kOptionBytes.size()) return bytesAt(kOptionBytes, offset, size);
  soc_.violation(memory::kOptionBytesBase + offset,
                 "read of reserved address " + hex(memory::kOptionBytesBase + offset) + " (reads give 0)");
  return 0;
}

void OptionBytes::write(std::uint32_t offset, unsigned, std::uint32_t) {
  soc_.violation(memory::kOptionBytesBase + offset,
                 "write to the option bytes: programming them (through FLASH_CR.OPTPG) is not modelled");
}

// Both registers read 0 without a debugger (erratum of the medium-density
// parts); writes land either way.
std::uint32_t Dbgmcu::read(std::uint32_t offset, unsigned) {
  using namespace chip::dbgmcu;
  if (offset == kIdcode) return soc_.debuggerAttached() ? kIdcodeValue : 0;
  if (offset == kCr) return soc_.debuggerAttached() ? cr_ : 0;
  soc_.unmodelled(chip::base::kDbgmcu + offset, false);
  return 0;
}

void Dbgmcu::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::dbgmcu;
  if (offset == kCr) {
    cr_ = value & kCrWritable;
  } else if (offset == kIdcode) {
    soc_.violation(chip::base::kDbgmcu + offset, "write to DBGMCU_IDCODE, which is read-only");
  } else {
    soc_.unmodelled(chip::base::kDbgmcu + offset, true);
  }
}

}  // namespace cpu
