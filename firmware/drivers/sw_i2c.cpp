#include "drivers/sw_i2c.h"

namespace {

// Busy-wait counts: set-up/hold around START, STOP and the acknowledge bit;
// each half of a data bit; the hold before releasing SDA for the ACK.
constexpr uint32_t kWaitEdge = 5;
constexpr uint32_t kWaitBit = 10;
constexpr uint32_t kWaitAckHold = 2;

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kNackError = 0x01;

}  // namespace

SW_I2C::SW_I2C(uint8_t address_, gpio scl_, gpio sda_) : address(address_), scl(scl_), sda(sda_), error(0) {}

void SW_I2C::sclWrite(bool level) { HAL_GPIO_WritePin(scl.port, scl.pin, level ? GPIO_PIN_SET : GPIO_PIN_RESET); }

void SW_I2C::sdaWrite(bool level) { HAL_GPIO_WritePin(sda.port, sda.pin, level ? GPIO_PIN_SET : GPIO_PIN_RESET); }

bool SW_I2C::sdaRead() { return HAL_GPIO_ReadPin(sda.port, sda.pin) != GPIO_PIN_RESET; }

void SW_I2C::start() {
  sdaWrite(true);
  platformBusyWait(kWaitEdge);
  sclWrite(true);
  platformBusyWait(kWaitEdge);
  sdaWrite(false);
  platformBusyWait(kWaitEdge);
  sclWrite(false);
  // Clock is low, so releasing data here is no bus condition.
  sdaWrite(true);
}

void SW_I2C::stop() {
  sdaWrite(false);
  sclWrite(false);
  sclWrite(true);
  platformBusyWait(kWaitEdge);
  sdaWrite(true);
}

uint8_t SW_I2C::checkAck() {
  sdaWrite(true);
  platformBusyWait(kWaitEdge);
  sclWrite(true);
  platformBusyWait(kWaitEdge);
  const bool acked = !sdaRead();
  platformBusyWait(kWaitEdge);
  sclWrite(false);
  return acked ? 1 : 0;
}

void SW_I2C::shiftData8Write(uint8_t data) {
  for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
    sclWrite(false);
    platformBusyWait(kWaitBit);
    sdaWrite((data & mask) != 0);
    sclWrite(true);
    platformBusyWait(kWaitBit);
  }
  sclWrite(false);
  platformBusyWait(kWaitAckHold);
  sdaWrite(true);
}

uint8_t* SW_I2C::shiftData8Read(uint8_t* data, bool ack) {
  sdaWrite(true);
  for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
    sclWrite(false);
    platformBusyWait(kWaitBit);
    sclWrite(true);
    if (sdaRead()) {
      *data = static_cast<uint8_t>(*data | mask);
    } else {
      *data = static_cast<uint8_t>(*data & ~mask);
    }
    platformBusyWait(kWaitBit);
  }
  sclWrite(false);
  sdaWrite(!ack);
  sclWrite(true);
  platformBusyWait(kWaitEdge);
  sclWrite(false);
  return data;
}

// Every byte but the last is acknowledged.
void SW_I2C::readInto(uint8_t* buf, uint8_t n) {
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
  if (acked && n > 0) readInto(buf, n);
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
