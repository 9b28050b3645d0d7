// GPIO on the nets and USART2 reception into the DMA ring, on a snippet.
#include <vector>

#include "snippet_fixture.h"

namespace {

struct Edge {
  bool level;
  engine::Cycles at;
};

class PinsUartTest : public SnippetTest {
 protected:
  void SetUp() override { start(false); }
  void start(bool withoutDma) {
    SnippetTest::SetUp();
    load("pins_uart");
    machine->writeWord(0x20000008u, withoutDma ? 1u : 0u);
    machine->pin('B', 12).addListener([this](bool level, engine::Cycles at) { pb12.push_back({level, at}); });
    machine->pin('B', 13).setPullUp(true);
    ASSERT_EQ(run(200000), cpu::Machine::Stop::Time);
    ASSERT_TRUE(done()) << "unexpected exception " << result(0xFC);
  }
  std::vector<Edge> pb12;
};

TEST_F(PinsUartTest, OutputsDriveTheirNetsAsTheMcuDriver) {
  engine::Net& led = machine->pin('B', 12);
  EXPECT_EQ(led.name(), "PB12");
  EXPECT_EQ(led.driverName(0), "MCU");
  ASSERT_EQ(pb12.size(), 2u);
  EXPECT_TRUE(pb12[0].level);
  EXPECT_FALSE(pb12[1].level);
  // From the BSRR store to the BRR store, in core cycles at 9 board cycles
  // each: the store 2, movs 1, 100 turns of nop nop nop subs bne (5) and
  // the refill of the 99 taken branches (1 + 2 wait states): 8 a turn.
  EXPECT_EQ(pb12[1].at - pb12[0].at, (2u + 1u + 100u * 5u + 99u * 3u) * 9u);
  EXPECT_GT(machine->stats().waitLoopSkips, 0u) << "the countdown was recognised";
  // Open drain: Low against the pull-up.
  EXPECT_EQ(machine->pin('B', 13).driveOf(0), engine::Drive::Low);
  EXPECT_FALSE(machine->pin('B', 13).level());
  EXPECT_TRUE(violations.empty());
}

class StoreTimingTest : public SnippetTest {};

// Stores to one register in one block: each edge comes at its own store's
// cycle, not at the block's first store to it (9 board cycles a core
// cycle on the internal oscillator).
TEST_F(StoreTimingTest, StoresToOneRegisterInABlockComeAtTheirOwnCycles) {
  load("pulse");
  std::vector<Edge> edges;
  machine->pin('B', 12).addListener([&edges](bool level, engine::Cycles at) { edges.push_back({level, at}); });
  ASSERT_EQ(run(10000), cpu::Machine::Stop::Time);
  ASSERT_TRUE(done());
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_TRUE(edges[0].level);
  EXPECT_FALSE(edges[1].level);
  EXPECT_EQ(edges[1].at - edges[0].at, (2u + 3u) * 9u);  // the store, three NOPs
  EXPECT_EQ(edges[2].at - edges[1].at, 2u * 9u);         // a store after a NOP: not pipelined
  EXPECT_TRUE(violations.empty());
}

TEST_F(PinsUartTest, InputsReadTheirNetAndPutTheirPullOnIt) {
  engine::Net& in = machine->pin('B', 5);
  EXPECT_EQ(in.weakPull(), engine::Drive::Low);
  EXPECT_EQ(in.driveOf(0), engine::Drive::Release);
  EXPECT_EQ(result(0x00) & (1u << 5), 0u);
  const int other = in.addDriver("test");
  in.drive(other, engine::Drive::High);
  run(1000);
  EXPECT_EQ(result(0x00) & (1u << 5), 1u << 5);
  in.drive(other, engine::Drive::Release);
  run(1000);
  EXPECT_EQ(result(0x00) & (1u << 5), 0u) << "the pull-down takes it back";
}

TEST_F(PinsUartTest, ReceivedBytesLandInTheCircularDmaRing) {
  for (std::uint8_t b = 0xA0; b < 0xAA; ++b) {
    machine->usart2Receive(b);
    run(engine::kUartByteCycles9600);
  }
  const std::uint32_t ring0 = machine->readWord(0x20000100u), ring1 = machine->readWord(0x20000104u);
  EXPECT_EQ(ring0, 0xA3A2A9A8u) << "the ninth and tenth bytes wrapped round";
  EXPECT_EQ(ring1, 0xA7A6A5A4u);
  EXPECT_EQ(machine->usart2LostBytes(), 0u);
  EXPECT_TRUE(violations.empty());
}

TEST_F(PinsUartTest, AByteAtAnotherBaudRateIsLostAndReported) {
  machine->usart2Receive(0x55, 4800);
  EXPECT_EQ(machine->usart2LostBytes(), 1u);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].what.find("line runs at 4800"), std::string::npos) << violations[0].what;
  EXPECT_EQ(machine->readWord(0x20000100u) & 0xFFu, 0u);
}

class UartWithoutDmaTest : public PinsUartTest {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(UartWithoutDmaTest, AByteNeverReadIsOverrunByTheNext) {
  constexpr std::uint32_t kRxne = 1u << 5, kOre = 1u << 3;
  machine->usart2Receive(0x31);
  run(engine::kUartByteCycles9600);
  EXPECT_EQ(result(0x04) & (kRxne | kOre), kRxne);
  machine->usart2Receive(0x32);
  run(engine::kUartByteCycles9600);
  EXPECT_EQ(result(0x04) & (kRxne | kOre), kRxne | kOre);
  EXPECT_EQ(machine->usart2LostBytes(), 2u) << "neither was taken";
  EXPECT_EQ(machine->readWord(0x20000100u), 0u) << "no DMA";
}

using ExtiTest = SnippetTest;

TEST_F(ExtiTest, OnlyRisingEdgesOfPb4RaiseItsInterrupt) {
  load("exti");
  engine::Net& pps = machine->pin('B', 4);
  EXPECT_EQ(pps.weakPull(), engine::Drive::High) << "out of reset PB4 is NJTRST, pulled up";
  const int receiver = pps.addDriver("receiver");
  pps.drive(receiver, engine::Drive::Low);  // before the run: no edge the EXTI sees
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Time);
  ASSERT_TRUE(done()) << "unexpected exception " << result(0xFC);
  EXPECT_EQ(pps.weakPull(), engine::Drive::Release) << "remapped: a floating input";
  for (int pulse = 0; pulse < 3; ++pulse) {
    pps.drive(receiver, engine::Drive::High);
    run(10000);
    pps.drive(receiver, engine::Drive::Low);
    run(10000);
  }
  EXPECT_EQ(result(0x00), 3u);
  EXPECT_TRUE(violations.empty());
}

}  // namespace
