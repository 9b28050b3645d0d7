// GPIO ports A-D, the alternate-function remap of the debug pins and the
// EXTI edge detectors (RM0008 sections 9 and 10), on the board's nets.
//
// Each pin is a net named "PA0".."PD15" on which the MCU owns the driver
// "MCU", as in the host build: push-pull drives both levels, open-drain
// only Low, an alternate-function push-pull output its peripheral's idle
// High, inputs drive nothing and put their pull on the net as a weak pull.
// The input data register mirrors the nets.
#include <cstdio>

#include "machine_impl.h"

namespace cpu {
namespace {

// The pulls the debug port holds on its pins out of reset.
engine::Drive debugPull(int port, int index) {
  if (port == 0 && (index == 13 || index == 15)) return engine::Drive::High;
  if (port == 0 && index == 14) return engine::Drive::Low;
  if (port == 1 && index == 4) return engine::Drive::High;
  return engine::Drive::Release;
}

bool bonded(int port, int index) { return !((port == 2 && index < 13) || (port == 3 && index > 1)); }

void onLevel(void* context, bool level, engine::Cycles) {
  const Pin& pin = *static_cast<const Pin*>(context);
  pin.owner->onPinLevel(pin, level);
}

std::string pinName(int port, int index) { return "P" + std::string(1, static_cast<char>('A' + port)) + std::to_string(index); }

}  // namespace

void Machine::Impl::buildPins() {
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 16; ++i) {
      auto net = std::make_unique<engine::Net>(pinName(p, i));
      Pin& pin = pins[p][i];
      pin.owner = this;
      pin.net = net.get();
      pin.port = static_cast<std::uint8_t>(p);
      pin.index = static_cast<std::uint8_t>(i);
      pin.driver = net->addDriver("MCU");
      net->mirrorLevel(reinterpret_cast<volatile std::uint32_t*>(&idr[p]), 1u << i);
      net->addListener(onLevel, &pin);
      nets.push_back(std::move(net));
    }
  }
}

void Machine::Impl::resetGpio() {
  crl.fill(0x44444444u);
  crh.fill(0x44444444u);
  odr.fill(0);
  lckr.fill(0);
  afioMapr = 0;
  for (int p = 0; p < 4; ++p) {
    idr[p] = 0;
    for (int i = 0; i < 16; ++i) {
      drivePin(p, i);
      if (pins[p][i].net->level()) idr[p] |= 1u << i;
    }
  }
}

// SWJ_CFG: 0 full JTAG + SW, 1 without NJTRST, 2 SW only, 4 none.
bool Machine::Impl::debugOwned(int port, int index) const {
  const std::uint32_t swj = (afioMapr >> 24) & 7u;
  if (port == 0 && (index == 13 || index == 14)) return swj < 4;
  if ((port == 0 && index == 15) || (port == 1 && index == 3)) return swj < 2;
  if (port == 1 && index == 4) return swj < 1;
  return false;
}

unsigned Machine::Impl::pinConfig(int port, int index) const {
  return ((index < 8 ? crl[port] : crh[port]) >> ((index & 7) * 4)) & 0xFu;
}

void Machine::Impl::drivePin(int port, int index) {
  Pin& pin = pins[port][index];
  engine::Drive drive = engine::Drive::Release;
  engine::Drive pull = engine::Drive::Release;
  const bool high = (odr[port] >> index) & 1u;
  if (debugOwned(port, index)) {
    pull = debugPull(port, index);
  } else {
    const unsigned nibble = pinConfig(port, index);
    const unsigned cnf = nibble >> 2;
    if ((nibble & 3u) == 0) {
      if (cnf == 2) pull = high ? engine::Drive::High : engine::Drive::Low;
    } else {
      switch (cnf) {
        case 0: drive = high ? engine::Drive::High : engine::Drive::Low; break;
        case 1: drive = high ? engine::Drive::Release : engine::Drive::Low; break;
        case 2: drive = engine::Drive::High; break;
        default: break;
      }
    }
  }
  if (pin.net->weakPull() != pull) pin.net->setWeakPull(pull);
  pin.net->drive(pin.driver, drive);
}

