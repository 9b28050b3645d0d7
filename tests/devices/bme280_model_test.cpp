#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "devices/bme280_model.h"
#include "wire_master.h"

namespace {

using devices::Bme280Calibration;
using devices::Bme280CalibrationBlock;
using devices::Bme280Model;
using devices::Bme280Raw;

// The data sheet's floating-point compensation: a second, independent
// reading of the raw values.
struct DoubleReading {
  double celsius, pascal, percentRh;
};
DoubleReading dataSheetDouble(const Bme280Raw& raw, const Bme280Calibration& c) {
  double adcT = raw.adcT, adcP = raw.adcP, adcH = raw.adcH;
  double v1 = (adcT / 16384.0 - c.t1 / 1024.0) * c.t2;
  double v2 = (adcT / 131072.0 - c.t1 / 8192.0) * (adcT / 131072.0 - c.t1 / 8192.0) * c.t3;
  double tFine = static_cast<std::int32_t>(v1 + v2);
  DoubleReading r{(v1 + v2) / 5120.0, 0, 0};
  v1 = tFine / 2.0 - 64000.0;
  v2 = v1 * v1 * c.p6 / 32768.0;
  v2 = v2 + v1 * c.p5 * 2.0;
  v2 = v2 / 4.0 + c.p4 * 65536.0;
  v1 = (c.p3 * v1 * v1 / 524288.0 + c.p2 * v1) / 524288.0;
  v1 = (1.0 + v1 / 32768.0) * c.p1;
  double p = 1048576.0 - adcP;
  p = (p - v2 / 4096.0) * 6250.0 / v1;
  v1 = c.p9 * p * p / 2147483648.0;
  v2 = p * c.p8 / 32768.0;
  r.pascal = p + (v1 + v2 + c.p7) / 16.0;
  double h = tFine - 76800.0;
  h = (adcH - (c.h4 * 64.0 + c.h5 / 16384.0 * h)) *
      (c.h2 / 65536.0 * (1.0 + c.h6 / 67108864.0 * h * (1.0 + c.h3 / 67108864.0 * h)));
  h = h * (1.0 - c.h1 * h / 524288.0);
  r.percentRh = std::fmin(100.0, std::fmax(0.0, h));
  return r;
}

struct Bme280ModelTest : devtest::FreshClock, ::testing::Test {
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  Bme280Model sensor{scl, sda};
  devtest::I2cMaster cpu{scl, sda};
  // The chip answers once its power-on start-up is over.
  Bme280ModelTest() { devtest::wait(Bme280Model::kStartUp); }

  void writeReg(std::uint8_t reg, std::uint8_t value) { ASSERT_TRUE(cpu.write(0x76, {reg, value})); }
  std::vector<std::uint8_t> read(std::uint8_t reg, std::size_t n) { return cpu.readRegisters(0x76, reg, n); }
  Bme280Raw readRaw() {
    std::vector<std::uint8_t> d = read(0xF7, 8);
    Bme280Raw r;
    r.adcP = d[0] << 12 | d[1] << 4 | d[2] >> 4;
    r.adcT = d[3] << 12 | d[4] << 4 | d[5] >> 4;
    r.adcH = d[6] << 8 | d[7];
    return r;
  }
  // x8 on all three, forced, then wait for the result (57.6 ms at most).
  Bme280Raw measureForced() {
    writeReg(0xF2, 0x04);
    writeReg(0xF4, 0x91);
    devtest::wait(engine::msToCycles(58));
    return readRaw();
  }
  void wait(double ms) { devtest::wait(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs)); }
  void waitUntil(double ms) {
    engine::Cycles at = static_cast<engine::Cycles>(ms * engine::kCyclesPerMs);
    ASSERT_GE(at, engine::boardClock().now());
    devtest::wait(at - engine::boardClock().now());
  }
};

