#include "address_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "chip/cortex_m3.h"
#include "chip/stm32f103.h"
#include "machine_impl.h"
#include "peripherals/peripherals.h"
#include "register_access.h"

namespace cpu {
namespace {

namespace base = chip::base;
namespace rcc = chip::rcc;
constexpr std::uint32_t kBlock = base::kBlockSize;
// The span of the APB and AHB peripherals as one region before the table;
// what the table leaves of it is not modelled.
constexpr std::uint32_t kPeripheralSpanEnd = 0x40030000u;

[[gnu::cold]] void closedGate(Machine::Impl& m, const Region& r, std::uint32_t address, bool write) {
  m.violation(address, std::string(write ? "write to " : "read of ") + r.name + " register " + hex(address) +
                           (write ? " while its clock is off (ignored)" : " while its clock is off (reads 0)"));
}

std::uint32_t readRegion(Machine::Impl& m, const Region& r, std::uint32_t address, unsigned size) {
  if (r.registers == nullptr) {
    m.unmodelled(address, false);
    return 0;
  }
  if (!r.gate.open()) {
    closedGate(m, r, address, false);
    return 0;
  }
  const std::uint32_t offset = address - r.base;
  if (r.width == Width::Bytes) return r.registers->read(offset, size);
  const std::uint32_t word = r.registers->read(offset & ~3u, 4);
  return size == 4 ? word : (word >> laneShift(offset)) & laneMask(size);
}

void writeRegion(Machine::Impl& m, const Region& r, std::uint32_t address, unsigned size, std::uint32_t value) {
  if (r.registers == nullptr) {
    m.unmodelled(address, true);
    return;
  }
  if (!r.gate.open()) {
    closedGate(m, r, address, true);
    return;
  }
  const std::uint32_t offset = address - r.base;
  if (r.width == Width::Bytes || size == 4) {
    r.registers->write(offset, size, value);
    return;
  }
  // Registers hold data in whole words; a narrower write merges into the
  // word (the 16-bit registers of the RTC, BKP and timers take it low).
  const std::uint32_t word = offset & ~3u;
  r.registers->write(word, 4, merged(r.registers->read(word, 4), offset, size, value));
}

constexpr std::uint32_t kPageShift = 10;  // Unicorn's pages on the M profile: 1 KB

// The MMIO call-backs: each access first placed at its instruction.
std::uint64_t onRead(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  const Window& w = *static_cast<const Window*>(user);
  const std::uint32_t address = w.base + static_cast<std::uint32_t>(offset);
  w.core->atAccess(address, false);
  return readRegion(*w.core, *w.pages[offset >> kPageShift], address, size);
}

void onWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  const Window& w = *static_cast<const Window*>(user);
  const std::uint32_t address = w.base + static_cast<std::uint32_t>(offset);
  w.core->atAccess(address, true);
  writeRegion(*w.core, *w.pages[offset >> kPageShift], address, size, static_cast<std::uint32_t>(value));
}

ClockGate ahb(const Rcc& rcc, std::uint32_t bit) { return {&rcc.ahbenr(), bit}; }
ClockGate apb2(const Rcc& rcc, std::uint32_t bit) { return {&rcc.apb2enr(), bit}; }
ClockGate apb1(const Rcc& rcc, std::uint32_t bit) { return {&rcc.apb1enr(), bit}; }
constexpr ClockGate kAlwaysOn{};

}  // namespace

