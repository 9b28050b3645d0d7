// GPIO ports A to D and the external-interrupt lines.
//
// Each pin's level lives on its net; the register blocks mirror the output
// latch (ODR), the input levels (IDR) and the configuration (CRL/CRH) for
// whoever reads them. Writes go through the HAL calls.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "chip/stm32f103.h"
#include "detail.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"

GPIO_TypeDef hostGpioA, hostGpioB, hostGpioC, hostGpioD;

namespace mcu {
namespace {

constexpr int kPorts = chip::gpio::kPorts;
constexpr int kPinsPerPort = chip::gpio::kPinsPerPort;
constexpr RCC_GateTypeDef kPortGates[kPorts] = {RCC_GATE_GPIOA, RCC_GATE_GPIOB, RCC_GATE_GPIOC, RCC_GATE_GPIOD};
GPIO_TypeDef* const kPortRegs[kPorts] = {&hostGpioA, &hostGpioB, &hostGpioC, &hostGpioD};

enum class Pull : std::uint8_t { None, Up, Down };

engine::Drive modeDrive(PinMode mode, bool odr) {
  switch (mode) {
    case PinMode::OutputPushPull:
      return odr ? engine::Drive::High : engine::Drive::Low;
    case PinMode::OutputOpenDrain:
      return odr ? engine::Drive::Release : engine::Drive::Low;
    case PinMode::AltPushPull:
      return engine::Drive::High;
    default:
      return engine::Drive::Release;
  }
}

// 16 bytes: a write finds its pin in thePins by a shift.
struct Pin {
  engine::Net* net = nullptr;  // in Gpio::nets; the pin itself stays small for the writes
  std::uint8_t driver = 0;
  PinMode mode = PinMode::Reset;
  Pull pull = Pull::None;
  // What the pin drives for an output latch bit of 0 and of 1 in `mode`;
  // its slot on the net (only the pin drives that slot) always drives
  // drives[its latch bit].
  engine::Drive drives[2] = {engine::Drive::Release, engine::Drive::Release};
  // The level each of those gives the wire when the pin drives it alone
  // and it does not keep the last level (Net::soloLevel), else kAskNet.
  // Worked out with the table of fast pins.
  std::uint8_t soloLevels[2] = {kAskNet, kAskNet};
  bool extiListening = false;  // onLevel is on the net

  static constexpr std::uint8_t kAskNet = 2;