TEST(Bme280Compensation, DataSheetWorkedExample) {
  Bme280Calibration cal = Bme280Calibration::typical();
  std::int32_t tFine = 0;
  EXPECT_EQ(devices::bme280CompensateTemperature(519888, cal, &tFine), 2508);
  EXPECT_EQ(tFine, 128422);
  EXPECT_EQ(devices::bme280CompensatePressure(415148, tFine, cal) >> 8, 100653u);
  // All-zero calibration: the pressure divisor is 0, everything reads 0.
  Bme280Calibration zero;
  EXPECT_EQ(devices::bme280CompensateTemperature(519888, zero, &tFine), 0);
  EXPECT_EQ(devices::bme280CompensatePressure(415148, tFine, zero), 0u);
  EXPECT_EQ(devices::bme280CompensateHumidity(27439, tFine, zero), 0u);
}

TEST_F(Bme280ModelTest, RegisterMapChipIdAndCalibrationBlock) {
  EXPECT_EQ(read(0xD0, 1), std::vector<std::uint8_t>{0x60});
  std::vector<std::uint8_t> low = read(0x88, 26), high = read(0xE1, 7);
  const Bme280CalibrationBlock& block = sensor.calibrationBlock();
  EXPECT_EQ(low, std::vector<std::uint8_t>(block.begin(), block.begin() + 26));
  EXPECT_EQ(high, std::vector<std::uint8_t>(block.begin() + 26, block.end()));
  // dig_H4 = E4 << 4 | E5 & 0x0F, dig_H5 = E6 << 4 | E5 >> 4.
  EXPECT_EQ(std::vector<std::uint8_t>(high.begin() + 3, high.end()), (std::vector<std::uint8_t>{0x14, 0x0D, 0x03, 0x1E}));
  EXPECT_EQ(high[3] << 4 | (high[4] & 0x0F), 333);
  EXPECT_EQ(high[5] << 4 | high[4] >> 4, 48);
  // A read without a register phase goes on from the last register.
  read(0x88, 1);
  std::vector<std::uint8_t> next;
  ASSERT_TRUE(cpu.read(0x76, next, 2));
  EXPECT_EQ(next, (std::vector<std::uint8_t>{block[1], block[2]}));
  writeReg(0x88, 0x00);
  EXPECT_EQ(sensor.violations().count("read-only"), 1u);
  EXPECT_EQ(read(0x88, 1)[0], block[0]);
}

TEST_F(Bme280ModelTest, PhysicalValuesComeBackThroughTheCompensation) {
  struct Case {
    double celsius, hPa, rh;
  } cases[] = {{-40, 300, 0}, {-10.5, 850.2, 20}, {25, 1013.25, 45}, {60.37, 1100, 99.5}, {85, 950, 100}};
  Bme280CalibrationBlock other = Bme280Calibration::typical().toBlock();
  Bme280Calibration odd = Bme280Calibration::typical();
  odd.t2 = 26000;
  odd.p9 = 4000;
  odd.h4 = -5;  // 12-bit signed values below zero
  odd.h5 = -20;
  odd.h2 = 400;
  other = odd.toBlock();
  for (bool custom : {false, true}) {
    if (custom) sensor.loadCalibration(other);
    Bme280Calibration cal = Bme280Calibration::fromBlock(sensor.calibrationBlock());
    for (const Case& c : cases) {
      sensor.setEnvironment(c.celsius, c.hPa, c.rh);
      ASSERT_TRUE(sensor.environmentReachable());
      Bme280Raw raw = measureForced();
      // As a driver reads them: hundredths of degC (rounded), whole Pa and
      // hundredths of %RH (truncated). A raw humidity step is about 0.01 %RH.
      std::int32_t tFine = 0;
      std::int32_t t = devices::bme280CompensateTemperature(raw.adcT, cal, &tFine);
      std::uint32_t p = devices::bme280CompensatePressure(raw.adcP, tFine, cal) >> 8;
      std::uint32_t h = devices::bme280CompensateHumidity(raw.adcH, tFine, cal) * 100 / 1024;
      EXPECT_EQ(t, std::lround(c.celsius * 100)) << c.celsius << " custom " << custom;
      EXPECT_EQ(p, std::lround(c.hPa * 100)) << c.hPa;
      EXPECT_GE(h, std::lround(c.rh * 100)) << c.rh;
      EXPECT_LE(h, std::lround(c.rh * 100) + 1) << c.rh;
      DoubleReading d = dataSheetDouble(raw, cal);
      EXPECT_NEAR(d.celsius, c.celsius, 0.01);
      EXPECT_NEAR(d.pascal, c.hPa * 100, 1.0);
      EXPECT_NEAR(d.percentRh, c.rh, 0.1);
    }
  }
  EXPECT_EQ(read(0xE1, 7), std::vector<std::uint8_t>(other.begin() + 26, other.end()));
  EXPECT_EQ(sensor.violations().count(), 0u);
}

