// Single-master I2C bus worked from software on two GPIO lines.
//
// Writing 1 to a line releases it high, 0 pulls it low. The data line is
// open-drain with a pull-up, so the device can pull it low and a read sees
// the real level; the clock line is only written (no clock stretching, no
// arbitration, no timeout). Every phase of the bus is timed by the core's
// cycle counter to its speed mode's data-sheet minimum plus room for the
// slowest rise time the mode allows, so the bus stays within its slave's
// rating whatever the code around the waits costs.
#pragma once

#include <stdint.h>

#include "drivers/gpio.h"

// Standard mode (up to 100 kHz) or fast mode (up to 400 kHz).
enum class I2cSpeed : uint8_t { Standard, Fast };

// The waits of one speed mode, in nanoseconds.
struct I2cTiming {
  uint16_t hold;      // after SCL falls, before SDA may change
  uint16_t setup;     // after SDA is set, before SCL rises; hold + setup is the low phase
  uint16_t high;      // SCL high
  uint16_t startSetup;  // SCL high before a (repeated) START
  uint16_t startHold;   // after START, before SCL falls
  uint16_t stopSetup;   // SCL high before STOP
  uint16_t busFree;     // after STOP, before the next START
};

class SW_I2C {
 public:
  SW_I2C(uint8_t address, gpio scl, gpio sda, I2cSpeed speed = I2cSpeed::Standard);

  // Device address in 8-bit write form (7-bit address << 1).
  uint8_t address;
  gpio scl;
  gpio sda;
  // Bit 0 set when a transfer saw a NACK; cleared at the start of every
  // transfer except testReadByte.
  uint8_t error;
  I2cSpeed speed;

  void start();
  void stop();
  // 1 when the receiver pulled the data line low on the acknowledge clock.
  uint8_t checkAck();
  void shiftData8Write(uint8_t data);
  uint8_t* shiftData8Read(uint8_t* data, bool ack);

  // Frees a bus whose data line a device holds low (a transfer cut short by
  // a reset): up to nine clocks until the device lets go, then STOP. Does
  // nothing on a free bus. 1 when the data line is free afterwards.
  uint8_t recoverBus();

  // Presence probe: 1 when the read address was acknowledged. `reg` is
  // accepted and ignored; `error` is left as it was.
  //
  // Reads of n bytes NACK the last one before the STOP; a read of none
  // after an acknowledged read address takes one byte, drops it and NACKs
  // it, because the device is already driving it.
  uint8_t testReadByte(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t n);
  uint8_t* readBytes(uint8_t addr, uint8_t* buf, uint8_t n);
  uint8_t* burstReadDataBytes(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t n);
  void burstWriteDataBytes(uint8_t addr, uint8_t reg, const uint8_t* data, uint8_t n);
  void writeBytes(uint8_t addr, const uint8_t* data, uint8_t n);

  // The waits of a speed mode.
  static const I2cTiming& timing(I2cSpeed speed);

 private:
  void sclWrite(bool level);
  void sdaWrite(bool level);
  bool sdaRead();
  void waitNs(uint16_t ns);
  bool clockBit(bool level);
  void readInto(uint8_t* buf, uint8_t n);
  void writeChecked(uint8_t byte);
  bool beginWrite(uint8_t addr);
};
