#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "i2c_slave.h"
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

TEST_F(I2cSlaveTest, ReadEndedAfterAnAcknowledgedByteIsCountedButAnAddressProbeIsNot) {
  dev.toSend = {0xFF, 0xFF, 0xFF, 0x55};
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x4F));
  cpu.stop();  // scan-style probe: no data byte
  EXPECT_EQ(dev.violations().count(), 0u);
  EXPECT_TRUE(sda.level());

  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x4F));
  EXPECT_EQ(cpu.readByte(true), 0xFF);
  cpu.stop();
  EXPECT_EQ(dev.violations().count("read-not-nacked"), 1u);

  // A probe whose first data bit is 0 leaves SDA held low: no STOP happens,
  // as on a real bus.
  cpu.start();
  ASSERT_TRUE(cpu.writeByte(0x4F));
  cpu.stop();
  EXPECT_FALSE(sda.level());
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
