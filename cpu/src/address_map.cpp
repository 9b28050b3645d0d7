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
namespace memory = chip::memory;
namespace rcc = chip::rcc;
constexpr std::uint32_t kBlock = base::kBlockSize;
constexpr std::uint32_t kComponent = chip::ppb::kComponentSize;
constexpr std::uint32_t kPageShift = 10;  // Unicorn's pages on the M profile: 1 KB

// The spans mapped as one window each. The peripheral span reaches past
// the last block (CRC) to where the chip's peripherals end for the
// emulator: beyond it an access faults as on unmapped memory.
struct Span {
  std::uint32_t base, size;
};
constexpr Span kPeripheralSpan{memory::kPeripheralBase, 0x30000u};
constexpr Span kPrivatePeripheralBus{chip::ppb::kBase, chip::ppb::kSize};
constexpr Span kSpans[] = {kPeripheralSpan, kPrivatePeripheralBus};
constexpr const char* kReserved = "reserved";

// Each bit of the first SRAM has a word in the alias at 0x22000000.
class SramBitBand final : public Peripheral {
 public:
  explicit SramBitBand(Soc& soc) : soc_(soc) {}
  std::uint32_t read(std::uint32_t offset, unsigned) override { return (*byte(offset) >> bit(offset)) & 1u; }
  void write(std::uint32_t offset, unsigned, std::uint32_t value) override {
    std::uint8_t& b = *byte(offset);
    b = static_cast<std::uint8_t>((value & 1u) ? b | (1u << bit(offset)) : b & ~(1u << bit(offset)));
  }

 private:
  std::uint8_t* byte(std::uint32_t offset) { return soc_.dmaMemory(memory::kSramBase + (offset >> 5), 1); }
  static unsigned bit(std::uint32_t offset) { return (offset >> 2) & 7u; }
  Soc& soc_;
};

// Each bit of the peripherals has a word in the alias at 0x42000000: a
// read reads the register, a write is a read-modify-write of it, both at
// the alias access's size (so a write-1-to-clear register clears every
// bit that read 1, as on the chip).
class PeripheralBitBand final : public Peripheral {
 public:
  explicit PeripheralBitBand(AddressMap& map) : map_(map) {}
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    return (map_.read(target(offset, size), size) >> position(offset, size)) & 1u;
  }
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    const std::uint32_t at = target(offset, size), mask = 1u << position(offset, size);
    const std::uint32_t old = map_.read(at, size);
    map_.write(at, size, (value & 1u) ? old | mask : old & ~mask);
  }

 private:
  static std::uint32_t byteAddress(std::uint32_t offset) { return memory::kPeripheralBase + (offset >> 5); }
  static std::uint32_t target(std::uint32_t offset, unsigned size) { return byteAddress(offset) & ~(size - 1u); }
  static unsigned position(std::uint32_t offset, unsigned size) {
    return (byteAddress(offset) - target(offset, size)) * 8u + ((offset >> 2) & 7u);
  }
  AddressMap& map_;
};

[[gnu::cold]] void closedGate(Machine::Impl& m, const Region& r, std::uint32_t address, bool write) {
  m.violation(address, std::string(write ? "write to " : "read of ") + r.name + " register " + hex(address) +
                           (write ? " while its clock is off (ignored)" : " while its clock is off (reads 0)"));
}

[[gnu::cold]] void notModelled(Machine::Impl& m, const Region& r, std::uint32_t address, bool write) {
  const std::string what = write ? "write to " : "read of ";
  if (r.name == kReserved) {
    m.violation(address, what + "reserved address " + hex(address) + (write ? " (ignored)" : " (reads give 0)"));
  } else {
    m.violation(address, what + r.name + " register " + hex(address) + ", which is not modelled" +
                             (write ? " (ignored)" : " (reads give 0)"));
  }
}

