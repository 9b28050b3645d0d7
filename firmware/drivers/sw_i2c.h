// Single-master I2C bus worked from software on two GPIO lines.
//
// Writing 1 to a line releases it high, 0 pulls it low. The data line is
// open-drain with a pull-up, so the device can pull it low and a read sees
// the real level; the clock line is only written (no clock stretching, no
// arbitration, no timeout). Timing comes from counted busy-waits.
#pragma once

#include <stdint.h>

#include "drivers/gpio.h"

class SW_I2C {
 public:
  SW_I2C(uint8_t address, gpio scl, gpio sda);

  // Device address in 8-bit write form (7-bit address << 1).
  uint8_t address;
  gpio scl;
  gpio sda;
  // Bit 0 set when a transfer saw a NACK; cleared at the start of every
  // transfer except testReadByte.
  uint8_t error;

  void start();
  void stop();
  // 1 when the receiver pulled the data line low on the acknowledge clock.
  uint8_t checkAck();
  void shiftData8Write(uint8_t data);
  uint8_t* shiftData8Read(uint8_t* data, bool ack);

  // Presence probe: 1 when the read address was acknowledged. `reg` is
  // accepted and ignored; `error` is left as it was.
  uint8_t testReadByte(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t n);
  uint8_t* readBytes(uint8_t addr, uint8_t* buf, uint8_t n);
  uint8_t* burstReadDataBytes(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t n);
  void burstWriteDataBytes(uint8_t addr, uint8_t reg, const uint8_t* data, uint8_t n);
  void writeBytes(uint8_t addr, const uint8_t* data, uint8_t n);

 private:
  void sclWrite(bool level);
  void sdaWrite(bool level);
  bool sdaRead();
  void readInto(uint8_t* buf, uint8_t n);
  void writeChecked(uint8_t byte);
  bool beginWrite(uint8_t addr);
};