void Machine::Impl::updateListeners() {
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 16; ++i) drivePin(p, i);
}

std::uint32_t Machine::Impl::gpioRead(int port, std::uint32_t offset) {
  switch (offset) {
    case 0x00: return crl[port];
    case 0x04: return crh[port];
    case 0x08: {
      // Analog inputs read 0.
      std::uint32_t analog = 0;
      for (int i = 0; i < 16; ++i)
        if (pinConfig(port, i) == 0) analog |= 1u << i;
      return idr[port] & ~analog & 0xFFFFu;
    }
    case 0x0C: return odr[port];
    case 0x10: case 0x14: return 0;  // write-only
    case 0x18: return lckr[port];
    default: unmodelled(0x40010800u + 0x400u * port + offset, false); return 0;
  }
}

void Machine::Impl::gpioWrite(int port, std::uint32_t offset, unsigned, std::uint32_t value) {
  const std::uint32_t base = 0x40010800u + 0x400u * port;
  auto latch = [&](std::uint32_t next) {
    next &= 0xFFFFu;
    const std::uint32_t changed = next ^ odr[port];
    odr[port] = next;
    for (std::uint32_t rest = changed; rest != 0; rest &= rest - 1) drivePin(port, __builtin_ctz(rest));
  };
  switch (offset) {
    case 0x00:
    case 0x04: {
      std::uint32_t& cr = offset == 0 ? crl[port] : crh[port];
      const std::uint32_t changed = cr ^ value;
      for (int k = 0; k < 8; ++k) {
        if (!((changed >> (4 * k)) & 0xFu)) continue;
        const int index = k + (offset == 0 ? 0 : 8);
        if ((lckr[port] & (1u << 16)) && (lckr[port] & (1u << index))) {
          violation(base + offset, pinName(port, index) + " reconfigured while locked: ignored");
          value = (value & ~(0xFu << (4 * k))) | (cr & (0xFu << (4 * k)));
          continue;
        }
        if (((value >> (4 * k)) & 3u) != 0 && !bonded(port, index))
          violation(base + offset, pinName(port, index) + " made an output: it is not bonded out on the 48-pin package");
        if (debugOwned(port, index))
          violation(base + offset, pinName(port, index) +
                                       " configured while it is still a debug-port pin (the SWJ remap releases it)");
      }
      cr = value;
      for (int k = 0; k < 8; ++k)
        if ((changed >> (4 * k)) & 0xFu) drivePin(port, k + (offset == 0 ? 0 : 8));
      return;
    }
    case 0x08:
      violation(base + offset, std::string("write to GPIO") + static_cast<char>('A' + port) + "_IDR, which is read-only");
      return;
    case 0x0C: latch(value); return;
    case 0x10: latch((odr[port] | (value & 0xFFFFu)) & ~((value >> 16) & ~value & 0xFFFFu)); return;
    case 0x14: latch(odr[port] & ~(value & 0xFFFFu)); return;
    case 0x18:
      if (value & (1u << 16)) violation(base + offset, "GPIO lock sequence: locking is not modelled past LCKK");
      lckr[port] = value & 0x1FFFFu;
      return;
    default: unmodelled(base + offset, true);
  }
}

void Machine::Impl::onPinLevel(const Pin& pin, bool level) {
  const unsigned line = pin.index;
  const std::uint32_t bit = 1u << line;
  if (((exticr[line / 4] >> (4 * (line % 4))) & 0xFu) != pin.port) return;
  if (!((level ? extiRtsr : extiFtsr) & bit)) return;
  extiPr |= bit;
  if (extiImr & bit) setPending(chip::exception::ofIrq(chip::exti::irqOfLine(static_cast<int>(line))));
}

}  // namespace cpu
