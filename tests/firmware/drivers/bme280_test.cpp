// The BME280 driver at the wires of the sensor bus (SCL PB7, SDA PB6):
// its state machine, the configuration and calibration traffic, and the
// integer compensation against the chip model and the data sheet.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "devices/bme280_model.h"
#include "driver_fixture.h"
#include "bus_monitor.h"
#include "drivers/bme280.h"
#include "scripted_slave.h"

namespace drivertest {
namespace {

using devices::Bme280Calibration;
using devices::Bme280CalibrationBlock;
using devices::Bme280Model;
using devices::Bme280Raw;

constexpr std::uint8_t kSensor7 = wiring::kSensorAddress;

BME280 makeSensor() { return BME280(kSensor7 << 1, support::gpioOf(wiring::kBmeScl), support::gpioOf(wiring::kBmeSda)); }

// Steps the driver as its task does, each step after the wait the last asked.
void configure(BME280& s) {
  while (s.state != 3) osDelay(static_cast<std::uint32_t>(s.handler()));
}

struct Readings {
  std::int32_t temperature, tFine;
  std::uint32_t pressure, humidity;
  bool operator==(const Readings& o) const {
    return temperature == o.temperature && tFine == o.tFine && pressure == o.pressure && humidity == o.humidity;
  }
};
std::ostream& operator<<(std::ostream& os, const Readings& r) {
  return os << "T " << r.temperature << " t_fine " << r.tFine << " P " << r.pressure << " H " << r.humidity;
}
Readings readingsOf(const BME280& s) { return {s.temperature, s.t_fine, s.pressure, s.humidity}; }

// The data sheet's compensation as the chip model carries it, in the
// driver's units (whole pascals, hundredths of a percent).
Readings reference(const Bme280Raw& raw, const Bme280Calibration& cal) {
  Readings r{};
  r.temperature = devices::bme280CompensateTemperature(raw.adcT, cal, &r.tFine);
  r.pressure = devices::bme280CompensatePressure(raw.adcP, r.tFine, cal) >> 8;
  r.humidity = devices::bme280CompensateHumidity(raw.adcH, r.tFine, cal) * 100 / 1024;
  return r;
}

class Bme280Test : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    chip = std::make_unique<Bme280Model>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kSensor7);
    monitor = std::make_unique<I2cMonitor>(pin(wiring::kBmeScl), pin(wiring::kBmeSda));
  }
  void TearDown() override {
    EXPECT_EQ(chip->violations().count(), 0u);
    DriverTest::TearDown();
  }

  // The sensor bus traffic in short form: "F4:93" for a register write,
  // "88/2" for a register read of two bytes.
  std::string registerAccesses() const {
    std::string out;
    const auto& t = monitor->transfers();
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].bytes.size() < 2 || t[i].bytes[0].value != kSensor7 << 1) continue;
      char b[16];
      const bool read = i + 1 < t.size() && t[i + 1].repeatedStart;
      if (read) {
        std::snprintf(b, sizeof b, "%02X/%zu", t[i].bytes[1].value, t[i + 1].bytes.size() - 1);
      } else {
        std::snprintf(b, sizeof b, "%02X:%s", t[i].bytes[1].value,
                      hex({t[i].bytes.size() > 2 ? t[i].bytes[2].value : std::uint8_t{0}}).c_str());
      }
      out += out.empty() ? "" : " ";
      out += b;
    }
    return out;
  }

  std::unique_ptr<Bme280Model> chip;
  std::unique_ptr<I2cMonitor> monitor;
  std::unique_ptr<BME280> sensor = std::make_unique<BME280>(makeSensor());
};

// The handler's steps on each chip it takes: the id read and the reset,
// the configuration and calibration traffic, then the data burst. A BMP280
// gets none of the humidity registers (its model counts any access).
struct HandlerStep {
  int result;
  std::uint8_t state;
  std::string traffic;
};
struct ChipCase {
  const char* name;
  devices::SensorChip chip;
  std::vector<HandlerStep> steps;
  const char* console;
};
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

class Bme280ChipTest : public Bme280Test, public ::testing::WithParamInterface<ChipCase> {
 protected:
  void SetUp() override {
    Bme280Test::SetUp();
    chip.reset();
    chip = std::make_unique<Bme280Model>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kSensor7, GetParam().chip);
  }
};

