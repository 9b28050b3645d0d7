// The usual 20x4 LCD module with its I2C backpack: a PCF8574 whose port
// drives the HD44780 (P0 RS, P1 R/W, P2 E, P3 backlight transistor,
// P4..P7 DB4..DB7; DB0..DB3 open). Owns the eight port wires.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/device_model.h"
#include "devices/hd44780_model.h"
#include "devices/pcf8574_model.h"

namespace devices {

class LcdBackpack : public DeviceModel {
 public:
  // `internalResetRan`: the module's supply rose fast enough for the
  // HD44780's internal reset; `oscillatorKHz`: its controller's clock, 190
  // to 350 kHz (see hd44780_model.h).
  LcdBackpack(engine::Net& scl, engine::Net& sda, std::uint8_t address7 = 0x27, bool internalResetRan = false,
              unsigned oscillatorKHz = Hd44780Model::kTypicalOscillatorKHz);

  Pcf8574Model& expander() { return *expander_; }
  Hd44780Model& lcd() { return *lcd_; }
  const Hd44780Model& lcd() const { return *lcd_; }
  // The port wire of Pn (for tracing).
  engine::Net& portNet(int n) { return *port_[n]; }
  // The backlight is on while P3 is high.
  bool backlight() const { return port_[3]->level(); }

  const std::string& name() const override { return name_; }
  // The expander's, then the controller's.
  std::vector<const ViolationLog*> violationLogs() const override {
    return {&expander_->violations(), &lcd_->violations()};
  }
  // Both chips, as when the module's supply comes up: the port high, then
  // the controller's power-on with E and R/W high.
  void reset() override;

 private:
  std::string name_ = "LCD module";
  std::array<std::unique_ptr<engine::Net>, 8> port_;
  std::unique_ptr<Pcf8574Model> expander_;
  std::unique_ptr<Hd44780Model> lcd_;
};

}  // namespace devices
