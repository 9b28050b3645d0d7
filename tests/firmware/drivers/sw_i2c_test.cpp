// The software I2C master at the wires of the sensor bus (SCL PB7, SDA PB6).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "bus_monitor.h"
#include "drivers/sw_i2c.h"
#include "scripted_slave.h"
#include "board/main.h"
#include "board/stm32f1xx_it.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "stm32f1xx_hal.h"

namespace drivertest {
namespace {

constexpr std::uint8_t kDevice7 = 0x76;
constexpr std::uint8_t kDevice8 = 0xEC;
constexpr std::uint8_t kAbsent8 = 0xA0;

class SwI2cTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    slave = std::make_unique<ScriptedSlave>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kDevice7);
    monitor = std::make_unique<I2cMonitor>(pin(wiring::kBmeScl), pin(wiring::kBmeSda));
  }

  // Runs `op` on a master on the sensor bus and returns the bus traffic.
  std::string run(const std::function<void(SW_I2C&)>& op, double maxMs = 100) {
    EXPECT_TRUE(runInMain([this, op] { op(bus); }, maxMs));
    return monitor->text();
  }

  SW_I2C bus{kDevice8, support::gpioOf(wiring::kBmeScl), support::gpioOf(wiring::kBmeSda)};
  std::unique_ptr<ScriptedSlave> slave;
  std::unique_ptr<I2cMonitor> monitor;
};

TEST_F(SwI2cTest, SendsMostSignificantBitFirstAndReleasesDataForTheAcknowledge) {
  run([](SW_I2C& b) {
    b.start();
    b.shiftData8Write(0xA5);
  });
  // Address-less byte: nobody acknowledges, the released line reads high.
  EXPECT_EQ(monitor->bits(), (std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_TRUE(pin(wiring::kBmeSda).level());
}

struct TransferCase {
  const char* name;
  std::function<void(ScriptedSlave&)> arrange;
  std::function<void(SW_I2C&, std::vector<std::uint8_t>&)> op;
  const char* traffic;
  std::uint8_t error;
  std::vector<std::uint8_t> buffer;  // after the transfer; starts as 5A 5A 5A
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class SwI2cTransferTest : public SwI2cTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SwI2cTransferTest, PutsTheseConditionsAndBytesOnTheBus) {
  const TransferCase& c = GetParam();
  slave->replies = {0x11, 0x22, 0x33};
  if (c.arrange) c.arrange(*slave);
  std::vector<std::uint8_t> buf(3, 0x5A);
  bus.error = 0xFE;  // every transfer but the probe starts by clearing it
  EXPECT_EQ(run([&](SW_I2C& b) { c.op(b, buf); }), c.traffic);
  EXPECT_EQ(bus.error, c.error);
  EXPECT_EQ(hex(buf), hex(c.buffer));
  EXPECT_EQ(slave->violations().count(), 0u);
}

const std::vector<std::uint8_t> kUntouched{0x5A, 0x5A, 0x5A};
const std::uint8_t kTwoBytes[2] = {0x93, 0x04};

INSTANTIATE_TEST_SUITE_P(
    Transfers, SwI2cTransferTest,
    ::testing::Values(
        TransferCase{"WriteBytes", nullptr, [](SW_I2C& b, auto&) { b.writeBytes(kDevice8, kTwoBytes, 2); },
                     "S EC+ 93+ 04+ P", 0, kUntouched},
        TransferCase{"WriteBytesOfNone", nullptr, [](SW_I2C& b, auto&) { b.writeBytes(kDevice8, kTwoBytes, 0); },
                     "S EC+ P", 0, kUntouched},
        TransferCase{"WriteBytesAbsent", nullptr, [](SW_I2C& b, auto&) { b.writeBytes(kAbsent8, kTwoBytes, 2); },
                     "S A0- P", 1, kUntouched},
        TransferCase{"BurstWrite", nullptr,
                     [](SW_I2C& b, auto&) { b.burstWriteDataBytes(kDevice8, 0xF4, kTwoBytes, 2); },
                     "S EC+ F4+ 93+ 04+ P", 0, kUntouched},
        TransferCase{"BurstWriteGoesOnAfterADataNack", [](ScriptedSlave& s) { s.nackAt = {1}; },
                     [](SW_I2C& b, auto&) { b.burstWriteDataBytes(kDevice8, 0xF4, kTwoBytes, 2); },
                     "S EC+ F4+ 93- 04+ P", 1, kUntouched},
        TransferCase{"BurstWriteAbsent", nullptr,
                     [](SW_I2C& b, auto&) { b.burstWriteDataBytes(kAbsent8, 0xF4, kTwoBytes, 2); }, "S A0- P", 1,
                     kUntouched},
        TransferCase{"BurstReadAcksAllButTheLast", nullptr,
                     [](SW_I2C& b, auto& buf) { b.burstReadDataBytes(kDevice8, 0xD0, buf.data(), 3); },
                     "S EC+ D0+ Sr ED+ 11+ 22+ 33- P", 0, {0x11, 0x22, 0x33}},
        TransferCase{"BurstReadOfOneNacksIt", nullptr,
                     [](SW_I2C& b, auto& buf) { b.burstReadDataBytes(kDevice8, 0xD0, buf.data(), 1); },
                     "S EC+ D0+ Sr ED+ 11- P", 0, {0x11, 0x5A, 0x5A}},
        TransferCase{"BurstReadReadsOnAfterARegisterNack", [](ScriptedSlave& s) { s.nackAt = {0}; },
                     [](SW_I2C& b, auto& buf) { b.burstReadDataBytes(kDevice8, 0xD0, buf.data(), 3); },
                     "S EC+ D0- Sr ED+ 11+ 22+ 33- P", 1, {0x11, 0x22, 0x33}},
        TransferCase{"BurstReadAbsentLeavesTheBuffer", nullptr,
                     [](SW_I2C& b, auto& buf) { b.burstReadDataBytes(kAbsent8, 0xD0, buf.data(), 3); },
                     "S A0- P", 1, kUntouched},
        TransferCase{"ReadBytes", nullptr, [](SW_I2C& b, auto& buf) { b.readBytes(kDevice8, buf.data(), 2); },
                     "S ED+ 11+ 22- P", 0, {0x11, 0x22, 0x5A}},
        TransferCase{"ReadBytesAbsent", nullptr, [](SW_I2C& b, auto& buf) { b.readBytes(kAbsent8, buf.data(), 2); },
                     "S A1- P", 1, kUntouched},
        // The probe neither clears nor sets `error`. After acknowledging a
        // read the device drives its first data bit, so even a probe of no
        // bytes reads one, all zeros here, and NACKs it before the STOP.
        TransferCase{"ProbeOfNoBytes", [](ScriptedSlave& s) { s.replies = {0x00}; },
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kDevice8, 0x55, buf.data(), 0), 1); },
                     "S ED+ 00- P", 0xFE, kUntouched},
        TransferCase{"ProbeWithARead", nullptr,
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kDevice8, 0x55, buf.data(), 2), 1); },
                     "S ED+ 11+ 22- P", 0xFE, {0x11, 0x22, 0x5A}},
        TransferCase{"ProbeAbsent", nullptr,
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kAbsent8, 0x55, buf.data(), 2), 0); },
                     "S A1- P", 0xFE, kUntouched}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

