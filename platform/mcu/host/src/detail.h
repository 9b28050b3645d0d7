// What the peripheral models of the simulated microcontroller share.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

namespace mcu::detail {

// The cost of a HAL call other than a pin access, spent before it acts.
void chargeHal();

// Clock tree and gates, kept by rcc.cpp. Plain data, constant-initialised,
// so it is there before any constructor runs; here so that the checks of
// every pin access read it in place.
struct Rcc {
  bool hsiOn = true;
  bool hseOn = false;
  bool lseOn = false;
  bool lsiOn = false;
  bool pllOn = false;
  bool hsePrediv2 = false;
  bool pllFromHse = false;
  std::uint32_t pllMul = 2;
  std::uint32_t sysclkSource = RCC_SYSCLKSOURCE_HSI;
  // Divider fields as the HAL encodes them.
  std::uint32_t ahbDivider = RCC_SYSCLK_DIV1;
  std::uint32_t apb1Divider = RCC_HCLK_DIV1;
  std::uint32_t apb2Divider = RCC_HCLK_DIV1;
  std::uint32_t flashLatency = FLASH_LATENCY_0;
  bool prefetch = true;  // the prefetch buffer is on out of reset
  std::uint32_t rtcSource = RCC_RTCCLKSOURCE_NO_CLK;
  std::uint32_t gates = 0;
  bool jtagReleased = false;
  bool backupAccess = false;
  std::uint32_t tickPriority = 0;
};
extern Rcc theRcc;
// Per port, what a pin access may do at once (kept by gpio.cpp): the pins
// a write may drive straight away (the port clocked, the pin an output
// that neither the debug port nor an oscillator holds) and those a read
// takes without a report. Every change of the clock tree and of a pin's
// mode clears it, and the next access, which then goes the general way,
// works it out again: the accesses test nothing else. Hence every change
// of theRcc goes through rcc(); reads may look at theRcc directly.
struct FastPins {
  // A read takes none of the port's pins at once: a bit above the pins,
  // which a read sets in its own mask, so that one test covers both.
  static constexpr std::uint32_t kNoneReadable = 1u << 16;
  std::uint16_t writable[4] = {};
  // The pins a read may not take at once, or kNoneReadable.
  std::uint32_t unreadable[4] = {kNoneReadable, kNoneReadable, kNoneReadable, kNoneReadable};
  std::uint16_t inputOn[4] = {};  // all but the pins in analog mode, which read 0
  bool stale = true;
};
extern FastPins fastPins;
inline void pinConfigChanged() {
  for (std::uint16_t& pins : fastPins.writable) pins = 0;
  for (std::uint32_t& pins : fastPins.unreadable) pins = FastPins::kNoneReadable;
  fastPins.stale = true;
}
inline Rcc& rcc() {
  pinConfigChanged();
  return theRcc;
}

inline bool gateOn(RCC_GateTypeDef gate) { return (theRcc.gates >> gate) & 1u; }
std::uint32_t apb1TimerHz();
std::uint32_t rtcClockHz();
bool backupAccess();
// The facts that decide which pins the debug port and the oscillators hold
// back from GPIO use, one bit each (a GPIO call looks them up at once).
enum PinClaim : int { kJtagReleased = 1, kLseOn = 2, kHseOn = 4, kPinClaimCombinations = 8 };
inline int pinClaims() {
  return (theRcc.jtagReleased ? kJtagReleased : 0) | (theRcc.lseOn ? kLseOn : 0) | (theRcc.hseOn ? kHseOn : 0);
}

// Peripheral notices (each in its own module).
void tim4InputClockChanged();
// The core clock (HCLK) is now `hz`: the cycle counter's rate and
// SystemCoreClock follow.
void coreClockChanged(std::uint32_t hz);
void releaseJtagPins();

// Back to power-on state, one per module.
void resetRcc();
void resetGpio();
void resetTim4();
void resetRtc();
void resetUsart2();
void resetItm();
void resetDwt();

}  // namespace mcu::detail