  void setMode(PinMode m) {
    detail::pinConfigChanged();
    mode = m;
    drives[0] = modeDrive(m, false);
    drives[1] = modeDrive(m, true);
  }
  engine::Drive driveFor(bool odr) const { return drives[odr ? 1 : 0]; }
  void drive(engine::Drive d) {
    if (d != net->driveOf(driver)) net->driveChanged(driver, d);
  }
};

struct Exti {
  std::uint16_t rising = 0;
  std::uint16_t falling = 0;
  std::uint16_t mask = 0;     // interrupt enabled per line
  std::uint16_t pending = 0;  // pending register
  std::array<std::uint8_t, kPinsPerPort> route{};  // port index per line (AFIO EXTICR)
};

// Every pin, port after port, at a fixed place: a write finds its pin with
// one index. Plain data, there before any constructor runs; the pins' nets
// come with the ports (buildPorts).
Pin thePins[kPorts * kPinsPerPort];
Pin& pinOf(int port, int index) { return thePins[port * kPinsPerPort + index]; }

struct Gpio {
  Exti exti;
  std::array<std::array<std::optional<engine::Net>, kPinsPerPort>, kPorts> nets;
};

void onLevel(void* pin, bool level, engine::Cycles);

std::string pinName(int port, int index) { return std::string(1, static_cast<char>('A' + port)) + std::to_string(index); }

// The internal pulls the debug port holds on its pins out of reset.
Pull debugPull(int port, int index) {
  for (const chip::gpio::DebugPin& d : chip::gpio::kDebugPins) {
    if (d.port == port && d.index == index)
      return d.pull == chip::gpio::Pull::Up ? Pull::Up : d.pull == chip::gpio::Pull::Down ? Pull::Down : Pull::None;
  }
  return Pull::None;
}

// Power-on state. Listeners go on last, so building reports no edges.
void buildPorts(Gpio& g) {
  g.exti = Exti{};
  for (int p = 0; p < kPorts; ++p) {
    GPIO_TypeDef& r = *kPortRegs[p];
    r.CRL = chip::gpio::kCrReset;
    r.CRH = chip::gpio::kCrReset;
    r.IDR = 0;
    r.ODR = 0;
    r.BSRR = 0;
    r.BRR = 0;
    r.LCKR = 0;
    for (int i = 0; i < kPinsPerPort; ++i) {
      Pin& pin = pinOf(p, i);
      pin.net = &g.nets[p][i].emplace("P" + pinName(p, i));
      pin.net->watchMakeUp(detail::pinConfigChanged);
      pin.setMode(PinMode::Reset);
      pin.extiListening = false;
      pin.driver = static_cast<std::uint8_t>(pin.net->addDriver("MCU"));
      pin.pull = debugPull(p, i);
      if (pin.pull != Pull::None) pin.net->setWeakPull(pin.pull == Pull::Up ? engine::Drive::High : engine::Drive::Low);
      if (pin.net->level()) r.IDR = r.IDR | (1u << i);
      pin.net->mirrorLevel(&r.IDR, 1u << i);
    }
  }
}

Gpio* builtGpio = nullptr;

Gpio& buildGpio() {
  static Gpio g;
  builtGpio = &g;
  buildPorts(g);
  return g;
}

// Every pin access goes through here: one test once the ports exist.
Gpio& gpio() { return builtGpio != nullptr ? *builtGpio : buildGpio(); }

IRQn_Type extiIrq(int line) { return static_cast<IRQn_Type>(chip::exti::irqOfLine(line)); }

// The pin's external-interrupt line, on every change of a pin that has
// been set up for one (its IDR bit is the net's mirror).
void onLevel(void* context, bool level, engine::Cycles) {
  auto n = static_cast<int>(static_cast<const Pin*>(context) - thePins);
  int port = n / kPinsPerPort, index = n % kPinsPerPort;
  std::uint32_t bit = 1u << index;
  Exti& e = builtGpio->exti;  // built: the pin is part of it
  if (e.route[index] != port) return;
  if (!((level ? e.rising : e.falling) & bit)) return;
  e.pending |= static_cast<std::uint16_t>(bit);
  if (e.mask & bit) cpuCore().setPending(extiIrq(index));
}

int portIndex(const GPIO_TypeDef* regs) {
  if (regs == &hostGpioB) return 1;  // the board's buses: nearly every access
  for (int p = 0; p < kPorts; ++p)
    if (kPortRegs[p] == regs) return p;
  return -1;
}

// Why the pin cannot serve as a GPIO under `claim` (detail::pinClaims), or
// nullptr.
const char* unusable(int port, int index, int claim) {
  using detail::kHseOn, detail::kJtagReleased, detail::kLseOn;
  if (!chip::gpio::bonded(port, index)) return "not bonded out on the 48-pin package";
  // The HAL's one remap leaves the serial-wire debug port (SWJ_CFG 2).
  constexpr std::uint32_t kSwOnly = chip::afio::kMaprSwjNoJtag >> chip::afio::kMaprSwjCfgShift;
  const std::uint32_t swj = (claim & kJtagReleased) ? kSwOnly : 0;
  for (const chip::gpio::DebugPin& d : chip::gpio::kDebugPins) {
    if (d.port != port || d.index != index || swj >= d.releasedAt) continue;
    return d.releasedAt > kSwOnly ? "held by the serial-wire debug port"
                                  : "still a JTAG pin (the debug port was not remapped to serial-wire only)";
  }
  if (port == 2 && index >= 14 && (claim & kLseOn)) return "in use by the LSE oscillator";
  if (port == 3 && (claim & kHseOn)) return "in use by the HSE oscillator";
  return nullptr;
}

// The same as one bit per pin, for every port and combination of claims,
// worked out once so that a pin access only looks it up.
struct TakenPins {
  std::uint16_t mask[kPorts][detail::kPinClaimCombinations] = {};
  TakenPins() {
    for (int p = 0; p < kPorts; ++p)
      for (int c = 0; c < detail::kPinClaimCombinations; ++c)
        for (int i = 0; i < kPinsPerPort; ++i)
          if (unusable(p, i, c) != nullptr) mask[p][c] = static_cast<std::uint16_t>(mask[p][c] | (1u << i));
  }
};
const TakenPins kTakenPins;

[[gnu::cold, gnu::noinline]] void reportNotAPort(const char* call) {
  reportMisuse(std::string(call) + " on something that is not a GPIO port");
}

[[gnu::cold, gnu::noinline]] void reportUnclocked(const char* call, int port) {
  reportMisuse(std::string(call) + " on GPIO" + static_cast<char>('A' + port) + " while its clock is off");
}

[[gnu::cold, gnu::noinline]] void reportTaken(const char* call, int port, std::uint16_t taken, int claim) {
  for (int i = 0; i < kPinsPerPort; ++i) {
    if (taken & (1u << i)) reportMisuse(std::string(call) + " on P" + pinName(port, i) + ", " + unusable(port, i, claim));
  }
}

// The pins of `mask` on `regs` that the call may touch; reports the others.
// Returns the port index, or -1 when the whole call is void. On every pin
// access: the reports are out of the way.
inline int usablePins(const char* call, const GPIO_TypeDef* regs, std::uint32_t mask, std::uint16_t& usable) {
  usable = 0;
  int port = portIndex(regs);
  if (port < 0) {
    reportNotAPort(call);
    return -1;
  }
  if (!detail::gateOn(kPortGates[port])) {
    reportUnclocked(call, port);
    return -1;
  }
  int claim = detail::pinClaims();
  auto wanted = static_cast<std::uint16_t>(mask);
  auto taken = static_cast<std::uint16_t>(wanted & kTakenPins.mask[port][claim]);
  usable = static_cast<std::uint16_t>(wanted & ~taken);
  if (taken != 0) reportTaken(call, port, taken, claim);
  return port;
}

[[gnu::cold, gnu::noinline]] void reportInput(const char* call, int port, int index) {
  reportMisuse(std::string(call) + " on P" + pinName(port, index) + ", an input");
}

// Drives pin `index` of `port` from its output latch bit.
[[gnu::always_inline]] inline void drivePin(const char* call, int port, int index, Pin& pin, std::uint32_t odr) {
  if (pin.mode == PinMode::Input) reportInput(call, port, index);
  pin.drive(pin.driveFor((odr >> index) & 1u));
}

// Sets the output latch of the pins in `mask` to `bits` and drives them,
// in pin order.
void latch(int port, std::uint16_t mask, std::uint16_t bits, const char* call) {
  GPIO_TypeDef& r = *kPortRegs[port];
  r.ODR = (r.ODR & ~static_cast<std::uint32_t>(mask)) | (bits & mask);
  gpio();
  Pin* pins = &pinOf(port, 0);
  for (std::uint32_t rest = mask; rest != 0; rest &= rest - 1) {
    int i = __builtin_ctz(rest);
    drivePin(call, port, i, pins[i], r.ODR);
  }
}

}  // namespace

detail::FastPins detail::fastPins;

namespace {

void refreshFastPins() {
  detail::FastPins& fast = detail::fastPins;
  fast.stale = false;
  int claim = detail::pinClaims();
  for (int p = 0; p < kPorts; ++p) {
    std::uint16_t pins = 0, analog = 0;
    for (int i = 0; builtGpio != nullptr && i < kPinsPerPort; ++i)
      if (pinOf(p, i).mode == PinMode::Analog) analog = static_cast<std::uint16_t>(analog | (1u << i));
    fast.inputOn[p] = static_cast<std::uint16_t>(~analog);
    fast.unreadable[p] = detail::FastPins::kNoneReadable;
    if (builtGpio != nullptr && detail::gateOn(kPortGates[p])) {
      fast.unreadable[p] = kTakenPins.mask[p][claim];
      // The outputs: each change of their latch bit changes their drive.
      for (int i = 0; i < kPinsPerPort; ++i)
        if (pinOf(p, i).drives[0] != pinOf(p, i).drives[1]) pins = static_cast<std::uint16_t>(pins | (1u << i));
      pins = static_cast<std::uint16_t>(pins & ~kTakenPins.mask[p][claim]);
    }
    fast.writable[p] = pins;
    for (int i = 0; builtGpio != nullptr && i < kPinsPerPort; ++i) {
      Pin& pin = pinOf(p, i);
      for (int b = 0; b < 2; ++b) {
        int level = pin.net->soloLevel(pin.drives[b]);
        pin.soloLevels[b] = level < 0 ? Pin::kAskNet : static_cast<std::uint8_t>(level);
      }
    }
  }
}

// A write of the pins in `mask` on `regs` (the levels in `bits`), once its
// cost is spent, whatever the pins and the chip's state.
[[gnu::noinline]] void writeAnyPins(const char* call, GPIO_TypeDef* regs, std::uint32_t mask, std::uint16_t bits) {
  std::uint16_t usable;
  int port = usablePins(call, regs, mask, usable);
  if (port >= 0 && usable) latch(port, usable, bits, call);
  if (detail::fastPins.stale) refreshFastPins();
}

// The common case of a write: one pin of port `port` that it may drive
// straight away; null for every other case.
[[gnu::always_inline]] inline Pin* fastPin(int port, std::uint16_t mask) {
  if ((mask & detail::fastPins.writable[port]) == 0 || (mask & (mask - 1)) != 0) return nullptr;
  return &thePins[static_cast<unsigned>(port) * kPinsPerPort + static_cast<unsigned>(__builtin_ctz(mask))];
}

// The same, with the common case on its own. Every other case goes the
// general way, and every path ends in a tail call, so the write saves
// nothing on its way to the net.
inline void writePins(const char* call, GPIO_TypeDef* regs, std::uint32_t mask, std::uint16_t bits) {
  auto pinMask = static_cast<std::uint16_t>(mask);
  int port = portIndex(regs);
  Pin* fast = port < 0 ? nullptr : fastPin(port, pinMask);
  if (fast == nullptr) return writeAnyPins(call, regs, mask, bits);
  Pin& pin = *fast;
  int i = __builtin_ctz(pinMask);
  // Without a branch: on a data wire the level follows the data.
  std::uint32_t odr = (regs->ODR & ~static_cast<std::uint32_t>(pinMask)) | (bits & pinMask);
  regs->ODR = odr;
  pin.drive(pin.driveFor((odr >> i) & 1u));
}

// HAL_GPIO_WritePin of one level on port `port`, the same as writePins with
// its common case worked out from the level: no bits to spread and pick out
// again.
[[gnu::always_inline]] inline void writePinOf(int port, GPIO_TypeDef* regs, std::uint16_t mask, bool set) {
  Pin* fast = fastPin(port, mask);
  if (fast == nullptr) return writeAnyPins("HAL_GPIO_WritePin", regs, mask, set ? 0xFFFFu : 0u);
  Pin& pin = *fast;
  // The pin is an output and drives what its latch bit says: a write that
  // leaves the bit as it is changes nothing, and one that flips it changes
  // the drive, with nothing to compare. (The one branch: on a data wire
  // the level follows the data, whichever way it is tested.)
  std::uint32_t odr = regs->ODR;
  std::uint32_t next = (odr & ~static_cast<std::uint32_t>(mask)) | (mask & (0u - static_cast<std::uint32_t>(set)));
  if (next == odr) return;
  regs->ODR = next;
  engine::Drive d = pin.driveFor(set);
  std::uint8_t level = pin.soloLevels[set ? 1 : 0];
  if (level != Pin::kAskNet) return pin.net->soloDriveChanged(d, level != 0);
  pin.net->driveChanged(pin.driver, d);
}

// The board's buses are on port B: its pins and their table are found at
// fixed places.
inline void writePin(GPIO_TypeDef* regs, std::uint16_t mask, bool set) {
  if (regs == &hostGpioB) return writePinOf(1, regs, mask, set);
  int port = portIndex(regs);
  if (port < 0) return writeAnyPins("HAL_GPIO_WritePin", regs, mask, set ? 0xFFFFu : 0u);
  return writePinOf(port, regs, mask, set);
}

// HAL_GPIO_WritePin when events fall inside its cost.
[[gnu::noinline]] void writePinsAfterEvents(std::uint32_t cost, GPIO_TypeDef* regs, std::uint16_t mask,
                                            GPIO_PinState state) {
  chargeWithEvents(cost);
  writePin(regs, mask, state != GPIO_PIN_RESET);
}

// A read of the pins in `mask` on `regs`, once its cost is spent, whatever
// the pins and the chip's state.
[[gnu::noinline]] GPIO_PinState readAnyPins(GPIO_TypeDef* regs, std::uint16_t mask) {
  std::uint16_t usable;
  int port = usablePins("HAL_GPIO_ReadPin", regs, mask, usable);
  if (port < 0) return GPIO_PIN_RESET;
  gpio();
  if (detail::fastPins.stale) refreshFastPins();
  // Analog pins have their input stage off and read 0.
  return (regs->IDR & mask & detail::fastPins.inputOn[port]) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// HAL_GPIO_ReadPin when events fall inside its cost.
[[gnu::noinline]] GPIO_PinState readPinsAfterEvents(std::uint32_t cost, GPIO_TypeDef* regs, std::uint16_t mask) {
  chargeWithEvents(cost);
  return readAnyPins(regs, mask);
}

// The CRL/CRH nibble (CNF, MODE) the configuration stands for.
std::uint32_t configNibble(PinMode mode, Pull pull, std::uint32_t speed) {
  std::uint32_t outSpeed = speed & 3u;
  if (outSpeed == 0) outSpeed = GPIO_SPEED_FREQ_LOW;
  namespace g = chip::gpio;
  switch (mode) {
    case PinMode::Reset:
      return g::kCnfInputFloating << g::kCnfShift;
    case PinMode::Input:
      return (pull == Pull::None ? g::kCnfInputFloating : g::kCnfInputPull) << g::kCnfShift;
    case PinMode::Analog:
      return g::kConfigAnalog;
    case PinMode::OutputPushPull:
      return g::kCnfOutputPushPull << g::kCnfShift | outSpeed;
    case PinMode::OutputOpenDrain:
      return g::kCnfOutputOpenDrain << g::kCnfShift | outSpeed;
    case PinMode::AltPushPull:
      return g::kCnfAltPushPull << g::kCnfShift | outSpeed;
    case PinMode::AltOpenDrain:
      return g::kCnfAltOpenDrain << g::kCnfShift | outSpeed;
  }
  return g::kCnfInputFloating << g::kCnfShift;
}

bool decodeMode(std::uint32_t value, PinMode& mode, bool& rising, bool& falling) {
  rising = falling = false;
  switch (value) {
    case GPIO_MODE_INPUT: mode = PinMode::Input; return true;
    case GPIO_MODE_OUTPUT_PP: mode = PinMode::OutputPushPull; return true;
    case GPIO_MODE_OUTPUT_OD: mode = PinMode::OutputOpenDrain; return true;
    case GPIO_MODE_AF_PP: mode = PinMode::AltPushPull; return true;
    case GPIO_MODE_AF_OD: mode = PinMode::AltOpenDrain; return true;
    case GPIO_MODE_ANALOG: mode = PinMode::Analog; return true;
    case GPIO_MODE_IT_RISING: mode = PinMode::Input; rising = true; return true;
    case GPIO_MODE_IT_FALLING: mode = PinMode::Input; falling = true; return true;
    case GPIO_MODE_IT_RISING_FALLING: mode = PinMode::Input; rising = falling = true; return true;
    default: return false;
  }
}

void routeExti(int port, int line, bool rising, bool falling) {
  Exti& e = gpio().exti;
  std::uint16_t bit = static_cast<std::uint16_t>(1u << line);
  if (detail::gateOn(RCC_GATE_AFIO))
    e.route[line] = static_cast<std::uint8_t>(port);
  else
    reportMisuse("HAL_GPIO_Init: EXTI line " + std::to_string(line) + " cannot be routed to GPIO" +
                   static_cast<char>('A' + port) + " while the AFIO clock is off");
  e.rising = rising ? (e.rising | bit) : (e.rising & ~bit);
  e.falling = falling ? (e.falling | bit) : (e.falling & ~bit);
  e.mask |= bit;
}

void checkPinArgs(char port, int index) {
  if (port < 'A' || port > 'D' || index < 0 || index >= kPinsPerPort)
    throw std::invalid_argument(std::string("no pin P") + port + std::to_string(index) +
                                " on this microcontroller (ports A-D, pins 0-15)");
}

}  // namespace

engine::Net& pin(char port, int index) {
  checkPinArgs(port, index);
  gpio();
  return *pinOf(port - 'A', index).net;
}

PinMode pinMode(char port, int index) {
  checkPinArgs(port, index);
  gpio();
  return pinOf(port - 'A', index).mode;
}

namespace detail {

void releaseJtagPins() {
  const std::pair<int, int> jtag[] = {{0, 15}, {1, 3}, {1, 4}};
  for (auto [port, index] : jtag) {
    gpio();
    Pin& pin = pinOf(port, index);
    if (pin.mode != PinMode::Reset) continue;
    pin.pull = Pull::None;
    pin.net->setWeakPull(engine::Drive::Release);
  }
}

void resetGpio() { buildPorts(gpio()); }

}  // namespace detail
}  // namespace mcu

using mcu::PinMode;

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  mcu::detail::chargeHal();
  if (!GPIO_Init) {
    mcu::reportMisuse("HAL_GPIO_Init without settings");
    return;
  }
  PinMode mode;
  bool rising, falling;
  if (!mcu::decodeMode(GPIO_Init->Mode, mode, rising, falling)) {
    mcu::reportMisuse("HAL_GPIO_Init with unknown mode " + std::to_string(GPIO_Init->Mode));
    return;
  }
  if (GPIO_Init->Pull > GPIO_PULLDOWN) {
    mcu::reportMisuse("HAL_GPIO_Init with unknown pull " + std::to_string(GPIO_Init->Pull));
    return;
  }
  std::uint16_t usable;
  int port = mcu::usablePins("HAL_GPIO_Init", GPIOx, GPIO_Init->Pin, usable);
  if (port < 0) return;
  bool isInput = mode == PinMode::Input;
  auto pull = isInput ? static_cast<mcu::Pull>(GPIO_Init->Pull) : mcu::Pull::None;
  GPIO_TypeDef& r = *GPIOx;
  for (int i = 0; i < mcu::kPinsPerPort; ++i) {
    std::uint32_t bit = 1u << i;
    if (!(usable & bit)) continue;
    mcu::gpio();
    mcu::Pin& pin = mcu::pinOf(port, i);
    pin.setMode(mode);
    pin.pull = pull;
    // An input's pull direction lives in its output latch, as on the chip.
    if (pull == mcu::Pull::Up) r.ODR = r.ODR | bit;
    if (pull == mcu::Pull::Down) r.ODR = r.ODR & ~bit;
    volatile std::uint32_t& cr = i < 8 ? r.CRL : r.CRH;
    int shift = (i % 8) * 4;
    cr = (cr & ~(0xFu << shift)) | (mcu::configNibble(mode, pull, GPIO_Init->Speed) << shift);
    pin.net->setWeakPull(pull == mcu::Pull::Up     ? engine::Drive::High
                         : pull == mcu::Pull::Down ? engine::Drive::Low
                                                   : engine::Drive::Release);
    pin.drive(pin.driveFor((r.ODR >> i) & 1u));
    if (rising || falling) {
      if (!pin.extiListening) pin.net->addListener(mcu::onLevel, &pin);
      pin.extiListening = true;
      mcu::routeExti(port, i, rising, falling);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  std::uint32_t cost = engine::costModel().pinRead;
  if (!mcu::chargeIfQuiet(cost)) return mcu::readPinsAfterEvents(cost, GPIOx, GPIO_Pin);
  // The bus lines: pins of a clocked port that nothing else holds, with
  // the table up to date, read at once; every other read goes apart.
  // (The table is cleared while the ports are not built.)
  const mcu::detail::FastPins& table = mcu::detail::fastPins;
  int fast = mcu::portIndex(GPIOx);
  if (fast >= 0 && ((GPIO_Pin | mcu::detail::FastPins::kNoneReadable) & table.unreadable[fast]) == 0)
    return (GPIOx->IDR & GPIO_Pin & table.inputOn[fast]) ? GPIO_PIN_SET : GPIO_PIN_RESET;
  return mcu::readAnyPins(GPIOx, GPIO_Pin);
}

// Every path ends in a tail call, so the call itself saves nothing.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  std::uint32_t cost = engine::costModel().pinWrite;
  if (!mcu::chargeIfQuiet(cost)) return mcu::writePinsAfterEvents(cost, GPIOx, GPIO_Pin, PinState);
  return mcu::writePin(GPIOx, GPIO_Pin, PinState != GPIO_PIN_RESET);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  mcu::charge(engine::costModel().pinWrite);
  mcu::writePins("HAL_GPIO_TogglePin", GPIOx, GPIO_Pin, static_cast<std::uint16_t>(~GPIOx->ODR));
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  mcu::detail::chargeHal();
  mcu::Exti& e = mcu::gpio().exti;
  if (!(e.pending & GPIO_Pin)) return;
  e.pending = static_cast<std::uint16_t>(e.pending & ~GPIO_Pin);
  HAL_GPIO_EXTI_Callback(GPIO_Pin);
}

}  // extern "C"
