// The pins of the simulated microcontroller, as the board wiring sees them.
//
// Every pin of ports A to D is a engine::Net named after the pin ("PB8"). The
// microcontroller owns one driver slot on each net; device models add their
// own drivers and the board wiring sets the pull-up resistors. The pins exist
// from the first call on and are recreated by resetMcu().
#pragma once

#include "engine/net.h"

namespace mcu {

enum class PinMode : std::uint8_t {
  Reset,            // as after reset: floating input, never configured
  Input,            // input, also the external-interrupt modes
  OutputPushPull,
  OutputOpenDrain,  // Low or released: wired-AND with the net's pull-up
  AltPushPull,      // alternate function (drives the peripheral's idle High)
  AltOpenDrain,
  Analog,
};

// port 'A'..'D', index 0..15; anything else throws std::invalid_argument.
engine::Net& pin(char port, int index);
PinMode pinMode(char port, int index);

}  // namespace mcu