TEST_F(Bme280ModelTest, RawValuesAndBadSettings) {
  Bme280Raw raw;
  raw.adcT = 0x8034F;
  raw.adcP = 0x655AC;
  raw.adcH = 0x6B2F;
  sensor.setRaw(raw);
  Bme280Raw got = measureForced();
  EXPECT_EQ(got.adcT, raw.adcT);
  EXPECT_EQ(got.adcP, raw.adcP);
  EXPECT_EQ(got.adcH, raw.adcH);
  EXPECT_EQ(read(0xF7, 3), (std::vector<std::uint8_t>{0x65, 0x5A, 0xC0}));

  sensor.setEnvironment(20, 1000, 50);
  EXPECT_THROW(sensor.setTemperature(90), std::out_of_range);
  EXPECT_THROW(sensor.setPressure(std::nan("")), std::out_of_range);
  EXPECT_THROW(sensor.setHumidity(-1), std::out_of_range);
  EXPECT_EQ(sensor.temperature(), 20);
  EXPECT_EQ(sensor.pressure(), 1000);
  EXPECT_EQ(sensor.humidity(), 50);

  // A calibration that cannot give the values is reported, not hidden.
  sensor.loadCalibration(Bme280CalibrationBlock{});
  EXPECT_FALSE(sensor.environmentReachable());
}

TEST_F(Bme280ModelTest, ForcedModeMeasuresOnceThenSleeps) {
  EXPECT_EQ(read(0xF7, 8), (std::vector<std::uint8_t>{0x80, 0, 0, 0x80, 0, 0, 0x80, 0})) << "reset values";
  writeReg(0xF2, 0x04);
  // x8 / x8 / x8, forced: at most 1.25 + 18.4 + 18.975 + 18.975 = 57.6 ms
  // (typically 50 ms, which a driver may not count on).
  writeReg(0xF4, 0x91);
  double start = engine::boardClock().now() / double(engine::kCyclesPerMs);
  EXPECT_EQ(read(0xF3, 1)[0] & 0x08, 0x08) << "measuring";
  EXPECT_EQ(read(0xF4, 1)[0], 0x91);
  waitUntil(start + 57.2);  // a register read takes its data 0.3 ms after it starts
  EXPECT_EQ(read(0xFA, 1)[0], 0x80) << "no result before the end";
  waitUntil(start + 57.9);
  EXPECT_EQ(read(0xF3, 1)[0] & 0x08, 0x00);
  EXPECT_EQ(read(0xF4, 1)[0], 0x90) << "back to sleep";
  EXPECT_NE(read(0xFA, 1)[0], 0x80);
  wait(500);
  EXPECT_EQ(sensor.measurements(), 1u);
}

TEST_F(Bme280ModelTest, NormalModeCyclesMeasurementAndStandbyAndUpdatesAtEachEnd) {
  sensor.setTemperature(20);
  writeReg(0xF2, 0x04);
  writeReg(0xF5, 0x60);  // standby 250 ms, no filter
  writeReg(0xF4, 0x93);  // period 57.6 + 250 ms
  double start = engine::boardClock().now() / double(engine::kCyclesPerMs);
  std::int32_t at20 = sensor.raw().adcT;
  waitUntil(start + 60);
  EXPECT_EQ(readRaw().adcT, at20 & ~1) << "19-bit resolution without the filter";
  sensor.setTemperature(30);
  waitUntil(start + 310);
  EXPECT_EQ(read(0xF3, 1)[0] & 0x08, 0x08) << "second measurement under way";
  EXPECT_EQ(readRaw().adcT, at20 & ~1);
  waitUntil(start + 366);
  EXPECT_EQ(readRaw().adcT, sensor.raw().adcT & ~1);
  EXPECT_EQ(read(0xF3, 1)[0] & 0x08, 0x00) << "standby";
  waitUntil(start + 307.6 * 10 + 1);
  EXPECT_EQ(sensor.measurements(), 10u);

  writeReg(0xF5, 0x00);
  EXPECT_EQ(sensor.violations().count("config-in-normal-mode"), 1u);
  EXPECT_EQ(read(0xF5, 1)[0], 0x60) << "ignored";
}