TEST_P(Bme280ChipTest, HandlerIdentifiesResetsConfiguresThenMeasures) {
  const ChipCase& c = GetParam();
  std::vector<HandlerStep> steps;
  ASSERT_TRUE(runInTask(
      [&] {
        for (int i = 0; i < 4; ++i) {
          monitor->clear();
          const int wait = sensor->handler();
          steps.push_back({wait, sensor->state, registerAccesses()});
          osDelay(static_cast<std::uint32_t>(wait));
        }
      },
      5000));
  ASSERT_EQ(steps.size(), c.steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].result, c.steps[i].result);
    EXPECT_EQ(steps[i].state, c.steps[i].state);
    EXPECT_EQ(steps[i].traffic, c.steps[i].traffic);
  }
  EXPECT_EQ(std::string(console.begin(), console.end()), c.console);
  EXPECT_EQ(chip->mode(), 3) << "normal mode";
  EXPECT_EQ(chip->reg(0xF4), 0x93);
  EXPECT_EQ(chip->reg(0xF5), 0x64);
  EXPECT_EQ(sensor->ctrl_meas, 0x93);
  EXPECT_EQ(sensor->config, 0x64);
  EXPECT_EQ(sensor->hasHumidity(), c.chip == devices::SensorChip::Bme280);
}

const std::string kTpCalibration = "88/2 8A/2 8C/2 8E/2 90/2 92/2 94/2 96/2 98/2 9A/2 9C/2 9E/2 ";
INSTANTIATE_TEST_SUITE_P(
    Chips, Bme280ChipTest,
    ::testing::Values(
        ChipCase{"Bme280",
                 devices::SensorChip::Bme280,
                 {{100, 1, ""},
                  {500, 2, "D0/1 E0:B6"},
                  {1000, 3,
                   "F4:00 F4:10 F4:90 F2:04 F4:90 F5:60 F5:64 " + kTpCalibration +
                       "A1/1 E1/2 E3/1 E4/2 E5/2 E7/1 F4:93"},
                  {1000, 3, "F7/8"}},
                 ""},
        ChipCase{"Bmp280",
                 devices::SensorChip::Bmp280,
                 {{100, 1, ""},
                  {500, 2, "D0/1 E0:B6"},
                  {1000, 3, "F4:00 F4:10 F4:90 F5:60 F5:64 " + kTpCalibration + "F4:93"},
                  {1000, 3, "F7/6"}},
                 "sensor: BMP280, no humidity\n"}),
    [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

struct HumidityCalibrationCase {
  std::uint8_t e4, e5, e6, e7;
  std::int16_t h4, h5, h6;
};

TEST_F(Bme280Test, CalibrationIsReadAsTheDataSheetLaysItOut) {
  const HumidityCalibrationCase cases[] = {
      {0x14, 0x0D, 0x03, 0xE2, 333, 48, -30},
      {0xFE, 0x0F, 0x80, 0x7F, -17, -2048, 127},  // 12-bit values with bit 11 set are negative
      {0x7F, 0xFF, 0x7F, 0x80, 2047, 2047, -128},
  };
  struct Got {
    std::int16_t h4, h5, h6;
    BME280 all;
  };
  std::vector<Got> got;
  std::vector<Bme280CalibrationBlock> blocks;
  sensor->chipId = BME280::kChipIdBme280;
  ASSERT_TRUE(runInTask(
      [&] {
        osDelay(2);  // the chip's start-up after power-on
        for (const auto& c : cases) {
          Bme280CalibrationBlock block = Bme280Calibration::typical().toBlock();
          block[29] = c.e4;  // 0xE4: the block holds 0x88..0xA1, then 0xE1..0xE7
          block[30] = c.e5;
          block[31] = c.e6;
          block[32] = c.e7;
          chip->loadCalibration(block);
          blocks.push_back(block);
          sensor->readCompensationData();
          got.push_back({sensor->dig_H4, sensor->dig_H5, sensor->dig_H6, *sensor});
        }
      },
      100));
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].h4, cases[i].h4);
    EXPECT_EQ(got[i].h5, cases[i].h5);
    EXPECT_EQ(got[i].h6, cases[i].h6);
    const Bme280Calibration want = Bme280Calibration::fromBlock(blocks[i]);
    const BME280& s = got[i].all;
    EXPECT_EQ(s.dig_T1, want.t1);
    EXPECT_EQ(s.dig_T2, want.t2);
    EXPECT_EQ(s.dig_T3, want.t3);
    EXPECT_EQ(s.dig_P1, want.p1);
    EXPECT_EQ((std::array<int, 8>{s.dig_P2, s.dig_P3, s.dig_P4, s.dig_P5, s.dig_P6, s.dig_P7, s.dig_P8, s.dig_P9}),
              (std::array<int, 8>{want.p2, want.p3, want.p4, want.p5, want.p6, want.p7, want.p8, want.p9}));
    EXPECT_EQ(s.dig_H1, want.h1);
    EXPECT_EQ(s.dig_H2, want.h2);
    EXPECT_EQ(s.dig_H3, want.h3);
  }
}

