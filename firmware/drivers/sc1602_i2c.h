// HD44780-type character LCD in 4-bit mode behind a PCF8574-type port
// expander on a software I2C bus.
//
// Expander port byte: bit 0 RS, bit 1 R/W, bit 2 E (latched on its falling
// edge), bit 3 backlight, bits 4..7 D4..D7.
#pragma once

#include <stdint.h>

#include "drivers/sw_i2c.h"

class SC1602_I2C : public SW_I2C {
 public:
  SC1602_I2C(uint8_t address, gpio scl, gpio sda, uint8_t backlight = 1);

  // Nonzero: the backlight bit is set in every port byte sent.
  uint8_t backlight;

  // Power-on initialisation into 4-bit, two-line mode; ends with the display
  // on, cursor on, blink off, the display cleared and the controller idle.
  void initialize();
  // Clear display; the caller waits out the controller's long clear time.
  void clearDisplay();
  void setDisplayOnOff(bool display, bool cursor, bool blink);
  // Rows above 3 are taken as 3, columns above 19 as 19.
  void setCursorPosition(uint8_t row, uint8_t col);
  // Bit 7 the busy flag, bits 6..0 the address counter.
  uint8_t getAddressCounterAndBF();
  // From the current address on; a newline moves to row 1 while the cursor
  // is within the first 16 cells of row 0 and is ignored elsewhere.
  void displayString(const uint8_t* str);
  void displayString(const char* str) { displayString(reinterpret_cast<const uint8_t*>(str)); }
  // Loads the eight glyphs of `font` into character generator RAM.
  void setCustomFont();

 private:
  uint8_t lightBit() const;
  void writeInstruction(uint8_t instruction);
  void writeData(uint8_t value);
  void writeInitNibble(uint8_t nibble);
  void writePort(uint8_t portByte);
  uint8_t readNibble();
};

// Eight custom glyphs, eight rows each (bits 4..0, bit 4 leftmost). Glyph 0
// is the degree-Celsius sign.
extern const uint8_t font[64];