TEST_F(SwI2cTest, ATransferAfterAFailedOneClearsTheError) {
  std::uint8_t probeAfterFailure = 0xFF;
  std::uint8_t afterSuccess = 0xFF;
  const std::uint8_t byte = 0x42;
  run([&](SW_I2C& b) {
    b.writeBytes(kAbsent8, &byte, 1);
    std::uint8_t rx = 0;
    b.testReadByte(kDevice8, 0, &rx, 0);
    probeAfterFailure = b.error;
    b.writeBytes(kDevice8, &byte, 1);
    afterSuccess = b.error;
  });
  EXPECT_EQ(probeAfterFailure, 1);
  EXPECT_EQ(afterSuccess, 0);
}

// A device cut off in the middle of a read holds the data line low while
// it sends a 0; clocking it out to its acknowledge slot, which the master
// leaves released (a NACK), ends the read, and the STOP frees the bus.
TEST_F(SwI2cTest, RecoveryClocksOutADeviceHoldingTheDataLineThenStops) {
  slave->replies = {0x00};
  bool heldLow = false;
  std::uint8_t freed = 0;
  run([&](SW_I2C& b) {
    b.start();
    b.shiftData8Write(kDevice8 | 1);
    b.checkAck();  // the device now drives the first bit of 0x00
    heldLow = !pin(wiring::kBmeSda).level();
    freed = b.recoverBus();
    b.writeBytes(kDevice8, kTwoBytes, 2);
  });
  EXPECT_TRUE(heldLow);
  EXPECT_EQ(freed, 1);
  // An analyser reads the recovery clocks as the rest of the byte, NACKed.
  EXPECT_EQ(monitor->text(), "S ED+ 00- P S EC+ 93+ 04+ P");
  EXPECT_EQ(slave->written, (std::vector<std::uint8_t>{0x93, 0x04}));
  EXPECT_EQ(slave->violations().count(), 0u);
}

TEST_F(SwI2cTest, RecoveryLeavesAFreeBusAlone) {
  std::uint8_t freed = 0;
  run([&](SW_I2C& b) { freed = b.recoverBus(); });
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(monitor->text(), "");
  EXPECT_EQ(monitor->bits().size(), 0u);
}

