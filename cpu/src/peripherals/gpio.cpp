#include "peripherals/gpio.h"

#include <string>

#include "register_access.h"

namespace cpu {
namespace {

namespace gpio = chip::gpio;

std::string pinName(int port, int index) {
  return "P" + std::string(1, static_cast<char>('A' + port)) + std::to_string(index);
}

// The pull the debug port holds on its pin out of reset.
engine::Drive debugPull(int port, int index) {
  for (const gpio::DebugPin& d : gpio::kDebugPins) {
    if (d.port != port || d.index != index) continue;
    return d.pull == gpio::Pull::Up ? engine::Drive::High : d.pull == gpio::Pull::Down ? engine::Drive::Low
                                                                                       : engine::Drive::Release;
  }
  return engine::Drive::Release;
}

}  // namespace

// ------------------------------------------------------------------ AFIO

void Afio::reset() {
  evcr_ = mapr_ = mapr2_ = 0;
  exticr_.fill(0);
}

bool Afio::debugOwned(int port, int index) const {
  const std::uint32_t swj = (mapr_ & chip::afio::kMaprSwjCfgMask) >> chip::afio::kMaprSwjCfgShift;
  for (const gpio::DebugPin& d : gpio::kDebugPins)
    if (d.port == port && d.index == index) return swj < d.releasedAt;
  return false;
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned) {
  using namespace chip::afio;
  if (offset == kEvcr) return evcr_;
  if (offset == kMapr) return mapr_ & ~kMaprSwjCfgMask;  // SWJ_CFG is write-only
  if (offset >= kExticr1 && offset < kExticr1 + 16) return exticr_[(offset - kExticr1) / 4];
  if (offset == kMapr2) return mapr2_;
  soc_.unmodelled(chip::base::kAfio + offset, false);
  return 0;
}

void Afio::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::afio;
  if (offset == kEvcr) {
    evcr_ = value & kEvcrWritable;
  } else if (offset == kMapr) {
    mapr_ = value & kMaprWritable;
    if (onRemap_) onRemap_();
  } else if (offset >= kExticr1 && offset < kExticr1 + 16) {
    exticr_[(offset - kExticr1) / 4] = value & kExticrWritable;
  } else if (offset == kMapr2) {
    mapr2_ = value & kMapr2Writable;
  } else {
    soc_.unmodelled(chip::base::kAfio + offset, true);
  }
}

// ------------------------------------------------------------------ EXTI

namespace {
// The lines each of Exti::irqs_ gathers.
constexpr std::uint32_t kLinesOfIrq[] = {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 0x1Fu << 5, 0x3Fu << 10,
                                         1u << 16, 1u << 17, 1u << 18};
}  // namespace

Exti::Exti(Soc& soc, const Afio& afio) : soc_(soc), afio_(afio) {
  for (std::size_t i = 0; i < irqs_.size(); ++i)
    irqs_[i].bind(soc.nvic(), chip::exti::irqOfLine(__builtin_ctz(kLinesOfIrq[i])));
}

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = pr_ = 0;
  for (IrqLine& line : irqs_) line.reset();
}

// Each interrupt is high while a pending line of it is unmasked.
void Exti::updateLines() {
  const std::uint32_t raised = pr_ & imr_;
  for (std::size_t i = 0; i < irqs_.size(); ++i) irqs_[i].set(raised & kLinesOfIrq[i]);
}

void Exti::trigger(std::uint32_t lines) {
  pr_ |= lines & imr_;
  if (lines & emr_) soc_.nvic().wakeEvent();
  updateLines();
}

void Exti::pinLevel(int port, int index, bool level) {
  const std::uint32_t bit = 1u << index;
  if (afio_.extiPort(index) != port) return;
  if ((level ? rtsr_ : ftsr_) & bit) trigger(bit);
}

void Exti::input(int line, bool level) {
  const std::uint32_t bit = 1u << line;
  if (((internalLevels_ & bit) != 0) == level) return;
  internalLevels_ ^= bit;
  if ((level ? rtsr_ : ftsr_) & bit) trigger(bit);
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned) {
  using namespace chip::exti;
  switch (offset) {
    case kImr: return imr_;
    case kEmr: return emr_;
    case kRtsr: return rtsr_;
    case kFtsr: return ftsr_;
    case kSwier: return 0;
    case kPr: return pr_;
    default: soc_.unmodelled(chip::base::kExti + offset, false); return 0;
  }
}

void Exti::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  using namespace chip::exti;
  value &= kLineMask;
  switch (offset) {
    case kImr: imr_ = value; break;
    case kEmr: emr_ = value; break;
    case kRtsr: rtsr_ = value; break;
    case kFtsr: ftsr_ = value; break;
    case kSwier: trigger(value); return;
    case kPr: pr_ &= ~value; break;
    default: soc_.unmodelled(chip::base::kExti + offset, true); return;
  }
  updateLines();
}

// ------------------------------------------------------------------ GPIO

GpioPort::GpioPort(Soc& soc, int port, const Afio& afio, Exti& exti)
    : soc_(soc), port_(port), afio_(afio), exti_(exti) {
  for (int i = 0; i < gpio::kPinsPerPort; ++i) {
    nets_[i] = std::make_unique<engine::Net>(pinName(port, i));
    Pin& pin = pins_[i];
    pin.port = this;
    pin.net = nets_[i].get();
    pin.index = i;
    pin.driver = pin.net->addDriver("MCU");
    pin.net->mirrorLevel(reinterpret_cast<volatile std::uint32_t*>(&idr_), 1u << i);
    pin.net->addListener(onLevel, &pin);
  }
}

