#include "vboard/serial_source.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/clock.h"

namespace {

class SerialSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::boardClock().reset();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    fcntl(slave_, F_SETFL, O_NONBLOCK);
    source_.adopt(slave_);
    source_.connect([this](std::uint8_t b) { received_.push_back({engine::boardClock().now(), b}); },
                    [this](bool level) { pps_.push_back({engine::boardClock().now(), level}); });
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }
  void send(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }

  int master_ = -1, slave_ = -1;
  vboard::SerialSource source_;
  std::vector<std::pair<engine::Cycles, std::uint8_t>> received_;
  std::vector<std::pair<engine::Cycles, bool>> pps_;
};

TEST_F(SerialSourceTest, BytesReachTheBoardAtLineRateAndRmcSecondsMakePulses) {
  const std::string epoch1 = "$GNRMC,123456.00,A*00\r\n$GNGGA,123456.00*00\r\n";
  const std::string epoch2 = "$GNRMC,123457.00,A*00\r\n";
  send(epoch1);
  ASSERT_TRUE(source_.poll());
  engine::boardClock().advance(engine::msToCycles(1000));
  send(epoch1.substr(0, 23));  // the same second again: no new pulse
  send(epoch2);
  ASSERT_TRUE(source_.poll());
  engine::boardClock().advance(engine::msToCycles(1000));

  ASSERT_EQ(received_.size(), epoch1.size() + 23 + epoch2.size());
  for (std::size_t i = 1; i < epoch1.size(); ++i)
    EXPECT_EQ(received_[i].first - received_[i - 1].first, 75000u) << i;
  EXPECT_EQ(received_[0].second, '$');
  // Two distinct seconds: two pulses of 100 ms each.
  ASSERT_EQ(pps_.size(), 4u);
  EXPECT_TRUE(pps_[0].second);
  EXPECT_EQ(pps_[1].first - pps_[0].first, engine::msToCycles(100));
  EXPECT_EQ(source_.pulses(), 2u);
}

// Flooded far beyond 9600 baud (4.7 MB once grew the process to 430 MB and
// the clock fell behind): what the line cannot carry is dropped and
// counted, the rest arrives at line rate, at most half a second late.
TEST_F(SerialSourceTest, AFloodIsCutToWhatTheLineCarries) {
  termios raw{};
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &raw), 0);
  const std::string chunk(2000, 'x');
  std::uint64_t sent = 0;
  for (int slice = 0; slice < 50; ++slice) {  // 100 kB in 50 slices of 20 ms
    send(chunk);
    sent += chunk.size();
    for (int polls = 0; source_.bytesRead() < sent; ++polls) {
      ASSERT_LT(polls, 100000) << "the pty held back " << sent - source_.bytesRead() << " bytes";
      ASSERT_TRUE(source_.poll());
    }
    EXPECT_LE(source_.backlog(), vboard::SerialSource::kMaxBacklogBytes);
    engine::boardClock().advance(engine::msToCycles(20));
  }
  engine::boardClock().advance(engine::msToCycles(1000));
  EXPECT_EQ(source_.bytesDropped() + received_.size(), sent);
  // One second of line (960 bytes) plus the half second it lets wait.
  EXPECT_LE(received_.size(), 960u + 480u + 1u);
  EXPECT_GE(received_.size(), 960u);
  for (std::size_t i = 1; i < received_.size(); ++i)
    ASSERT_GE(received_[i].first - received_[i - 1].first, 75000u) << i;
}

TEST_F(SerialSourceTest, AClosedPeerEndsTheSource) {
  close(master_);
  master_ = -1;
  EXPECT_FALSE(source_.poll());
}

// A run that takes a receiver keeps pace with the wall: what arrived (an
// RMC of a new second, a DCD edge) goes on the board clock at its own wall
// time plus the latency, between slice ends as it came, and what the board
// has passed already at its now, never before.
TEST(SerialSourceTime, EdgesCarryTheTimeTheyArrived) {
  engine::boardClock().reset();
  vboard::SerialSource source;
  std::vector<engine::Cycles> rises;
  std::vector<engine::Cycles> bytes;
  source.connect([&](std::uint8_t) { bytes.push_back(engine::boardClock().now()); },
                 [&](bool level) {
                   if (level) rises.push_back(engine::boardClock().now());
                 });
  const auto origin = vboard::SerialSource::WallClock::now();
  source.start(origin);
  using us = std::chrono::microseconds;
  auto cycles = [](std::int64_t micros) { return static_cast<engine::Cycles>(micros) * engine::kCyclesPerUs; };
  const std::int64_t latency = std::chrono::duration_cast<us>(vboard::SerialSource::kLatency).count();
  auto runTo = [](std::int64_t micros) {
    const engine::Cycles to = static_cast<engine::Cycles>(micros) * engine::kCyclesPerUs;
    engine::boardClock().advance(to - engine::boardClock().now());
  };

  source.arrived("$GNRMC,123456.00,A*00\r\n", origin + us(1'500'250));  // no DCD yet: the RMC's second
  runTo(3'000'000);
  source.dcdChanged(true, origin + us(3'200'500));
  source.dcdChanged(false, origin + us(3'300'500));
  runTo(6'000'000);
  source.dcdChanged(true, origin + us(4'000'000));  // the board is at 6 s already
  runTo(7'000'000);

  ASSERT_EQ(rises.size(), 3u);
  EXPECT_EQ(rises[0], cycles(1'500'250 + latency));
  EXPECT_EQ(bytes.front(), rises[0] + 75'000u) << "the sentence's first byte a frame after it arrived";
  EXPECT_EQ(rises[1], cycles(3'200'500 + latency));
  EXPECT_EQ(rises[2], cycles(6'000'000)) << "not in the board's past";
  EXPECT_EQ(source.late(), 1u);
}

TEST(SerialSourceOpen, NamesTheDeviceThatCannotBeUsed) {
  vboard::SerialSource source;
  std::string error;
  EXPECT_FALSE(source.open("/nonexistent/ttyUSB9", error));
  EXPECT_NE(error.find("/nonexistent/ttyUSB9"), std::string::npos);
  EXPECT_FALSE(source.open("/dev/null", error));  // not a serial device
  EXPECT_NE(error.find("/dev/null"), std::string::npos);
}

}  // namespace