TEST_F(Bme280ModelTest, HumiditySettingWaitsForTheNextCtrlMeasWrite) {
  writeReg(0xF4, 0x93);  // normal, humidity skipped; 1.25 + 18.4 + 18.975 = 38.6 ms
  wait(39);
  EXPECT_EQ(readRaw().adcH, 0x8000);
  writeReg(0xF2, 0x04);
  wait(1000);
  EXPECT_EQ(readRaw().adcH, 0x8000) << "ctrl_hum alone changes nothing";
  writeReg(0xF4, 0x93);
  wait(39);
  EXPECT_EQ(readRaw().adcH, 0x8000) << "now 57.6 ms per measurement";
  wait(19);
  EXPECT_EQ(readRaw().adcH, sensor.raw().adcH);
}

TEST_F(Bme280ModelTest, BurstReadIsHeldStillAcrossAMeasurementEnd) {
  sensor.setTemperature(20);
  measureForced();
  Bme280Raw first = readRaw();
  sensor.setTemperature(30);
  writeReg(0xF4, 0x91);
  wait(56);
  // Start the burst, let the measurement end in the middle, finish it.
  cpu.start();
  cpu.writeByte(0xEC);
  cpu.writeByte(0xF7);
  cpu.start();
  cpu.writeByte(0xED);
  std::vector<std::uint8_t> d;
  for (int i = 0; i < 4; ++i) d.push_back(cpu.readByte(true));
  wait(2);
  for (int i = 4; i < 8; ++i) d.push_back(cpu.readByte(i < 7));
  cpu.stop();
  EXPECT_EQ(d[3] << 12 | d[4] << 4 | d[5] >> 4, first.adcT);
  EXPECT_NE(readRaw().adcT, first.adcT) << "the new result after the burst";
}

TEST_F(Bme280ModelTest, IirFilterSmoothsAStep) {
  sensor.setTemperature(20);
  writeReg(0xF2, 0x04);
  writeReg(0xF5, 0x08);  // filter coefficient 4, standby 0.5 ms
  writeReg(0xF4, 0x93);
  wait(60);
  std::int32_t low = sensor.raw().adcT;
  EXPECT_EQ(readRaw().adcT, low) << "the first sample fills the filter";
  sensor.setTemperature(30);
  std::int32_t high = sensor.raw().adcT;
  wait(56.5);  // the next measurement's end: 58.1 ms a cycle
  EXPECT_NEAR(readRaw().adcT, low + (high - low) / 4.0, 1.0);
  wait(5000);
  EXPECT_NEAR(readRaw().adcT, high, 1.0);
}

// The usual driver start-up: reset, configure in sleep mode (ctrl_hum
// followed by ctrl_meas), standby and filter, calibration in small reads,
// then normal mode and a burst read once a second.
TEST_F(Bme280ModelTest, UsualDriverSequenceGivesTheSetReadings) {
  sensor.setEnvironment(23.45, 1008.5, 56.7);
  writeReg(0xE0, 0xB6);
  wait(500);
  for (auto [reg, value] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
           {0xF4, 0x00}, {0xF4, 0x10}, {0xF4, 0x90}, {0xF2, 0x04}, {0xF4, 0x90}, {0xF5, 0x60}, {0xF5, 0x64}})
    writeReg(reg, value);
  Bme280CalibrationBlock block{};
  for (int r = 0x88; r <= 0x9E; r += 2) {
    std::vector<std::uint8_t> two = read(static_cast<std::uint8_t>(r), 2);
    block[r - 0x88] = two[0];
    block[r - 0x88 + 1] = two[1];
  }
  block[25] = read(0xA1, 1)[0];
  std::vector<std::uint8_t> rest = read(0xE1, 7);
  std::copy(rest.begin(), rest.end(), block.begin() + 26);
  writeReg(0xF4, 0x93);
  Bme280Calibration cal = Bme280Calibration::fromBlock(block);
  for (int second = 0; second < 3; ++second) {
    wait(1000);
    Bme280Raw raw = readRaw();
    std::int32_t tFine = 0;
    EXPECT_EQ(devices::bme280CompensateTemperature(raw.adcT, cal, &tFine), 2345);
    EXPECT_EQ(devices::bme280CompensatePressure(raw.adcP, tFine, cal) >> 8, 100850u);
    EXPECT_NEAR(devices::bme280CompensateHumidity(raw.adcH, tFine, cal) * 100 / 1024, 5670, 1);
  }
  EXPECT_EQ(sensor.violations().count(), 0u);
}

