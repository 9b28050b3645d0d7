#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "devices/bme280_model.h"
#include "devices/i2c_slave.h"
#include "devices/pcf8574_model.h"
#include "wire_master.h"

namespace {

using devices::I2cSlave;

// Records what the engine hands it and serves preset bytes.
class RecordingSlave : public I2cSlave {
 public:
  using I2cSlave::I2cSlave;
  std::vector<std::uint8_t> written;
  std::vector<bool> addressed;  // R/W bit of each addressed transfer
  std::vector<std::uint8_t> toSend;
  std::size_t served = 0;
  int ends = 0;
  bool ackWrites = true;

 protected:
  void onAddressed(bool read) override { addressed.push_back(read); }
  bool onWrite(std::uint8_t b) override {
    written.push_back(b);
    return ackWrites;
  }
  std::uint8_t onRead() override { return served < toSend.size() ? toSend[served++] : (++served, 0xFF); }
  void onEnd() override { ++ends; }
};

struct I2cSlaveTest : devtest::FreshClock, ::testing::Test {
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  RecordingSlave dev{scl, sda, 0x27, "dev"};
  devtest::I2cMaster cpu{scl, sda};
};

TEST_F(I2cSlaveTest, WriteDeliversEveryByteAndAcknowledgesIt) {
  EXPECT_TRUE(cpu.write(0x27, {0x00, 0xA5, 0xFF}));
  EXPECT_EQ(dev.written, (std::vector<std::uint8_t>{0x00, 0xA5, 0xFF}));
  EXPECT_EQ(dev.addressed, std::vector<bool>{false});
  EXPECT_EQ(dev.ends, 1);

  dev.ackWrites = false;
  cpu.start();
  EXPECT_TRUE(cpu.writeByte(0x27 << 1));
  EXPECT_FALSE(cpu.writeByte(0x12)) << "a byte the device refuses is NACKed";
  cpu.stop();
  EXPECT_EQ(dev.written.back(), 0x12);
  EXPECT_EQ(dev.transfers(), 2u);
  EXPECT_EQ(dev.violations().count(), 0u);
}

TEST_F(I2cSlaveTest, OnlyItsOwnAddressIsAcknowledged) {
  struct Case {
    std::uint8_t addressByte;
    bool ack;
  } cases[] = {{0x4E, true}, {0x4F, true}, {0x4C, false}, {0xCE, false}, {0x00, false}, {0x4D, false}};
  for (const Case& c : cases) {
    cpu.start();
    EXPECT_EQ(cpu.writeByte(c.addressByte), c.ack) << std::hex << int(c.addressByte);
    if (c.ack && (c.addressByte & 1)) cpu.readByte(false);
    cpu.stop();
  }
  dev.setPresent(false);
  cpu.start();
  EXPECT_FALSE(cpu.writeByte(0x4E)) << "absent device";
  cpu.stop();
  EXPECT_TRUE(dev.written.empty());
  EXPECT_EQ(dev.transfers(), 2u);
  EXPECT_EQ(dev.violations().count(), 0u) << "NACKs are no violation";
}

TEST_F(I2cSlaveTest, ReadSendsMsbFirstChangingSdaOnlyWhileSclIsLowAndStopsAfterNack) {
  int sdaChangesWhileSclHigh = 0;
  sda.addListener([&](bool, engine::Cycles) { sdaChangesWhileSclHigh += scl.level(); });
  dev.toSend = {0xA5, 0x00, 0x7E};
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(cpu.read(0x27, got, 3));
  EXPECT_EQ(got, dev.toSend);
  EXPECT_EQ(dev.served, 3u) << "nothing more is loaded after the NACK";
  EXPECT_EQ(sdaChangesWhileSclHigh, 2) << "only the master's START and STOP";
  EXPECT_TRUE(sda.level());
  EXPECT_EQ(dev.violations().count(), 0u);

  // After the NACK the device stays off the bus even if clocked on.
  dev.toSend = {0x00, 0x00};
  dev.served = 0;
  cpu.start();
  cpu.writeByte(0x4F);
  cpu.readByte(false);
  EXPECT_EQ(cpu.readByte(false), 0xFF);
  cpu.stop();
}

TEST_F(I2cSlaveTest, RepeatedStartTurnsAWriteIntoARead) {
  dev.toSend = {0x11, 0x22};
  EXPECT_EQ(cpu.readRegisters(0x27, 0xF7, 2), dev.toSend);
  EXPECT_EQ(dev.written, std::vector<std::uint8_t>{0xF7});
  EXPECT_EQ(dev.addressed, (std::vector<bool>{false, true}));
  EXPECT_EQ(dev.ends, 2);
  EXPECT_EQ(dev.violations().count(), 0u);
}

TEST_F(I2cSlaveTest, StartOrStopInsideAByteIsCounted) {
  // extra = data bits clocked before the condition; the condition itself
  // takes one more clock, which alone is the normal set-up.
  for (int extra = 0; extra <= 7; ++extra) {
    for (bool stop : {false, true}) {
      std::uint64_t before = dev.violations().count();
      cpu.start();
      ASSERT_TRUE(cpu.writeByte(0x4E));
      cpu.bits(0xFF, extra);
      if (stop) {
        cpu.stop();
        cpu.start();
      } else {
        cpu.start();
      }
      EXPECT_TRUE(cpu.writeByte(0x4E)) << "the next transfer is taken normally";
      cpu.stop();
      std::uint64_t counted = dev.violations().count() - before;
      EXPECT_EQ(counted, extra >= 1 ? 1u : 0u) << (stop ? "STOP" : "START") << " after " << extra << " bits";
    }
  }
  EXPECT_EQ(dev.violations().count("start-in-byte"), 7u);
  EXPECT_EQ(dev.violations().count("stop-in-byte"), 7u);
  EXPECT_TRUE(dev.written.empty()) << "cut bytes are not delivered";
}

// The master must NACK the last byte it reads, so a read needs a byte; and
// while the device sends, the master must leave SDA alone. One count per
// read, of the kind that fits.
TEST_F(I2cSlaveTest, ReadsThatEndWithoutANackedByteAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> toSend;
    std::function<void()> after;  // from just after the read address's ACK
    const char* kind;
  } cases[] = {
      {"STOP right after the address, first bit 1", {0xFF}, [&] { cpu.stop(); }, "read-no-byte"},
      {"repeated START right after the address", {0xFF}, [&] { cpu.start(); cpu.writeByte(0x4E); cpu.stop(); },
       "read-no-byte"},
      {"STOP after an acknowledged byte", {0xFF, 0xFF}, [&] { cpu.readByte(true); cpu.stop(); }, "read-not-nacked"},
      // The device holds SDA low for its first bit: no STOP happens, and the
      // master's next transfer clocks on into the read.
      {"STOP right after the address, first bit 0", {0x55},
       [&] {
         cpu.stop();
         EXPECT_FALSE(sda.level()) << "the STOP did not get through";
         cpu.start();
         cpu.writeByte(0x4E);
       },
       "read-driven"},
      {"byte read and NACKed", {0xFF}, [&] { cpu.readByte(false); cpu.stop(); }, nullptr},
  };
  for (const Case& c : cases) {
    dev.toSend = c.toSend;
    dev.served = 0;
    std::uint64_t before = dev.violations().count(), beforeKind = c.kind ? dev.violations().count(c.kind) : 0;
    cpu.start();
    ASSERT_TRUE(cpu.writeByte(0x4F)) << c.name;
    c.after();
    EXPECT_EQ(dev.violations().count() - before, c.kind ? 1u : 0u) << c.name;
    EXPECT_EQ(c.kind ? dev.violations().count(c.kind) - beforeKind : 0u, c.kind ? 1u : 0u) << c.name;
    // Whatever is left of the read, clocked out and NACKed.
    while (!sda.level()) cpu.clockBit(true);
    cpu.clockBit(true);
    cpu.stop();
  }
}