AddressMap::AddressMap(Peripherals& p, Peripheral& systemControlSpace, Peripheral& itmDwt) {
  const Rcc& r = p.rcc;
  regions_ = {
      // name       base                   size          clock gate                          registers
      {"TIM4",      base::kTim4,           kBlock,       apb1(r, rcc::kApb1Tim4),            &p.tim4},
      {"RTC",       base::kRtc,            kBlock,       kAlwaysOn,                          &p.rtc},
      {"USART2",    base::kUsart2,         kBlock,       apb1(r, rcc::kApb1Usart2),          &p.usart2},
      {"BKP",       base::kBkp,            kBlock,       apb1(r, rcc::kApb1Bkp),             &p.bkp},
      {"PWR",       base::kPwr,            kBlock,       apb1(r, rcc::kApb1Pwr),             &p.pwr},
      {"AFIO",      base::kAfio,           kBlock,       apb2(r, rcc::kApb2Afio),            &p.afio},
      {"EXTI",      base::kExti,           kBlock,       kAlwaysOn,                          &p.exti},
      {"GPIOA",     base::kGpioA,          kBlock,       apb2(r, rcc::kApb2GpioA),           &p.gpio[0]},
      {"GPIOB",     base::kGpioB,          kBlock,       apb2(r, rcc::kApb2GpioB),           &p.gpio[1]},
      {"GPIOC",     base::kGpioC,          kBlock,       apb2(r, rcc::kApb2GpioC),           &p.gpio[2]},
      {"GPIOD",     base::kGpioD,          kBlock,       apb2(r, rcc::kApb2GpioD),           &p.gpio[3]},
      {"DMA1",      base::kDma1,           kBlock,       ahb(r, rcc::kAhbDma1),              &p.dma1},
      {"RCC",       base::kRcc,            kBlock,       kAlwaysOn,                          &p.rcc},
      {"FLASH",     base::kFlashInterface, kBlock,       kAlwaysOn,                          &p.flash},
      {"ITM/DWT",   chip::itm::kBase,      chip::itm::kSize, kAlwaysOn,                      &itmDwt,             Width::Bytes},
      {"SCS",       chip::scs::kBase,      chip::scs::kSize, kAlwaysOn,                      &systemControlSpace, Width::Bytes},
  };
}

void AddressMap::install(uc_engine* uc, Machine::Impl& core) {
  auto byBase = [](const Region& a, const Region& b) { return a.base < b.base; };
  std::sort(regions_.begin(), regions_.end(), byBase);
  // The gaps of the peripheral span: not modelled, every access reported.
  std::vector<Region> gaps;
  std::uint32_t at = chip::memory::kPeripheralBase;
  for (const Region& r : regions_) {
    if (r.base >= kPeripheralSpanEnd) break;
    if (r.base > at) gaps.push_back({"reserved", at, r.base - at, kAlwaysOn, nullptr});
    at = r.base + r.size;
  }
  if (at < kPeripheralSpanEnd) gaps.push_back({"reserved", at, kPeripheralSpanEnd - at, kAlwaysOn, nullptr});
  regions_.insert(regions_.end(), gaps.begin(), gaps.end());
  std::sort(regions_.begin(), regions_.end(), byBase);
  // The peripheral span as one window, each other region as its own.
  windows_.clear();
  windows_.reserve(regions_.size());
  for (const Region& r : regions_) {
    const bool peripheral = r.base >= chip::memory::kPeripheralBase && r.base < kPeripheralSpanEnd;
    if (peripheral && !windows_.empty() && windows_.back().base == chip::memory::kPeripheralBase) {
      windows_.back().pages.resize((r.base + r.size - chip::memory::kPeripheralBase) >> kPageShift, &r);
      continue;
    }
    Window w{peripheral ? chip::memory::kPeripheralBase : r.base, 0, {}, &core};
    w.pages.resize((r.base + r.size - w.base) >> kPageShift, &r);
    windows_.push_back(std::move(w));
  }
  for (Window& w : windows_) {
    w.size = static_cast<std::uint32_t>(w.pages.size()) << kPageShift;
    const uc_err err = uc_mmio_map(uc, w.base, w.size, onRead, &w, onWrite, &w);
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("unicorn: map ") + w.pages.front()->name + " at " + hex(w.base) + ": " +
                               uc_strerror(err));
  }
}

}  // namespace cpu