// The data sheet's worked example: its temperature and pressure
// calibration with adc_T 519888 and adc_P 415148 give 25.08 degC and
// 100653 Pa.
TEST_F(Bme280Test, CompensatesTheDataSheetExample) {
  const Bme280Calibration cal = Bme280Calibration::typical();
  chip->loadCalibration(cal.toBlock());
  const Bme280Raw raw{519888, 415148, 0x6B2F};
  chip->setRaw(raw);
  ASSERT_TRUE(runInTask(
      [&] {
        configure(*sensor);
        osDelay(1000);
        sensor->handler();
      },
      5000));
  EXPECT_EQ(sensor->t_fine, 128422);
  EXPECT_EQ(sensor->temperature, 2508);
  EXPECT_EQ(sensor->pressure, 100653u);
  EXPECT_EQ(readingsOf(*sensor), reference(raw, cal));
}

// Calibrations and raw values far outside a real part's, where the 32-bit
// and 64-bit arithmetic wraps: the driver computes what the chip computes.
TEST_F(Bme280Test, CompensationMatchesTheDataSheetFormulasForAnyInput) {
  std::mt19937 random(20240601);
  struct Case {
    Bme280CalibrationBlock block;
    Bme280Raw raw;
  };
  std::vector<Case> cases;
  Bme280CalibrationBlock allOnes;
  allOnes.fill(0xFF);
  cases.push_back({allOnes, {0xFFFFF, 0xFFFFF, 0xFFFF}});
  cases.push_back({allOnes, {0, 0, 0}});
  cases.push_back({Bme280Calibration::typical().toBlock(), {0xFFFFF, 0, 0xFFFF}});
  cases.push_back({Bme280Calibration::typical().toBlock(), {0, 0xFFFFF, 0}});
  for (int i = 0; i < 40; ++i) {
    Case c{};
    for (auto& b : c.block) b = static_cast<std::uint8_t>(random());
    c.raw = {static_cast<std::int32_t>(random() & 0xFFFFF), static_cast<std::int32_t>(random() & 0xFFFFF),
             static_cast<std::int32_t>(random() & 0xFFFF)};
    cases.push_back(c);
  }
  std::vector<Readings> got;
  ASSERT_TRUE(runInTask(
      [&] {
        configure(*sensor);
        for (const Case& c : cases) {
          chip->loadCalibration(c.block);
          chip->setRaw(c.raw);
          osDelay(400);  // one measurement and standby
          sensor->readCompensationData();
          sensor->readMeasuredAllData();
          got.push_back(readingsOf(*sensor));
        }
      },
      60000));
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bme280Calibration cal = Bme280Calibration::fromBlock(cases[i].block);
    EXPECT_EQ(got[i], reference(cases[i].raw, cal)) << "case " << i;
  }
}

// A BMP280 measures temperature and pressure as a BME280 does; its
// humidity reading stays 0.
TEST_P(Bme280ChipTest, ReadingsFollowTheEnvironment) {
  chip->setEnvironment(-12.5, 987.65, 81.25);
  ASSERT_TRUE(runInTask(
      [&] {
        configure(*sensor);
        // The IIR filter needs a few cycles to settle on the values.
        for (int i = 0; i < 6; ++i) osDelay(static_cast<std::uint32_t>(sensor->handler()));
      },
      10000));
  EXPECT_NEAR(sensor->temperature, -1250, 2);
  EXPECT_NEAR(sensor->pressure, 98765u, 3);
  EXPECT_NEAR(sensor->humidity, GetParam().chip == devices::SensorChip::Bme280 ? 8125u : 0u, 5);
}