// Bus timing against the minima of the device's speed mode: a master with
// every phase at the minimum and its clock at the mode's top frequency is
// accepted, one cycle less in any one phase is counted under that phase's
// kind, and nothing else is. A short clock phase is made up by the other
// half of the clock, so the clock period stays; both halves at their
// minima make too fast a clock (tLOW + tHIGH is under the period).
struct TimingCase {
  const char* name;
  engine::Cycles devtest::I2cPhases::*phase;  // null: both clock halves at their minima
  const char* kind;
};
const TimingCase kTimingCases[] = {
    {"tLOW", &devtest::I2cPhases::low, "t-low"},         {"tHIGH", &devtest::I2cPhases::high, "t-high"},
    {"tSU;STA", &devtest::I2cPhases::suSta, "t-su-sta"}, {"tHD;STA", &devtest::I2cPhases::hdSta, "t-hd-sta"},
    {"tSU;STO", &devtest::I2cPhases::suSto, "t-su-sto"}, {"tBUF", &devtest::I2cPhases::buf, "t-buf"},
    {"tSU;DAT", &devtest::I2cPhases::suDat, "t-su-dat"}, {"fSCL", nullptr, "f-scl"},
};

struct ModeCase {
  const devices::I2cTiming* timing;
  devtest::I2cPhases minima;
};