void GpioPort::onLevel(void* context, bool level, engine::Cycles) {
  const Pin& pin = *static_cast<const Pin*>(context);
  pin.port->exti_.pinLevel(pin.port->port_, pin.index, level);
}

void GpioPort::reset() {
  crl_ = crh_ = gpio::kCrReset;
  odr_ = lckr_ = 0;
  idr_ = 0;
  for (int i = 0; i < gpio::kPinsPerPort; ++i) {
    drive(i);
    if (nets_[i]->level()) idr_ |= 1u << i;
  }
}

void GpioPort::redrive() {
  for (int i = 0; i < gpio::kPinsPerPort; ++i) drive(i);
}

unsigned GpioPort::config(int index) const {
  return ((index < 8 ? crl_ : crh_) >> gpio::configShift(index)) & 0xFu;
}

void GpioPort::drive(int index) {
  Pin& pin = pins_[index];
  engine::Drive drive = engine::Drive::Release;
  engine::Drive pull = engine::Drive::Release;
  const bool high = (odr_ >> index) & 1u;
  if (afio_.debugOwned(port_, index)) {
    pull = debugPull(port_, index);
  } else {
    const unsigned nibble = config(index);
    const unsigned cnf = nibble >> gpio::kCnfShift;
    if ((nibble & gpio::kModeMask) == 0) {
      if (cnf == gpio::kCnfInputPull) pull = high ? engine::Drive::High : engine::Drive::Low;
    } else {
      switch (cnf) {
        case gpio::kCnfOutputPushPull: drive = high ? engine::Drive::High : engine::Drive::Low; break;
        case gpio::kCnfOutputOpenDrain: drive = high ? engine::Drive::Release : engine::Drive::Low; break;
        case gpio::kCnfAltPushPull: drive = engine::Drive::High; break;
        default: break;
      }
    }
  }
  if (pin.net->weakPull() != pull) pin.net->setWeakPull(pull);
  pin.net->drive(pin.driver, drive);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned) {
  switch (offset) {
    case gpio::kCrl: return crl_;
    case gpio::kCrh: return crh_;
    case gpio::kIdr: {
      // Analog inputs read 0.
      std::uint32_t analog = 0;
      for (int i = 0; i < gpio::kPinsPerPort; ++i)
        if (config(i) == gpio::kConfigAnalog) analog |= 1u << i;
      return idr_ & ~analog & 0xFFFFu;
    }
    case gpio::kOdr: return odr_;
    case gpio::kBsrr:
    case gpio::kBrr: return 0;  // write-only
    case gpio::kLckr: return lckr_;
    default: soc_.unmodelled(base() + offset, false); return 0;
  }
}

void GpioPort::latch(std::uint32_t next) {
  next &= 0xFFFFu;
  const std::uint32_t changed = next ^ odr_;
  odr_ = next;
  for (std::uint32_t rest = changed; rest != 0; rest &= rest - 1) drive(__builtin_ctz(rest));
}

void GpioPort::writeConfig(std::uint32_t offset, std::uint32_t value) {
  std::uint32_t& cr = offset == gpio::kCrl ? crl_ : crh_;
  const int first = offset == gpio::kCrl ? 0 : 8;
  const std::uint32_t changed = cr ^ value;
  for (int k = 0; k < 8; ++k) {
    if (!((changed >> (4 * k)) & 0xFu)) continue;
    const int index = k + first;
    if ((lckr_ & gpio::kLckrLckk) && (lckr_ & (1u << index))) {
      soc_.violation(base() + offset, pinName(port_, index) + " reconfigured while locked: ignored");
      value = (value & ~(0xFu << (4 * k))) | (cr & (0xFu << (4 * k)));
      continue;
    }
    if (((value >> (4 * k)) & gpio::kModeMask) != 0 && !gpio::bonded(port_, index))
      soc_.violation(base() + offset,
                     pinName(port_, index) + " made an output: it is not bonded out on the 48-pin package");
    if (afio_.debugOwned(port_, index))
      soc_.violation(base() + offset, pinName(port_, index) +
                                          " configured while it is still a debug-port pin (the SWJ remap releases it)");
  }
  cr = value;
  for (int k = 0; k < 8; ++k)
    if ((changed >> (4 * k)) & 0xFu) drive(k + first);
}

void GpioPort::write(std::uint32_t offset, unsigned, std::uint32_t value) {
  switch (offset) {
    case gpio::kCrl:
    case gpio::kCrh: writeConfig(offset, value); return;
    case gpio::kIdr:
      soc_.violation(base() + offset,
                     std::string("write to GPIO") + static_cast<char>('A' + port_) + "_IDR, which is read-only");
      return;
    case gpio::kOdr: latch(value); return;
    // Set wins over reset for a pin in both halves.
    case gpio::kBsrr: latch((odr_ | (value & 0xFFFFu)) & ~((value >> 16) & ~value & 0xFFFFu)); return;
    case gpio::kBrr: latch(odr_ & ~(value & 0xFFFFu)); return;
    case gpio::kLckr:
      if (value & gpio::kLckrLckk)
        soc_.violation(base() + offset, "GPIO lock sequence: locking is not modelled past LCKK");
      lckr_ = value & gpio::kLckrWritable;
      return;
    default: soc_.unmodelled(base() + offset, true);
  }
}

}  // namespace cpu