// The bus at its pins, measured by an analyser of its own: every interval
// is at least its speed mode's data-sheet minimum, and the ones that begin
// at a rising edge (which a real open-drain line takes time to make) have
// 1.5 maximum rise times more. The fastest clock cycle stays below the
// mode's top rate, and not far below it: the waits and the driver's code
// between them (about 1.7 us a bit at 72 MHz on the chip's figures).
struct TimingCase {
  const char* name;
  I2cSpeed speed;
  enum Clock { kReset8MHz, kCrystal72MHz, kInternal64MHz } clock;
  I2cTimingMonitor::Minima least;  // ns
  std::uint64_t longestPeriod;     // ns, the fastest clock cycle at most
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class SwI2cTimingTest : public SwI2cTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SwI2cTimingTest, EveryPhaseMeetsItsSpeedModesMinimumWithRoomForTheRise) {
  const TimingCase& c = GetParam();
  if (c.clock == TimingCase::kInternal64MHz) mcu::setOscillatorDead(mcu::Oscillator::Hse, true);
  I2cTimingMonitor timing(pin(wiring::kBmeScl), pin(wiring::kBmeSda));
  bus.speed = c.speed;
  if (c.speed == I2cSpeed::Fast) {  // a fast-mode device checks the fast-mode minima
    slave.reset();
    slave = std::make_unique<ScriptedSlave>(pin(wiring::kBmeScl), pin(wiring::kBmeSda), kDevice7, devices::kI2cFastMode);
  }
  slave->replies = {0x00, 0xFF, 0x55};
  std::uint32_t coreHz = 0;
  run(
      [&](SW_I2C& b) {
        if (c.clock != TimingCase::kReset8MHz) {
          mcu::cpuCore().setHandler(TIM4_IRQn, TIM4_IRQHandler);  // the HAL time base
          HAL_Init();
          SystemClock_Config();
        }
        coreHz = SystemCoreClock;
        std::uint8_t buf[3];
        b.burstReadDataBytes(kDevice8, 0xD0, buf, 3);  // START, repeated START, reads, STOP
        b.burstWriteDataBytes(kDevice8, 0xF4, kTwoBytes, 2);
        b.testReadByte(kAbsent8, 0, buf, 0);  // NACKed address, then STOP
        b.writeBytes(kDevice8, kTwoBytes, 2);
      },
      200);
  EXPECT_EQ(coreHz, c.clock == TimingCase::kReset8MHz      ? 8000000u
                    : c.clock == TimingCase::kCrystal72MHz ? 72000000u
                                                           : 64000000u);
  const I2cTimingMonitor::Minima& got = timing.minima();
  EXPECT_GE(got.low, c.least.low);
  EXPECT_GE(got.high, c.least.high);
  EXPECT_GE(got.startSetup, c.least.startSetup);
  EXPECT_GE(got.startHold, c.least.startHold);
  EXPECT_GE(got.stopSetup, c.least.stopSetup);
  EXPECT_GE(got.busFree, c.least.busFree);
  EXPECT_GE(got.dataSetup, c.least.dataSetup);
  EXPECT_GE(got.clockPeriod, c.least.clockPeriod);
  EXPECT_LE(got.clockPeriod, c.longestPeriod);
  EXPECT_EQ(slave->violations().count(), 0u);
}

// Standard mode: tLOW 4.7 us, tHIGH 4.0, tSU;STA 4.7, tHD;STA 4.0, tSU;STO
// 4.0, tBUF 4.7, tSU;DAT 0.25, 100 kHz; rise time up to 1000 ns. Fast mode:
// 1.3, 0.6, 0.6, 0.6, 0.6, 1.3, 0.1, 400 kHz; rise time up to 300 ns.
constexpr I2cTimingMonitor::Minima kStandardLeast{4700, 5500, 6200, 4000, 5500, 6200, 1750, 10000};
constexpr I2cTimingMonitor::Minima kFastLeast{1300, 1050, 1050, 600, 1050, 1750, 550, 2500};

INSTANTIATE_TEST_SUITE_P(
    Timing, SwI2cTimingTest,
    ::testing::Values(
        TimingCase{"StandardAt8MHz", I2cSpeed::Standard, TimingCase::kReset8MHz, kStandardLeast, 16000},
        TimingCase{"StandardAt72MHz", I2cSpeed::Standard, TimingCase::kCrystal72MHz, kStandardLeast, 16000},
        TimingCase{"FastAt8MHz", I2cSpeed::Fast, TimingCase::kReset8MHz, kFastLeast, 7000},
        TimingCase{"FastAt72MHz", I2cSpeed::Fast, TimingCase::kCrystal72MHz, kFastLeast, 7000},
        TimingCase{"FastAt64MHzWithoutTheCrystal", I2cSpeed::Fast, TimingCase::kInternal64MHz, kFastLeast, 7000}),
    [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
