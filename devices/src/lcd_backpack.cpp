#include "devices/lcd_backpack.h"

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

LcdBackpack::LcdBackpack(Net& scl, Net& sda, std::uint8_t address7, bool internalResetRan, unsigned oscillatorKHz) {
  static const char* const kNames[8] = {"LCD_RS", "LCD_RW", "LCD_E", "LCD_BL", "LCD_D4", "LCD_D5", "LCD_D6", "LCD_D7"};
  std::array<Net*, 8> nets{};
  for (int i = 0; i < 8; ++i) {
    port_[i] = std::make_unique<Net>(kNames[i]);
    nets[i] = port_[i].get();
  }
  expander_ = std::make_unique<Pcf8574Model>(scl, sda, nets, address7);
  Hd44780Pins pins;
  pins.rs = nets[0];
  pins.rw = nets[1];
  pins.e = nets[2];
  for (int i = 0; i < 4; ++i) pins.data[4 + i] = nets[4 + i];
  lcd_ = std::make_unique<Hd44780Model>(pins, "HD44780", internalResetRan, oscillatorKHz);
}

void LcdBackpack::reset() {
  // Both chips come up together: the controller takes nothing of the port
  // going high, and finds E and R/W high at its power-on.
  lcd_->powerOff();
  expander_->reset();
  lcd_->powerOn();
}

}  // namespace devices