TEST_F(Bme280ModelTest, SoftResetAndAbsence) {
  writeReg(0xF2, 0x04);
  writeReg(0xF5, 0x64);
  writeReg(0xF4, 0x93);
  wait(100);
  writeReg(0xE0, 0xB5);  // not the reset code
  EXPECT_EQ(read(0xF4, 1)[0], 0x93);
  writeReg(0xE0, 0xB6);
  wait(2);
  EXPECT_EQ(read(0xF2, 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(read(0xF7, 8), (std::vector<std::uint8_t>{0x80, 0, 0, 0x80, 0, 0, 0x80, 0}));
  EXPECT_EQ(read(0x88, 2)[0], sensor.calibrationBlock()[0]) << "calibration survives";

  sensor.setPresent(false);
  EXPECT_FALSE(cpu.write(0x76, {0xF4, 0x93}));
  EXPECT_EQ(sensor.mode(), 0);
  EXPECT_EQ(sensor.violations().count(), 0u);
}

// After power-on and after a soft reset the chip answers no address until
// its 2 ms start-up is over; an attempt before is not acknowledged and is
// counted, and what the master sent is not taken.
TEST(Bme280StartUp, TheChipAnswersOnlyAfterItsStartUpTime) {
  struct Case {
    const char* what;
    bool softReset;
    double atMs;  // after power-on or the reset's STOP
    bool answers;
  } cases[] = {
      {"power-on, at once", false, 0, false},
      {"power-on, just before 2 ms", false, 1.9, false},
      {"power-on, at 2 ms", false, 2.0, true},
      {"soft reset, at once", true, 0, false},
      {"soft reset, just before 2 ms", true, 1.75, false},  // the reset came 0.2 ms before the STOP
      {"soft reset, at 2 ms", true, 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine::boardClock().reset();
    engine::Net scl{"SCL", true}, sda{"SDA", true};
    Bme280Model sensor{scl, sda};
    sensor.violations().setEcho(false);
    devtest::I2cMaster cpu{scl, sda};
    if (c.softReset) {
      devtest::wait(Bme280Model::kStartUp);
      ASSERT_TRUE(cpu.write(0x76, {0xF4, 0x93}));
      ASSERT_TRUE(cpu.write(0x76, {0xE0, 0xB6}));
    }
    devtest::wait(static_cast<engine::Cycles>(c.atMs * engine::kCyclesPerMs));
    EXPECT_EQ(cpu.write(0x76, {0xF5, 0x20}), c.answers);
    EXPECT_EQ(sensor.violations().count(), c.answers ? 0u : 1u);
    EXPECT_EQ(sensor.violations().count("t-startup"), c.answers ? 0u : 1u);
    devtest::wait(Bme280Model::kStartUp);
    EXPECT_EQ(sensor.reg(0xF5), c.answers ? 0x20 : 0x00);
    EXPECT_EQ(sensor.mode(), 0) << "sleep after the reset";
  }
  // Bytes after the reset word in the same transfer go to a chip in reset.
  engine::boardClock().reset();
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  Bme280Model sensor{scl, sda};
  sensor.violations().setEcho(false);
  devtest::I2cMaster cpu{scl, sda};
  devtest::wait(Bme280Model::kStartUp);
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0xEC));
  EXPECT_TRUE(cpu.writeByte(0xE0));
  EXPECT_TRUE(cpu.writeByte(0xB6));
  EXPECT_FALSE(cpu.writeByte(0xF5));
  cpu.stop();
  EXPECT_EQ(sensor.violations().count("t-startup"), 1u);
}

// The BMP280: the BME280 without humidity. Its registers work as the
// BME280's; each access to a humidity register it lacks is counted.
struct Bmp280ModelTest : devtest::FreshClock, ::testing::Test {
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  Bme280Model sensor{scl, sda, 0x76, devices::SensorChip::Bmp280};
  devtest::I2cMaster cpu{scl, sda};
  Bmp280ModelTest() {
    sensor.violations().setEcho(false);
    devtest::wait(Bme280Model::kStartUp);
  }
  std::vector<std::uint8_t> read(std::uint8_t reg, std::size_t n) { return cpu.readRegisters(0x76, reg, n); }
};

TEST_F(Bmp280ModelTest, IdCalibrationAndAMeasurementWithoutHumidity) {
  EXPECT_EQ(sensor.violations().model(), "BMP280");
  EXPECT_EQ(read(0xD0, 1), std::vector<std::uint8_t>{0x58});
  const Bme280CalibrationBlock& block = sensor.calibrationBlock();
  EXPECT_EQ(read(0x88, 26), std::vector<std::uint8_t>(block.begin(), block.begin() + 26));
  ASSERT_TRUE(cpu.write(0x76, {0xF5, 0x60, 0xF4, 0x91}));  // x8 / x8, forced: 1.25 + 18.4 + 18.975 ms
  EXPECT_EQ(read(0xF3, 1)[0] & 0x08, 0x08);
  devtest::wait(engine::usToCycles(38625));
  std::vector<std::uint8_t> d = read(0xF7, 6);
  EXPECT_EQ(d[3] << 12 | d[4] << 4 | d[5] >> 4, sensor.raw().adcT & ~1);
  EXPECT_EQ(d[0] << 12 | d[1] << 4 | d[2] >> 4, sensor.raw().adcP & ~1);
  EXPECT_EQ(read(0xF4, 1)[0], 0x90) << "asleep again";
  ASSERT_TRUE(cpu.write(0x76, {0xE0, 0xB6}));
  EXPECT_EQ(sensor.violations().count(), 0u);
}

TEST_F(Bmp280ModelTest, EachAccessToAHumidityRegisterIsCounted) {
  struct Case {
    const char* what;
    std::function<void()> access;
    std::uint64_t counted;
  } cases[] = {
      {"ctrl_hum read", [&] { read(0xF2, 1); }, 1},
      {"ctrl_hum written", [&] { ASSERT_TRUE(cpu.write(0x76, {0xF2, 0x04})); }, 1},
      {"humidity data", [&] { read(0xFD, 2); }, 2},
      {"a BME280's burst of eight", [&] { read(0xF7, 8); }, 2},
      {"humidity calibration, first and last", [&] { read(0xE1, 1), read(0xF0, 1); }, 2},
      {"calibration up to 0xA1, reserved but there", [&] { read(0x88, 26); }, 0},
      {"status to the temperature's last byte", [&] { read(0xF3, 10); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t before = sensor.violations().count();
    c.access();
    EXPECT_EQ(sensor.violations().count() - before, c.counted);
    EXPECT_EQ(sensor.violations().count(), sensor.violations().count("no-register"));
  }
  ASSERT_TRUE(cpu.write(0x76, {0xF4, 0x93}));
  devtest::wait(engine::msToCycles(40));
  EXPECT_EQ(sensor.reg(0xF2), 0u) << "the ctrl_hum write went nowhere";
}

TEST_F(Bmp280ModelTest, ItsLongStandbyCodesAreSecondsLong) {
  // 4 s standby (20 ms on a BME280), x1 / x1 in normal mode: 6.4 ms each.
  ASSERT_TRUE(cpu.write(0x76, {0xF5, 0xE0, 0xF4, 0x27}));
  devtest::wait(engine::msToCycles(4010));
  EXPECT_EQ(sensor.measurements(), 1u);
  devtest::wait(engine::msToCycles(5));
  EXPECT_EQ(sensor.measurements(), 2u);
}

}  // namespace