// Every phase at its minimum, the high phase stretched to the period.
devtest::I2cPhases atTopClock(const ModeCase& mode) {
  devtest::I2cPhases p = mode.minima;
  p.high = devtest::nsCycles(mode.timing->tPeriod) - p.low;
  return p;
}
// One cycle under the minimum in `c`'s phase, the clock period kept.
devtest::I2cPhases oneCycleShort(const ModeCase& mode, const TimingCase& c) {
  if (c.phase == nullptr) return mode.minima;
  devtest::I2cPhases p = atTopClock(mode);
  const engine::Cycles period = p.low + p.high;
  p.*c.phase = mode.minima.*c.phase - 1;
  if (c.phase == &devtest::I2cPhases::low) p.high = period - p.low;
  if (c.phase == &devtest::I2cPhases::high) p.low = period - p.high;
  return p;
}

// A write, a register read with a repeated START, and a second write after
// the bus free time: every phase of the table occurs.
void busWork(devtest::I2cMaster& cpu, RecordingSlave& dev) {
  dev.toSend = {0x12, 0x34};
  dev.served = 0;
  EXPECT_TRUE(cpu.write(0x27, {0xA5}));
  EXPECT_EQ(cpu.readRegisters(0x27, 0x01, 2), dev.toSend);
  EXPECT_TRUE(cpu.write(0x27, {0x5A}));
}

TEST(I2cSlaveTiming, EachPhaseBelowTheModesMinimumIsCountedUnderItsKind) {
  devtest::I2cPhases bme280Minima = devtest::kFastModeMinima;
  bme280Minima.suDat = devtest::nsCycles(160);
  const ModeCase modes[] = {{&devices::kI2cStandardMode, devtest::kStandardModeMinima},
                            {&devices::kI2cFastMode, devtest::kFastModeMinima},
                            {&devices::kPcf8574Timing, devtest::kStandardModeMinima},
                            {&devices::kBme280Timing, bme280Minima}};
  for (const ModeCase& mode : modes) {
    SCOPED_TRACE(mode.timing->mode);
    engine::boardClock().reset();
    engine::Net scl{"SCL", true}, sda{"SDA", true};
    RecordingSlave dev{scl, sda, 0x27, "dev", *mode.timing};
    dev.violations().setEcho(false);
    devtest::I2cMaster cpu{scl, sda, atTopClock(mode)};
    busWork(cpu, dev);
    EXPECT_EQ(dev.violations().count(), 0u) << "every phase exactly at the minimum, the clock at the top rate";
    for (const TimingCase& c : kTimingCases) {
      cpu.setPhases(oneCycleShort(mode, c));
      std::uint64_t before = dev.violations().count(c.kind), beforeAll = dev.violations().count();
      busWork(cpu, dev);
      cpu.setPhases(atTopClock(mode));
      busWork(cpu, dev);  // back at the minima: nothing more
      std::uint64_t counted = dev.violations().count(c.kind) - before;
      EXPECT_GT(counted, 0u) << c.name;
      EXPECT_EQ(dev.violations().count() - beforeAll, counted) << c.name << ": only its own kind";
    }
  }
}

