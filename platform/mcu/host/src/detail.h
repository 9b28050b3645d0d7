// What the peripheral models of the simulated microcontroller share.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

namespace mcu::detail {

// The cost of a HAL call other than a pin access, spent before it acts.
void chargeHal();

// Clock tree and gates (rcc.cpp).
bool gateOn(RCC_GateTypeDef gate);
std::uint32_t apb1TimerHz();
std::uint32_t rtcClockHz();
bool backupAccess();
// The facts that decide which pins the debug port and the oscillators hold
// back from GPIO use, one bit each (a GPIO call looks them up at once).
enum PinClaim : int { kJtagReleased = 1, kLseOn = 2, kHseOn = 4, kPinClaimCombinations = 8 };
int pinClaims();

// Peripheral notices (each in its own module).
void tim4InputClockChanged();
void releaseJtagPins();

// Back to power-on state, one per module.
void resetRcc();
void resetGpio();
void resetTim4();
void resetRtc();
void resetUsart2();
void resetItm();

}  // namespace mcu::detail
