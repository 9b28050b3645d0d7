// MAX7219 8-digit seven-segment driver on three push-pull GPIO lines.
//
// The class keeps an eight-byte image of the digits (position 0 leftmost)
// in the chip's no-decode format (bit 7 DP, bit 6 A ... bit 0 G) and writes
// it one 16-bit frame at a time. The link is write-only.
#pragma once

#include <stdint.h>

#include "drivers/gpio.h"

class MAX7219 {
 public:
  // Records the lines and blanks the image; touches no pin.
  MAX7219(gpio load, gpio clock, gpio data);

  // Puts text into the image from digit `pos` on; a "." lights the decimal
  // point of the digit before it. No pin activity.
  void setAsciiStr(uint8_t pos, const char* str);
  // Sets digit `pos` to the hexadecimal numeral `value` (the error glyph
  // above 15), with the decimal point when bit 0 of `dp` is set.
  virtual void setDigit(uint8_t pos, uint8_t value, uint8_t dp);

  // Each returns the milliseconds the caller waits before its next step.
  int updateDisplay();
  // Blanks the image and writes it.
  int clearDevice();
  // Leaves shutdown: the last set-up step, once configured and blanked.
  int enableDevice();
  // Display test off first, then scan limit, decode mode and intensity.
  int initDevice();

  uint8_t digit(uint8_t pos) const { return image[pos & 7]; }

 private:
  void sendData(uint8_t reg, uint8_t value);
  void write(const gpio& line, bool level);

  gpio load;
  gpio clock;
  gpio data;
  uint8_t image[8];
};

// Font tables, bit 0 = segment A ... bit 6 = G (mirrored into the image).
extern const uint8_t asciiTo7Seg[128];
extern const uint8_t numTo7Seg[18];
