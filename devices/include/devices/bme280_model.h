// BME280 temperature, pressure and humidity sensor on I2C, or the BMP280
// (the same chip without humidity, chip id 0x58) that modules sold as
// BME280 often carry.
//
// Register map as in the data sheet: calibration 0x88..0xA1 and 0xE1..0xE7,
// chip id 0x60 at 0xD0, soft reset (0xB6 to 0xE0), ctrl_hum 0xF2 (taken
// over only by a later ctrl_meas write), status 0xF3 (bit 3 measuring),
// ctrl_meas 0xF4, config 0xF5, data 0xF7..0xFE. A write is register/data
// pairs; a read continues from the last register written,
// auto-incrementing. The data registers are updated at the end of each
// measurement and held still during a read transfer, so a burst read is
// consistent. The BMP280 lacks every humidity register: ctrl_hum, the
// humidity data 0xFD..0xFE and calibration 0xE1..0xF0.
//
// After power-on and after a soft reset the chip goes through its
// power-on reset and answers no address until its start-up time (2 ms, the
// data sheet's maximum) is over; the NVM copy it makes then is over too.
//
// Sleep, forced (one measurement, then sleep) and normal mode (measurement
// and standby in turn). A measurement takes the data sheet's maximum time,
// 1.25 ms + 2.3 ms per temperature sample + 2.3 ms per pressure and
// humidity sample + 0.575 ms each (the typical is 1 + 2 per sample + 0.5):
// a driver must wait that long; skipped channels read 0x80000 / 0x8000.
// Without the IIR filter temperature and pressure have 16 + (osrs - 1)
// bits; the filter works on the 20-bit values. Standby codes 110 and 111
// are 10 and 20 ms on the BME280, 2 and 4 s on the BMP280.
//
// The environment is set in physical units (degC, hPa, %RH) and turned
// into raw values for the loaded calibration, so that the data sheet's
// compensation gives the set values back within one raw step; or raw
// values are set directly and read back unchanged.
//
// The bus timing is checked against the chip's own I2C table (fast mode:
// data set-up 160 ns, data hold 80 ns on a bus of up to 100 pF; the other
// minima and the 400 kHz clock are the I2C specification's, see
// i2c_slave.h; without a high-speed master code the chip stays in fast
// mode). Its SDA changes 140 ns after the clock fall, the data sheet's
// output delay.
//
// Violations: config written in normal mode (the chip may ignore it, so it
// does), writes to read-only registers, "t-startup": addressed before the
// start-up time is over (not acknowledged), and on a BMP280 "no-register":
// a read or write of a humidity register it lacks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "devices/bme280_compensation.h"
#include "devices/i2c_slave.h"

namespace devices {

enum class SensorChip { Bme280, Bmp280 };

// The chip's I2C timing: its own set-up, hold and output delay, the rest
// fast mode's.
inline constexpr I2cTiming kBme280Timing{"BME280 fast mode", 1300, 600, 600, 600, 600, 1300, 160, 80, 2500, 140};

class Bme280Model : public I2cSlave {
 public:
  static constexpr std::uint8_t kChipId = 0x60;
  static constexpr std::uint8_t kBmp280ChipId = 0x58;
  static constexpr engine::Cycles kStartUp = engine::msToCycles(2);

  // Named "BME280" or "BMP280" after `chip`.
  Bme280Model(engine::Net& scl, engine::Net& sda, std::uint8_t address7 = 0x76, SensorChip chip = SensorChip::Bme280);

  SensorChip chip() const { return chip_; }
  // A freshly powered `chip` in this one's place (a module swapped on a
  // running board): power-on state and start-up, the same environment and
  // calibration. The violations stay counted under this model's name.
  void fitChip(SensorChip chip);

  // Physical environment; out-of-range values (outside -40..85 degC,
  // 300..1100 hPa, 0..100 %RH) throw std::out_of_range and change nothing.
  void setEnvironment(double celsius, double hPa, double percentRh);
  void setTemperature(double celsius) { setEnvironment(celsius, hPa_, rh_); }
  void setPressure(double hPa) { setEnvironment(celsius_, hPa, rh_); }
  void setHumidity(double percentRh) { setEnvironment(celsius_, hPa_, percentRh); }
  double temperature() const { return celsius_; }
  double pressure() const { return hPa_; }
  double humidity() const { return rh_; }
  // Raw ADC values (20, 20 and 16 bits) measured from now on, bypassing
  // filter and resolution; a later setEnvironment goes back to physical.
  void setRaw(const Bme280Raw& raw);
  // The raw values the next measurement starts from.
  const Bme280Raw& raw() const { return raw_; }
  // False when the calibration cannot give the set physical values.
  bool environmentReachable() const { return reachable_; }

  void loadCalibration(const Bme280CalibrationBlock& block);
  const Bme280CalibrationBlock& calibrationBlock() const { return calBlock_; }
  const Bme280Calibration& calibration() const { return cal_; }

  // Register value as a read would give it now.
  std::uint8_t reg(std::uint8_t address);
  std::uint8_t mode();  // 0 sleep, 1 forced, 3 normal
  bool measuring();
  std::uint64_t measurements();
  // The chip answers its address (its start-up time is over).
  bool started() const;

  // Power-on: the registers as a soft reset leaves them, the bus interface
  // idle; the calibration (NVM) and the environment stay.
  void reset() override;

 protected:
  bool answersAddress() override;
  void onAddressed(bool read) override;
  bool onWrite(std::uint8_t byte) override;
  std::uint8_t onRead() override;

 private:
  struct Filter {
    bool primed = false;
    double value = 0;
  };

  void resetRegisters();
  void sync();
  bool lacks(std::uint8_t address) const;
  void reportLacking(const std::string& access, std::uint8_t address);
  void writeRegister(std::uint8_t address, std::uint8_t value);
  std::uint8_t readRegister(std::uint8_t address, bool fromShadow);
  void startMeasuring(std::uint8_t ctrlMeas);
  engine::Cycles measurementTime() const;
  engine::Cycles standbyTime() const;
  void finishMeasurement();
  std::int32_t channel(std::int32_t raw, unsigned osrs, Filter& filter) const;
  void recompute();

  SensorChip chip_;

  // Environment.
  double celsius_ = 25.0, hPa_ = 1013.25, rh_ = 45.0;
  bool rawOverride_ = false;
  bool reachable_ = true;
  Bme280Raw raw_;
  Bme280CalibrationBlock calBlock_{};
  Bme280Calibration cal_;

  // Registers and measurement state.
  std::uint8_t ctrlHum_ = 0, ctrlMeas_ = 0, config_ = 0;
  std::uint8_t mode_ = 0;
  unsigned osrsT_ = 0, osrsP_ = 0, osrsH_ = 0;  // in force since the last ctrl_meas write
  std::array<std::uint8_t, 8> data_{};
  std::array<std::uint8_t, 8> shadow_{};
  Filter filterT_, filterP_;
  engine::Cycles cycleStart_ = 0;  // start of the forced measurement or of the normal-mode run
  std::uint64_t cyclesDone_ = 0;
  engine::Cycles startedAt_ = 0;  // the end of the last power-on reset
  std::uint64_t measurements_ = 0;

  // Transfer state.
  std::uint8_t pointer_ = 0;
  bool expectAddress_ = true;
};

}  // namespace devices
