// BME280 temperature, pressure and humidity sensor on a software I2C bus;
// a BMP280 (the same chip without humidity, often fitted to modules sold as
// BME280) is taken as well.
//
// handler() steps a small state machine (identify and reset, configure,
// measure) and returns how long the caller waits before the next step; in
// the measuring state each call fetches the newest result and compensates
// it with the data sheet's integer formulas into the published readings.
// The chip id decides which chip it is: on a BMP280 the driver writes and
// reads none of the humidity registers (ctrl_hum, the humidity data and
// calibration) and the humidity stays 0; any other answer, or none, is no
// sensor, noted on the console, and the bus is left alone from then on.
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

  // 0 start, 1 identify and reset, 2 configure, 3 measuring, 4 no sensor.
  uint8_t state;
  // The chip id read at set-up: kChipIdBme280, kChipIdBmp280, or what else
  // answered (0 when nothing did).
  uint8_t chipId;

  static constexpr uint8_t kChipIdBme280 = 0x60;
  static constexpr uint8_t kChipIdBmp280 = 0x58;
  static constexpr uint8_t kMeasuring = 3;
  static constexpr uint8_t kNoSensor = 4;
  bool hasHumidity() const { return chipId == kChipIdBme280; }

  // Milliseconds to wait before the next call.
  int handler();
  void readCompensationData();
  void readMeasuredAllData();

 private:
  void writeRegister(uint8_t reg, uint8_t value);
  void configure();
  // True when the chip answered as a BME280 or a BMP280.
  bool identify();
};
