#include "drivers/sc1602_i2c.h"

#include "cmsis_os.h"

const uint8_t font[64] = {
    0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00,  // degree Celsius
    0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x00,  // bars two to seven rows high
    0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,  //
    0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00,  // four blocks
};

namespace {

constexpr uint8_t kRs = 0x01;
constexpr uint8_t kE = 0x04;
constexpr uint8_t kLight = 0x08;
// D7..D4 released high for the controller to drive, R/W set, RS and E low.
constexpr uint8_t kReadPort = 0xF2;

constexpr uint8_t kInstrClear = 0x01;
constexpr uint8_t kInstrDisplayControl = 0x08;
constexpr uint8_t kInstrFunctionSet4Bit2Line = 0x28;
constexpr uint8_t kInstrDisplayOff = 0x08;
constexpr uint8_t kInstrEntryIncrement = 0x06;  // address counts up, no display shift
constexpr uint8_t kInstrDisplayOnCursorOn = 0x0E;
constexpr uint8_t kInstrSetCgram = 0x40;
constexpr uint8_t kInstrSetDdram = 0x80;
constexpr uint8_t kInstrRow1 = 0xC0;
constexpr uint8_t kBusyFlag = 0x80;
constexpr uint8_t kAddressMask = 0x7F;
constexpr uint8_t kNewline = 0x0A;

constexpr uint8_t kRowStart[4] = {0x00, 0x40, 0x14, 0x54};
constexpr uint8_t kLastRow = 3;
constexpr uint8_t kLastCol = 19;

// The clear takes the controller about 1.5 ms; a display that never comes
// ready (expander without a controller behind it) must not stall the task.
constexpr int kMaxBusyPolls = 50;

}  // namespace

SC1602_I2C::SC1602_I2C(uint8_t address_, gpio scl_, gpio sda_, uint8_t backlight_)
    : SW_I2C(address_, scl_, sda_), backlight(backlight_) {}

uint8_t SC1602_I2C::lightBit() const { return backlight ? kLight : 0; }

void SC1602_I2C::writePort(uint8_t portByte) {
  const uint8_t b = static_cast<uint8_t>(portByte | lightBit());
  writeBytes(address, &b, 1);
}

// Each nibble is set up, strobed high, strobed low and held one more byte.
void SC1602_I2C::writeInstruction(uint8_t instruction) {
  const uint8_t b = lightBit();
  const uint8_t h = static_cast<uint8_t>((instruction & 0xF0) | b);
  const uint8_t l = static_cast<uint8_t>((instruction << 4) | b);
  const uint8_t bytes[8] = {h, static_cast<uint8_t>(h | kE), h, h, l, static_cast<uint8_t>(l | kE), l, l};
  writeBytes(address, bytes, sizeof bytes);
}

void SC1602_I2C::writeData(uint8_t value) {
  const uint8_t nibbles[2] = {static_cast<uint8_t>(value & 0xF0), static_cast<uint8_t>(value << 4)};
  for (uint8_t n : nibbles) {
    const uint8_t idle = static_cast<uint8_t>(n | lightBit() | kRs);
    const uint8_t strobe[3] = {idle, static_cast<uint8_t>(idle | kE), idle};
    writeBytes(address, strobe, sizeof strobe);
    writeBytes(address, &idle, 1);
  }
}

// Before 4-bit mode the controller takes one nibble as a whole instruction.
void SC1602_I2C::writeInitNibble(uint8_t nibble) {
  const uint8_t b = lightBit();
  const uint8_t n = static_cast<uint8_t>((nibble << 4) | b);
  const uint8_t bytes[3] = {b, static_cast<uint8_t>(n | kE), n};
  writeBytes(address, bytes, sizeof bytes);
}

// The receive byte starts at 0: a read the expander does not acknowledge
// leaves it so, and an absent display then reads as idle.
uint8_t SC1602_I2C::readNibble() {
  uint8_t rx = 0;
  writePort(kReadPort);
  writePort(kReadPort | kE);
  writePort(kReadPort | kE);
  readBytes(address, &rx, 1);
  return static_cast<uint8_t>(rx & 0xF0);
}

uint8_t SC1602_I2C::getAddressCounterAndBF() {
  const uint8_t high = readNibble();
  const uint8_t low = readNibble();
  writePort(kReadPort);
  writePort(kReadPort);
  return static_cast<uint8_t>(high | (low >> 4));
}

// Initialisation by instruction, as the controller needs when its own
// power-on reset did not run (a slow supply behind the expander): every
// setting is made, none is left to the reset. osDelay(n) may return up to a
// tick early, so each wait asks for one tick more than the time it covers.
void SC1602_I2C::initialize() {
  recoverBus();
  writeInitNibble(0x3);
  osDelay(6);  // more than 4.1 ms
  writeInitNibble(0x3);
  osDelay(2);  // more than 100 us
  writeInitNibble(0x3);
  osDelay(1);
  writeInitNibble(0x2);
  writeInstruction(kInstrFunctionSet4Bit2Line);
  writeInstruction(kInstrDisplayOff);
  writeInstruction(kInstrClear);
  osDelay(3);  // the clear takes 1.52 ms
  writeInstruction(kInstrEntryIncrement);
  writeInstruction(kInstrDisplayOnCursorOn);
  for (int polls = 0; polls < kMaxBusyPolls && (getAddressCounterAndBF() & kBusyFlag); ++polls) {
    osDelay(1);
  }
}

void SC1602_I2C::clearDisplay() { writeInstruction(kInstrClear); }

void SC1602_I2C::setDisplayOnOff(bool display, bool cursor, bool blink) {
  writeInstruction(static_cast<uint8_t>(kInstrDisplayControl | (display ? 4 : 0) | (cursor ? 2 : 0) | (blink ? 1 : 0)));
}

void SC1602_I2C::setCursorPosition(uint8_t row, uint8_t col) {
  if (row > kLastRow) row = kLastRow;
  if (col > kLastCol) col = kLastCol;
  writeInstruction(static_cast<uint8_t>(kInstrSetDdram | (kRowStart[row] + col)));
}

// The walk uses an 8-bit index, so at most 255 characters are taken.
void SC1602_I2C::displayString(const uint8_t* str) {
  for (unsigned i = 0; i < 255 && str[i] != 0; ++i) {
    if (str[i] == kNewline) {
      if ((getAddressCounterAndBF() & kAddressMask) <= 15) writeInstruction(kInstrRow1);
    } else {
      writeData(str[i]);
    }
  }
}

void SC1602_I2C::setCustomFont() {
  for (uint8_t g = 0; g < 8; ++g) {
    writeInstruction(static_cast<uint8_t>(kInstrSetCgram | (g * 8)));
    for (uint8_t row = 0; row < 8; ++row) writeData(font[g * 8 + row]);
  }
}
