// BME280 temperature, pressure and humidity sensor on a software I2C bus.
//
// handler() steps a small state machine (reset, configure, measure) and
// returns how long the caller waits before the next step; in the measuring
// state each call fetches the newest result and compensates it with the
// data sheet's integer formulas into the published readings.
#pragma once

#include <stdint.h>

#include "drivers/sw_i2c.h"

class BME280 : public SW_I2C {
 public:
  BME280(uint8_t address, gpio scl, gpio sda);

  // Published readings, written only by the sensor task.
  int32_t temperature;  // hundredths of a degree Celsius
  uint32_t pressure;    // pascals
  uint32_t humidity;    // hundredths of a percent, 0..10000

  int32_t t_fine;

  uint16_t dig_T1;
  int16_t dig_T2;
  int16_t dig_T3;
  uint16_t dig_P1;
  int16_t dig_P2;
  int16_t dig_P3;
  int16_t dig_P4;
  int16_t dig_P5;
  int16_t dig_P6;
  int16_t dig_P7;
  int16_t dig_P8;
  int16_t dig_P9;
  uint16_t dig_H1;
  int16_t dig_H2;
  uint16_t dig_H3;
  int16_t dig_H4;
  int16_t dig_H5;
  int16_t dig_H6;

  // Copies of the control registers as last written.
  uint8_t config;
  uint8_t ctrl_meas;
  uint8_t ctrl_hum;

  // 0 start, 1 reset, 2 configure, 3 measuring.
  uint8_t state;

  // Milliseconds to wait before the next call.
  int handler();
  void readCompensationData();
  void readMeasuredAllData();

 private:
  void writeRegister(uint8_t reg, uint8_t value);
};