std::uint32_t readRegion(Machine::Impl& m, const Region& r, std::uint32_t address, unsigned size) {
  if (r.registers == nullptr) {
    notModelled(m, r, address, false);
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
    notModelled(m, r, address, true);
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
  const std::uint32_t word = offset & ~3u;
  if (r.width == Width::Apb) {
    r.registers->write(word, 4, duplicated(size, value));
  } else {
    r.registers->write(word, 4, merged(r.registers->read(word, 4), offset, size, value));
  }
}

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

// The table. Flash (0x08000000, also at 0) and SRAM (0x20000000) are plain
// memory the core maps itself; everything else the chip answers is here.
AddressMap::AddressMap(Peripherals& p, Peripheral& systemControlSpace, Peripheral& itmDwt, Soc& soc) {
  const Rcc& r = p.rcc;
  own_.push_back(std::make_unique<SramBitBand>(soc));
  Peripheral& sramAlias = *own_.back();
  own_.push_back(std::make_unique<PeripheralBitBand>(*this));
  Peripheral& peripheralAlias = *own_.back();
  constexpr Width kApb = Width::Apb, kAhb = Width::Ahb, kBytes = Width::Bytes;
  regions_ = {
      // name               base                         size                         clock gate                  registers   width
      {"system memory",     memory::kSystemMemoryBase,   memory::kSystemMemorySize,   kAlwaysOn,                  &p.systemMemory, kBytes},
      {"option bytes",      memory::kOptionBytesBase,    kBlock,                      kAlwaysOn,                  &p.optionBytes,  kBytes},
      {"SRAM bit-band",     memory::kSramBitBandAlias,   memory::kSramSize * 32u,     kAlwaysOn,                  &sramAlias,      kBytes},
      {"TIM2",              base::kTim2,                 kBlock,                      apb1(r, rcc::kApb1Tim2),    nullptr},
      {"TIM3",              base::kTim3,                 kBlock,                      apb1(r, rcc::kApb1Tim3),    nullptr},
      {"TIM4",              base::kTim4,                 kBlock,                      apb1(r, rcc::kApb1Tim4),    &p.tim4,         kApb},
      {"RTC",               base::kRtc,                  kBlock,                      kAlwaysOn,                  &p.rtc,          kApb},
      {"WWDG",              base::kWwdg,                 kBlock,                      apb1(r, rcc::kApb1Wwdg),    nullptr},
      {"IWDG",              base::kIwdg,                 kBlock,                      kAlwaysOn,                  nullptr},
      {"SPI2",              base::kSpi2,                 kBlock,                      apb1(r, rcc::kApb1Spi2),    nullptr},
      {"USART2",            base::kUsart2,               kBlock,                      apb1(r, rcc::kApb1Usart2),  &p.usart2,       kApb},
      {"USART3",            base::kUsart3,               kBlock,                      apb1(r, rcc::kApb1Usart3),  nullptr},
      {"I2C1",              base::kI2c1,                 kBlock,                      apb1(r, rcc::kApb1I2c1),    nullptr},
      {"I2C2",              base::kI2c2,                 kBlock,                      apb1(r, rcc::kApb1I2c2),    nullptr},
      {"USB",               base::kUsb,                  kBlock,                      apb1(r, rcc::kApb1Usb),     nullptr},
      {"USB/CAN SRAM",      base::kUsbCanSram,           kBlock,                      kAlwaysOn,                  nullptr},
      {"CAN",               base::kCan,                  kBlock,                      apb1(r, rcc::kApb1Can),     nullptr},
      {"BKP",               base::kBkp,                  kBlock,                      apb1(r, rcc::kApb1Bkp),     &p.bkp,          kApb},
      {"PWR",               base::kPwr,                  kBlock,                      apb1(r, rcc::kApb1Pwr),     &p.pwr,          kApb},
      {"AFIO",              base::kAfio,                 kBlock,                      apb2(r, rcc::kApb2Afio),    &p.afio,         kApb},
      {"EXTI",              base::kExti,                 kBlock,                      kAlwaysOn,                  &p.exti,         kApb},
      {"GPIOA",             base::kGpioA,                kBlock,                      apb2(r, rcc::kApb2GpioA),   &p.gpio[0],      kApb},
      {"GPIOB",             base::kGpioB,                kBlock,                      apb2(r, rcc::kApb2GpioB),   &p.gpio[1],      kApb},
      {"GPIOC",             base::kGpioC,                kBlock,                      apb2(r, rcc::kApb2GpioC),   &p.gpio[2],      kApb},
      {"GPIOD",             base::kGpioD,                kBlock,                      apb2(r, rcc::kApb2GpioD),   &p.gpio[3],      kApb},
      {"GPIOE",             base::kGpioE,                kBlock,                      apb2(r, rcc::kApb2GpioE),   nullptr},
      {"ADC1",              base::kAdc1,                 kBlock,                      apb2(r, rcc::kApb2Adc1),    nullptr},
      {"ADC2",              base::kAdc2,                 kBlock,                      apb2(r, rcc::kApb2Adc2),    nullptr},
      {"TIM1",              base::kTim1,                 kBlock,                      apb2(r, rcc::kApb2Tim1),    nullptr},
      {"SPI1",              base::kSpi1,                 kBlock,                      apb2(r, rcc::kApb2Spi1),    nullptr},
      {"USART1",            base::kUsart1,               kBlock,                      apb2(r, rcc::kApb2Usart1),  nullptr},
      {"DMA1",              base::kDma1,                 kBlock,                      ahb(r, rcc::kAhbDma1),      &p.dma1,         kAhb},
      {"RCC",               base::kRcc,                  kBlock,                      kAlwaysOn,                  &p.rcc,          kAhb},
      {"FLASH",             base::kFlashInterface,       kBlock,                      kAlwaysOn,                  &p.flash,        kAhb},
      {"CRC",               base::kCrc,                  kBlock,                      ahb(r, rcc::kAhbCrc),       nullptr},
      {"peripheral bit-band", memory::kPeripheralBitBandAlias, kPeripheralSpan.size * 32u, kAlwaysOn,              &peripheralAlias, kBytes},
      {"ITM/DWT/FPB",       chip::itm::kBase,            chip::itm::kSize,            kAlwaysOn,                  &itmDwt,         kBytes},
      {"SCS",               chip::scs::kBase,            chip::scs::kSize,            kAlwaysOn,                  &systemControlSpace, kBytes},
      {"TPIU",              chip::ppb::kTpiu,            kComponent,                  kAlwaysOn,                  nullptr},
      {"ETM",               chip::ppb::kEtm,             kComponent,                  kAlwaysOn,                  nullptr},
      {"DBGMCU",            base::kDbgmcu,               kBlock,                      kAlwaysOn,                  &p.dbgmcu,       kAhb},
      {"ROM table",         chip::ppb::kRomTable,        kComponent,                  kAlwaysOn,                  nullptr},
  };
}

AddressMap::~AddressMap() = default;

void AddressMap::install(uc_engine* uc, Machine::Impl& core) {
  auto byBase = [](const Region& a, const Region& b) { return a.base < b.base; };
  std::sort(regions_.begin(), regions_.end(), byBase);
  // What the table leaves of each span is reserved: every access reported.
  std::vector<Region> gaps;
  for (const Span& span : kSpans) {
    std::uint32_t at = span.base;
    for (const Region& r : regions_) {
      if (r.base < span.base || r.base - span.base >= span.size) continue;
      if (r.base > at) gaps.push_back({kReserved, at, r.base - at, kAlwaysOn, nullptr});
      at = r.base + r.size;
    }
    if (at - span.base < span.size) gaps.push_back({kReserved, at, span.base + span.size - at, kAlwaysOn, nullptr});
  }
  regions_.insert(regions_.end(), gaps.begin(), gaps.end());
  std::sort(regions_.begin(), regions_.end(), byBase);
  // A window for each span, and one for each other region.
  windows_.clear();
  windows_.reserve(regions_.size());
  for (const Region& r : regions_) {
    const Span* in = nullptr;
    for (const Span& span : kSpans)
      if (r.base >= span.base && r.base - span.base < span.size) in = &span;
    const std::uint32_t base = in != nullptr ? in->base : r.base;
    if (in == nullptr || windows_.empty() || windows_.back().base != base) windows_.push_back({base, 0, {}, &core});
    windows_.back().pages.resize((r.base + r.size - base) >> kPageShift, &r);
  }
  for (Window& w : windows_) {
    w.size = static_cast<std::uint32_t>(w.pages.size()) << kPageShift;
    const uc_err err = uc_mmio_map(uc, w.base, w.size, onRead, &w, onWrite, &w);
    if (err != UC_ERR_OK)
      throw std::runtime_error(std::string("unicorn: map ") + w.pages.front()->name + " at " + hex(w.base) + ": " +
                               uc_strerror(err));
  }
}

const Window* AddressMap::windowOf(std::uint32_t address) const {
  for (const Window& w : windows_)
    if (address >= w.base && address - w.base < w.size) return &w;
  return nullptr;
}

std::uint32_t AddressMap::read(std::uint32_t address, unsigned size) {
  const Window* w = windowOf(address);
  if (w == nullptr) {
    windows_.front().core->violation(address, "bus read of unmapped address " + hex(address) + " (reads give 0)");
    return 0;
  }
  return readRegion(*w->core, *w->pages[(address - w->base) >> kPageShift], address, size);
}

void AddressMap::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Window* w = windowOf(address);
  if (w == nullptr) {
    windows_.front().core->violation(address, "bus write to unmapped address " + hex(address) + " (ignored)");
    return;
  }
  writeRegion(*w->core, *w->pages[(address - w->base) >> kPageShift], address, size, value);
}

}  // namespace cpu