// Every device checks the whole bus: a clock or data phase too short in a
// transfer to another address, which the device ignores from the address
// byte on, is counted all the same.
TEST(I2cSlaveTiming, BreachesInTransfersToOtherDevicesAreCountedToo) {
  const ModeCase mode{&devices::kI2cStandardMode, devtest::kStandardModeMinima};
  const TimingCase cases[] = {{"tLOW", &devtest::I2cPhases::low, "t-low"},
                              {"tHIGH", &devtest::I2cPhases::high, "t-high"},
                              {"tSU;DAT", &devtest::I2cPhases::suDat, "t-su-dat"},
                              {"fSCL", nullptr, "f-scl"}};
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine::boardClock().reset();
    engine::Net scl{"SCL", true}, sda{"SDA", true};
    RecordingSlave dev{scl, sda, 0x27, "dev"};
    dev.violations().setEcho(false);
    // The legal clock a cycle slower than the top rate, so that the
    // change of phases inside the transfer keeps the period.
    devtest::I2cPhases legal = atTopClock(mode);
    legal.high += 1;
    devtest::I2cMaster cpu{scl, sda, legal};
    cpu.start();
    EXPECT_FALSE(cpu.writeByte(0x28 << 1));
    cpu.setPhases(oneCycleShort(mode, c));
    cpu.writeByte(0xA5);
    cpu.stop();
    EXPECT_EQ(dev.transfers(), 0u);
    EXPECT_GT(dev.violations().count(c.kind), 0u);
    EXPECT_EQ(dev.violations().count(), dev.violations().count(c.kind)) << "only its own kind";
  }
}

TEST(I2cSlaveTiming, AFastModeMasterBreaksAStandardModeDevice) {
  engine::boardClock().reset();
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  RecordingSlave dev{scl, sda, 0x27, "dev", devices::kI2cStandardMode};
  dev.violations().setEcho(false);
  devtest::I2cMaster cpu{scl, sda, devtest::kFastModeMinima};
  busWork(cpu, dev);
  for (const TimingCase& c : kTimingCases) EXPECT_GT(dev.violations().count(c.kind), 0u) << c.name;
  const auto& first = dev.violations().kept().front();
  EXPECT_EQ(first.kind, "t-hd-sta");
  EXPECT_EQ(first.detail, "START hold 0.611 us, standard mode needs 4.000 us");
  EXPECT_GT(first.at, 0u) << "with its virtual time";
}

// A clock of legal half-bits that is still too fast: 4.8 us low and high
// (the PCF8574's minima are 4.7 and 4.0 us) make 104 kHz on a 100 kHz part.
TEST(I2cSlaveTiming, LegalHalfBitsAtTooFastAClockAreCounted) {
  engine::boardClock().reset();
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  RecordingSlave dev{scl, sda, 0x27, "dev", devices::kPcf8574Timing};
  dev.violations().setEcho(false);
  devtest::I2cPhases phases = devtest::kStandardMode;
  phases.low = phases.high = devtest::nsCycles(4800);
  devtest::I2cMaster cpu{scl, sda, phases};
  EXPECT_TRUE(cpu.write(0x27, {0x00}));
  EXPECT_EQ(dev.violations().count(), dev.violations().count("f-scl"));
  EXPECT_EQ(dev.violations().count("f-scl"), 18u) << "each clock rise after the first, the STOP's too";
  EXPECT_EQ(dev.violations().kept().front().detail, "SCL rise to rise 9.611 us, PCF8574 standard mode needs 10.000 us");
}