TEST_F(Bme280Test, ASensorThatStopsAnsweringKeepsThePreviousReadings) {
  chip->loadCalibration(Bme280Calibration::typical().toBlock());
  Readings before{}, after{};
  std::uint8_t error = 0;
  ASSERT_TRUE(runInTask(
      [&] {
        configure(*sensor);
        osDelay(static_cast<std::uint32_t>(sensor->handler()));
        sensor->handler();
        before = readingsOf(*sensor);
        chip->setPresent(false);
        sensor->handler();
        after = readingsOf(*sensor);
        error = sensor->error;
      },
      5000));
  EXPECT_NE(before.temperature, 0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(error, 1);
}

// A chip that answers with another id, or none that answers: no sensor.
// The driver says so once and leaves the bus alone from then on, so no
// register of an unknown chip is written.
class Bme280NoSensorTest : public DriverTest {
 protected:
  std::vector<int> stepFiveTimes(BME280& s) {
    std::vector<int> waits;
    EXPECT_TRUE(runInTask(
        [&] {
          for (int i = 0; i < 5; ++i) {
            waits.push_back(s.handler());
            osDelay(static_cast<std::uint32_t>(waits.back()));
          }
        },
        5000));
    return waits;
  }
};

TEST_F(Bme280NoSensorTest, AnyOtherAnswerIsNoSensorWithOneNote) {
  struct Case {
    const char* what;
    bool present;
    std::uint8_t id;
    std::string written;  // bytes the device took
    std::string console;
  } cases[] = {
      {"nothing answers", false, 0, "", "sensor: no BME280 or BMP280 answers\n"},
      {"a chip with id 0x61", true, 0x61, "D0", "sensor: chip id 0x61 is no BME280 or BMP280\n"},
      {"a chip with id 0x00", true, 0x00, "D0", "sensor: chip id 0x0 is no BME280 or BMP280\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ScriptedSlave device(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kSensor7);
    device.setPresent(c.present);
    device.replies = {c.id};
    BME280 s = makeSensor();
    EXPECT_EQ(stepFiveTimes(s), (std::vector<int>{100, 1000, 1000, 1000, 1000}));
    EXPECT_EQ(s.state, BME280::kNoSensor);
    EXPECT_EQ(hex(device.written), c.written);
    EXPECT_EQ(std::string(console.begin(), console.end()), c.console);
    EXPECT_EQ(readingsOf(s), (Readings{0, 0, 0, 0}));
  }
}

// A stand-in sensor that answers the data burst with chosen bytes, so the
// assembly of the raw values is seen whole, low nibbles included.
class Bme280RawTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    device = std::make_unique<ScriptedSlave>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kSensor7);
  }
  // One measurement per data burst, each by a fresh driver holding `cal`.
  std::vector<Readings> measure(const std::vector<std::vector<std::uint8_t>>& bursts, const Bme280Calibration& cal) {
    for (const auto& d : bursts) device->replies.insert(device->replies.end(), d.begin(), d.end());
    BME280 s = makeSensor();
    s.chipId = BME280::kChipIdBme280;
    s.dig_T1 = cal.t1, s.dig_T2 = cal.t2, s.dig_T3 = cal.t3;
    s.dig_P1 = cal.p1, s.dig_P2 = cal.p2, s.dig_P3 = cal.p3, s.dig_P4 = cal.p4, s.dig_P5 = cal.p5;
    s.dig_P6 = cal.p6, s.dig_P7 = cal.p7, s.dig_P8 = cal.p8, s.dig_P9 = cal.p9;
    s.dig_H1 = cal.h1, s.dig_H2 = cal.h2, s.dig_H3 = cal.h3, s.dig_H4 = cal.h4, s.dig_H5 = cal.h5;
    s.dig_H6 = cal.h6;
    std::vector<Readings> out;
    EXPECT_TRUE(runInMain([&] {
      for (std::size_t i = 0; i < bursts.size(); ++i) {
        BME280 fresh = s;
        fresh.readMeasuredAllData();
        out.push_back(readingsOf(fresh));
      }
    }));
    EXPECT_EQ(hex(device->written), hex(std::vector<std::uint8_t>(bursts.size(), 0xF7)));
    return out;
  }
  std::unique_ptr<ScriptedSlave> device;
};

TEST_F(Bme280RawTest, RawValuesDropTheLowNibbleOfTheExtraBytes) {
  const Bme280Calibration cal = Bme280Calibration::typical();
  EXPECT_EQ(measure({{0x65, 0x5A, 0xCF, 0x7E, 0xED, 0x0B, 0x6B, 0x2F}}, cal),
            std::vector<Readings>{reference(Bme280Raw{0x7EED0, 0x655AC, 0x6B2F}, cal)});
}

TEST_F(Bme280RawTest, ZeroCalibrationGivesZeroReadingsWhateverTheData) {
  const std::vector<std::vector<std::uint8_t>> bursts = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00, 0x6B, 0x2F},
      {0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00},
  };
  EXPECT_EQ(measure(bursts, Bme280Calibration{}), std::vector<Readings>(bursts.size(), Readings{0, 0, 0, 0}));
}

}  // namespace
}  // namespace drivertest
