#include "drivers/max7219.h"

const uint8_t asciiTo7Seg[128] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x00, 0x86, 0x22, 0x7E, 0x6D, 0x00, 0x00, 0x02, 0x30, 0x06, 0x63, 0x00, 0x04, 0x40, 0x80, 0x52,  //
    0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x27, 0x7F, 0x6F, 0x00, 0x00, 0x00, 0x48, 0x00, 0x53,  //
    0x5F, 0x77, 0x7F, 0x39, 0x3F, 0x79, 0x71, 0x3D, 0x76, 0x06, 0x1F, 0x7A, 0x38, 0x15, 0x37, 0x3F,  //
    0x73, 0x67, 0x31, 0x6D, 0x78, 0x3E, 0x2A, 0x1D, 0x76, 0x6E, 0x5B, 0x39, 0x64, 0x0F, 0x00, 0x08,  //
    0x20, 0x5F, 0x7C, 0x58, 0x5E, 0x7B, 0x31, 0x6F, 0x74, 0x04, 0x0E, 0x75, 0x30, 0x55, 0x54, 0x5C,  //
    0x73, 0x67, 0x50, 0x6D, 0x78, 0x1C, 0x2A, 0x1D, 0x76, 0x6E, 0x47, 0x46, 0x06, 0x70, 0x01, 0x00,  //
};

// 0-9, A-F, blank (16, selected by nothing), error glyph (17).
const uint8_t numTo7Seg[18] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F,
                               0x6F, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71, 0x00, 0x7B};

namespace {

constexpr uint8_t kDigitCount = 8;
constexpr uint8_t kDp = 0x80;
constexpr uint8_t kErrorGlyph = 17;
constexpr uint8_t kMaxScan = 255;

constexpr uint8_t kRegDecodeMode = 0x09;
constexpr uint8_t kRegIntensity = 0x0A;
constexpr uint8_t kRegScanLimit = 0x0B;
constexpr uint8_t kRegShutdown = 0x0C;
constexpr uint8_t kRegDisplayTest = 0x0F;

// Image position i goes to register digit_cmd_n[7 - i]: position 0, the
// leftmost digit, is the chip's Digit 7.
constexpr uint8_t digit_cmd_n[kDigitCount] = {1, 2, 3, 4, 5, 6, 7, 8};

// The fonts count segments A..G from bit 0, the chip from bit 6.
uint8_t toImage(uint8_t pattern) {
  uint8_t out = 0;
  for (uint8_t k = 0; k < 7; ++k) {
    if (pattern & (1u << k)) out = static_cast<uint8_t>(out | (1u << (6 - k)));
  }
  return out;
}

}  // namespace

MAX7219::MAX7219(gpio load_, gpio clock_, gpio data_) : load(load_), clock(clock_), data(data_), image{} {}

void MAX7219::write(const gpio& line, bool level) {
  HAL_GPIO_WritePin(line.port, line.pin, level ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void MAX7219::sendData(uint8_t reg, uint8_t value) {
  write(data, false);
  write(clock, false);
  write(load, true);
  write(load, false);
  write(data, false);
  write(clock, false);
  const uint16_t frame = static_cast<uint16_t>(reg << 8 | value);
  for (uint16_t mask = 0x8000; mask != 0; mask >>= 1) {
    write(clock, false);
    write(data, (frame & mask) != 0);
    write(clock, true);
  }
  // The rising LOAD latches the 16 bits; it stays high between frames.
  write(load, true);
  write(clock, false);
}

int MAX7219::updateDisplay() {
  for (uint8_t i = 0; i < kDigitCount; ++i) sendData(digit_cmd_n[7 - i], image[i]);
  return 2;
}

int MAX7219::clearDevice() {
  for (uint8_t& b : image) b = 0;
  updateDisplay();
  return 100;
}

int MAX7219::enableDevice() {
  sendData(kRegShutdown, 0x01);
  return 50;
}

int MAX7219::initDevice() {
  sendData(kRegDisplayTest, 0x00);
  sendData(kRegScanLimit, 0x07);
  sendData(kRegDecodeMode, 0x00);
  sendData(kRegIntensity, 0x01);
  return 50;
}

void MAX7219::setAsciiStr(uint8_t pos, const char* str) {
  const auto* s = reinterpret_cast<const uint8_t*>(str);
  unsigned length = 0;
  unsigned dots = 0;
  while (length < kMaxScan && s[length] != 0) {
    if (s[length] == '.') ++dots;
    ++length;
  }
  // Dots share a digit with the character before them, so up to eight
  // digits plus every dot are examined.
  const unsigned n = length < dots + kDigitCount ? length : dots + kDigitCount;

  unsigned j = 0;
  unsigned at = pos;  // image position of the next digit written
  while (j < n && at < kDigitCount) {
    const uint8_t c = s[j];
    if (c & 0x80) {
      ++j;
      continue;
    }
    if (c == '.') {
      // A dot with no digit before it keeps the segments already there.
      image[at] = static_cast<uint8_t>(image[at] | kDp);
      ++j;
    } else {
      image[at] = toImage(asciiTo7Seg[c]);
      if (j + 1 < n && s[j + 1] == '.') {
        image[at] = static_cast<uint8_t>(image[at] | kDp);
        j += 2;
      } else {
        ++j;
      }
    }
    ++at;
  }
}

void MAX7219::setDigit(uint8_t pos, uint8_t value, uint8_t dp) {
  if (pos >= kDigitCount) return;
  uint8_t b = toImage(numTo7Seg[value <= 15 ? value : kErrorGlyph]);
  if (dp & 1) b = static_cast<uint8_t>(b | kDp);
  image[pos] = b;
}