// The device's own SDA changes (acknowledges, their release, read data)
// come its output delay after the clock fall that asks for them, never in
// the same instant: the PCF8574 at its data valid time's 3.4 us maximum,
// the BME280 at its 140 ns output delay, a UM10204 device at the 300 ns of
// internal hold it must give.
TEST(I2cSlaveOutput, EachChangeOfTheDeviceComesItsOutputDelayAfterTheClockFall) {
  const devices::I2cTiming* modes[] = {&devices::kPcf8574Timing, &devices::kBme280Timing, &devices::kI2cStandardMode};
  for (const devices::I2cTiming* mode : modes) {
    SCOPED_TRACE(mode->mode);
    engine::boardClock().reset();
    engine::Net scl{"SCL", true}, sda{"SDA", true};
    RecordingSlave dev{scl, sda, 0x27, "dev", *mode};
    int devDriver = -1;
    for (int d = 0; d < sda.driverCount(); ++d)
      if (sda.driverName(d) == "dev") devDriver = d;
    ASSERT_GE(devDriver, 0);
    engine::Cycles lastFall = 0;
    engine::Drive devDrive = engine::Drive::Release;
    std::vector<engine::Cycles> delays;
    scl.addListener([&](bool level, engine::Cycles at) {
      if (!level) lastFall = at;
    });
    sda.addListener([&](bool, engine::Cycles at) {
      if (sda.driveOf(devDriver) == devDrive) return;  // the master's change
      devDrive = sda.driveOf(devDriver);
      delays.push_back(at - lastFall);
    });
    devtest::I2cMaster cpu{scl, sda};
    busWork(cpu, dev);
    EXPECT_GT(delays.size(), 10u);
    EXPECT_EQ(delays, std::vector<engine::Cycles>(delays.size(), devtest::nsCycles(mode->tOutput)));
    EXPECT_EQ(dev.violations().count(), 0u);
  }
}

// Data hold: a master changing SDA sooner after the clock fall than the
// mode asks is counted, at the minimum it is not; the device's own data
// bits are not the master's (here they change in the cycle of the fall).
TEST(I2cSlaveTiming, DataHoldIsCheckedForTheMastersChangesOnly) {
  constexpr devices::I2cTiming kHoldMode{"hold mode", 0, 0, 0, 0, 0, 0, 0, 300, 0, 0};
  const devices::I2cTiming* modes[] = {&kHoldMode, &devices::kBme280Timing};
  for (const devices::I2cTiming* mode : modes) {
    SCOPED_TRACE(mode->mode);
    engine::boardClock().reset();
    engine::Net scl{"SCL", true}, sda{"SDA", true};
    RecordingSlave dev{scl, sda, 0x27, "dev", *mode};
    dev.violations().setEcho(false);
    devtest::I2cPhases phases = devtest::kStandardMode;  // slow enough for either mode
    phases.suDat = phases.low - devtest::nsCycles(mode->tHdDat);
    devtest::I2cMaster cpu{scl, sda, phases};
    busWork(cpu, dev);
    EXPECT_EQ(dev.violations().count(), 0u) << "hold exactly at the minimum";
    phases.suDat += 1;
    cpu.setPhases(phases);
    busWork(cpu, dev);
    EXPECT_GT(dev.violations().count("t-hd-dat"), 0u);
    EXPECT_EQ(dev.violations().count(), dev.violations().count("t-hd-dat"));
  }
}

}  // namespace

namespace {

// Nets may outlive the chips on them (a test rebuilds its models, a board
// leaves one out): activity after a model is gone must not reach it.
TEST(DeviceLifetime, NetsOutliveTheirModels) {
  engine::boardClock().reset();
  engine::Net scl{"SCL", true}, sda{"SDA", true};
  auto dev = std::make_unique<RecordingSlave>(scl, sda, 0x27, "dev");
  devtest::I2cMaster cpu{scl, sda};
  EXPECT_TRUE(cpu.write(0x27, {0x01}));
  dev.reset();
  EXPECT_FALSE(cpu.write(0x27, {0x02})) << "nobody answers any more";
}

}  // namespace
