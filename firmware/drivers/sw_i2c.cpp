#include "drivers/sw_i2c.h"

namespace {

// Each wait is the data-sheet minimum of its mode with 10 % to spare, plus
// the time an open-drain line may take to rise to its high threshold on the
// slowest bus the mode allows (1.5 times its maximum rise time: 1000 ns in
// standard mode, 300 ns in fast mode) where the interval starts at a rising
// edge, or the maximum fall time (300 ns) where it starts at a falling one.
// Minima (us), standard / fast: tLOW 4.7 / 1.3, tHIGH 4.0 / 0.6,
// tSU;STA 4.7 / 0.6, tHD;STA 4.0 / 0.6, tSU;STO 4.0 / 0.6, tBUF 4.7 / 1.3,
// tSU;DAT 0.25 / 0.1. The low phase is hold + setup, and setup alone covers
// tSU;DAT with the rise of the data line.
constexpr I2cTiming kStandard = {300, 4900, 5900, 6670, 4700, 5900, 6670};
constexpr I2cTiming kFast = {100, 1330, 1110, 1110, 960, 1110, 1880};

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kNackError = 0x01;
// A device in the middle of a byte lets go of the data line within nine
// clocks: at the latest on the acknowledge clock, which it takes as a NACK.
constexpr uint8_t kRecoveryClocks = 9;

}  // namespace

SW_I2C::SW_I2C(uint8_t address_, gpio scl_, gpio sda_, I2cSpeed speed_)
    : address(address_), scl(scl_), sda(sda_), error(0), speed(speed_) {}

const I2cTiming& SW_I2C::timing(I2cSpeed s) { return s == I2cSpeed::Fast ? kFast : kStandard; }

void SW_I2C::sclWrite(bool level) { HAL_GPIO_WritePin(scl.port, scl.pin, level ? GPIO_PIN_SET : GPIO_PIN_RESET); }

void SW_I2C::sdaWrite(bool level) { HAL_GPIO_WritePin(sda.port, sda.pin, level ? GPIO_PIN_SET : GPIO_PIN_RESET); }

bool SW_I2C::sdaRead() { return HAL_GPIO_ReadPin(sda.port, sda.pin) != GPIO_PIN_RESET; }

// Rounded up to whole core cycles at the clock the core runs at now.
void SW_I2C::waitNs(uint16_t ns) {
  const uint32_t cyclesPerUs = SystemCoreClock / 1000000u;
  DWT_DelayCycles((ns * cyclesPerUs + 999u) / 1000u);
}

// One clock pulse with SCL low on entry and on return: SDA takes `level`
// (true releases it) while the clock is low, and is sampled at the end of
// the high phase.
bool SW_I2C::clockBit(bool level) {
  const I2cTiming& t = timing(speed);
  waitNs(t.hold);
  sdaWrite(level);
  waitNs(t.setup);
  sclWrite(true);
  waitNs(t.high);
  const bool sampled = sdaRead();
  sclWrite(false);
  return sampled;
}

// From a free bus, or inside a transfer with the clock low (a repeated
// START); ends with the clock low.
void SW_I2C::start() {
  const I2cTiming& t = timing(speed);
  waitNs(t.hold);
  sdaWrite(true);
  waitNs(t.setup);
  sclWrite(true);
  waitNs(t.startSetup);
  sdaWrite(false);
  waitNs(t.startHold);
  sclWrite(false);
}

// With the clock low; leaves the bus free for the next START.
void SW_I2C::stop() {
  const I2cTiming& t = timing(speed);
  waitNs(t.hold);
  sdaWrite(false);
  waitNs(t.setup);
  sclWrite(true);
  waitNs(t.stopSetup);
  sdaWrite(true);
  waitNs(t.busFree);
}

uint8_t SW_I2C::checkAck() { return clockBit(true) ? 0 : 1; }

// Ends with the data line released for the receiver's acknowledge.
void SW_I2C::shiftData8Write(uint8_t data) {
  for (uint8_t mask = 0x80; mask != 0; mask >>= 1) clockBit((data & mask) != 0);
  waitNs(timing(speed).hold);
  sdaWrite(true);
}

// After an ACK the data line stays low until the next byte or the STOP.
uint8_t* SW_I2C::shiftData8Read(uint8_t* data, bool ack) {
  for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
    if (clockBit(true)) {
      *data = static_cast<uint8_t>(*data | mask);
    } else {
      *data = static_cast<uint8_t>(*data & ~mask);
    }
  }
  clockBit(!ack);
  return data;
}

uint8_t SW_I2C::recoverBus() {
  if (sdaRead()) return 1;
  const I2cTiming& t = timing(speed);
  for (uint8_t i = 0; i < kRecoveryClocks && !sdaRead(); ++i) {
    sclWrite(false);
    waitNs(static_cast<uint16_t>(t.hold + t.setup));
    sclWrite(true);
    waitNs(t.high);
  }
  sclWrite(false);
  stop();
  return sdaRead() ? 1 : 0;
}

// Every byte but the last is acknowledged. A device that has acknowledged
// its read address drives its first data bit at once, so even a read of no
// bytes takes one (dropped) and NACKs it, or the STOP may find the data line
// held low.
void SW_I2C::readInto(uint8_t* buf, uint8_t n) {
  if (n == 0) {
    uint8_t dropped = 0;
    shiftData8Read(&dropped, false);
    return;
  }
  for (uint8_t i = 0; i < n; ++i) {
    shiftData8Read(&buf[i], i + 1 < n);
  }
}

void SW_I2C::writeChecked(uint8_t byte) {
  shiftData8Write(byte);
  if (!checkAck()) error |= kNackError;
}

// Only the device address is decisive: a NACK on it ends the transfer.
bool SW_I2C::beginWrite(uint8_t addr) {
  error = 0;
  start();
  shiftData8Write(static_cast<uint8_t>(addr & ~kReadBit));
  if (checkAck()) return true;
  error |= kNackError;
  stop();
  return false;
}

uint8_t SW_I2C::testReadByte(uint8_t addr, uint8_t /*reg*/, uint8_t* buf, uint8_t n) {
  start();
  shiftData8Write(static_cast<uint8_t>(addr | kReadBit));
  const uint8_t acked = checkAck();
  if (acked) readInto(buf, n);
  stop();
  return acked;
}

uint8_t* SW_I2C::readBytes(uint8_t addr, uint8_t* buf, uint8_t n) {
  error = 0;
  start();
  shiftData8Write(static_cast<uint8_t>(addr | kReadBit));
  if (checkAck()) {
    readInto(buf, n);
  } else {
    error |= kNackError;
  }
  stop();
  return buf;
}

uint8_t* SW_I2C::burstReadDataBytes(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t n) {
  if (!beginWrite(addr)) return buf;
  writeChecked(reg);
  start();  // repeated START
  writeChecked(static_cast<uint8_t>(addr | kReadBit));
  readInto(buf, n);
  stop();
  return buf;
}

void SW_I2C::burstWriteDataBytes(uint8_t addr, uint8_t reg, const uint8_t* data, uint8_t n) {
  if (!beginWrite(addr)) return;
  writeChecked(reg);
  for (uint8_t i = 0; i < n; ++i) writeChecked(data[i]);
  stop();
}

void SW_I2C::writeBytes(uint8_t addr, const uint8_t* data, uint8_t n) {
  if (!beginWrite(addr)) return;
  for (uint8_t i = 0; i < n; ++i) writeChecked(data[i]);
  stop();
}
