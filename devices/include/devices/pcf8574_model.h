// PCF8574 8-bit I2C port expander with its quasi-bidirectional port.
//
// Each port pin has a weak pull-up inside the chip (given to its net as a
// pull-up); writing 0 to a pin turns on a strong pull-down, writing 1 leaves
// only the weak pull-up, so a device outside can pull the pin low. Power-on:
// every pin high (weak). A read returns the pin levels, sampled when the
// byte is loaded for sending. Every byte of a write goes to the port; every
// byte is acknowledged. A standard-mode device: the bus timing is checked
// against the standard-mode minima and its 100 kHz clock (see i2c_slave.h).
// After it acknowledges a read address it drives SDA with the first bit of
// the port byte. Its SDA changes come 3.4 us after the clock fall: the
// data sheet gives no typical, only that maximum data valid time, so the
// master is tried against the slowest chip.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "devices/i2c_slave.h"

namespace devices {

inline constexpr I2cTiming kPcf8574Timing{"PCF8574 standard mode", 4700, 4000, 4700, 4000, 4000, 4700, 250, 0, 10000,
                                          3400};

class Pcf8574Model : public I2cSlave {
 public:
  // `port` holds the nets of P0..P7; 7-bit address 0x20..0x27 (0x38..0x3F
  // for the PCF8574A).
  Pcf8574Model(engine::Net& scl, engine::Net& sda, const std::array<engine::Net*, 8>& port,
               std::uint8_t address7 = 0x27, std::string name = "PCF8574");

  // Last byte written (0xFF at power-on).
  std::uint8_t outputLatch() const { return latch_; }
  // The actual levels of P0..P7 (bit n = Pn).
  std::uint8_t pinLevels() const;
  std::uint64_t portWrites() const { return portWrites_; }

  // Power-on: every pin high (weak), the bus interface idle.
  void reset() override;

 protected:
  bool onWrite(std::uint8_t byte) override;
  std::uint8_t onRead() override { return pinLevels(); }

 private:
  void setLatch(std::uint8_t byte);

  std::array<engine::Net*, 8> port_;
  std::array<int, 8> drivers_{};
  std::uint8_t latch_ = 0xFF;
  std::uint64_t portWrites_ = 0;
};

}  // namespace devices
