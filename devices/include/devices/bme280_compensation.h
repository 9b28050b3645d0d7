// The BME280 data sheet's calibration layout and integer compensation
// (32-bit temperature, 64-bit pressure, 32-bit humidity), and their
// inversion: the raw ADC values for which the compensation gives a wanted
// temperature, pressure and humidity.
//
// The arithmetic wraps as the data sheet's C code does on a 32-bit machine,
// so any calibration, sane or not, gives a defined result.
#pragma once

#include <array>
#include <cstdint>

namespace devices {

// Registers 0x88..0xA1 followed by 0xE1..0xE7.
using Bme280CalibrationBlock = std::array<std::uint8_t, 33>;

struct Bme280Calibration {
  std::uint16_t t1 = 0;
  std::int16_t t2 = 0, t3 = 0;
  std::uint16_t p1 = 0;
  std::int16_t p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0, p9 = 0;
  std::uint8_t h1 = 0;
  std::int16_t h2 = 0;
  std::uint8_t h3 = 0;
  std::int16_t h4 = 0, h5 = 0;  // 12-bit signed
  std::int8_t h6 = 0;

  // dig_H4 is 0xE4 in bits 11..4 and 0xE5 bits 3..0; dig_H5 is 0xE6 in
  // bits 11..4 and 0xE5 bits 7..4; both sign-extended from bit 11.
  static Bme280Calibration fromBlock(const Bme280CalibrationBlock& block);
  // The block for these values (0xA0, which holds no calibration, is 0).
  Bme280CalibrationBlock toBlock() const;

  // A typical part: the data sheet's worked example for temperature and
  // pressure, humidity values of a production sensor.
  static Bme280Calibration typical();
};

struct Bme280Raw {
  std::int32_t adcT = 0x80000;  // 20 bits
  std::int32_t adcP = 0x80000;  // 20 bits
  std::int32_t adcH = 0x8000;   // 16 bits
};

// Temperature in 0.01 degC; t_fine is returned through tFine.
std::int32_t bme280CompensateTemperature(std::int32_t adcT, const Bme280Calibration& cal, std::int32_t* tFine);
// Pressure in Pa as Q24.8 (0 when the calibration makes the divisor 0).
std::uint32_t bme280CompensatePressure(std::int32_t adcP, std::int32_t tFine, const Bme280Calibration& cal);
// Relative humidity in % as Q22.10.
std::uint32_t bme280CompensateHumidity(std::int32_t adcH, std::int32_t tFine, const Bme280Calibration& cal);

struct Bme280Inversion {
  Bme280Raw raw;
  // True when every value is met within one step of its raw value; false
  // when the calibration cannot produce it (the closest raw values are
  // given then).
  bool exact = false;
};

// The raw values whose compensation comes closest to the given degC, hPa
// and %RH.
Bme280Inversion bme280RawFor(double celsius, double hPa, double percentRh, const Bme280Calibration& cal);

}  // namespace devices
