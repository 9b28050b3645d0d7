// The software I2C master at the wires of the sensor bus (SCL PB7, SDA PB6).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "bus_monitor.h"
#include "drivers/sw_i2c.h"
#include "scripted_slave.h"
#include "sim/cost_model.h"
#include "pending_firmware_mend.h"  // TEMPORARY, until the firmware mend

namespace drivertest {
namespace {

// The slave takes the 7-bit address and the driver the 8-bit one: 0x76 << 1 is 0xEC, and a read
// sets bit 0, giving 0xED on the bus. No slave is set up at 0xA0, so transfers to it meet no
// acknowledge.
constexpr std::uint8_t kDevice7 = 0x76;
constexpr std::uint8_t kDevice8 = 0xEC;
constexpr std::uint8_t kAbsent8 = 0xA0;

class SwI2cTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Slave and monitor sit on the same two nets: the slave answers, the monitor records what the
    // tests compare.
    slave = std::make_unique<ScriptedSlave>(pin('B', 7), pin('B', 6), kDevice7);
    monitor = std::make_unique<I2cMonitor>(pin('B', 7), pin('B', 6));
  }

  // Runs `op` on a master on the sensor bus and returns the bus traffic.
  std::string run(const std::function<void(SW_I2C&)>& op, double maxMs = 100) {
    // A run that does not finish within maxMs is reported, but the traffic so far is still
    // returned, so the caller's comparison shows how far it got.
    EXPECT_TRUE(runInMain([this, op] { op(bus); }, maxMs));
    return monitor->text();
  }

  SW_I2C bus{kDevice8, gpio{GPIOB, GPIO_PIN_7}, gpio{GPIOB, GPIO_PIN_6}};
  std::unique_ptr<ScriptedSlave> slave;
  std::unique_ptr<I2cMonitor> monitor;
};

TEST_F(SwI2cTest, SendsMostSignificantBitFirstAndReleasesDataForTheAcknowledge) {
  run([](SW_I2C& b) {
    b.start();
    // 0xA5 is 10100101 in binary. Sent from the low end it would read the same, so the byte order
    // of the bits is pinned by the other transfers, such as 0x93.
    b.shiftData8Write(0xA5);
  });
  // Address-less byte: nobody acknowledges, the released line reads high.
  EXPECT_EQ(monitor->bits(), (std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_TRUE(pin('B', 6).level());
}

struct TransferCase {
  const char* name;
  std::function<void(ScriptedSlave&)> arrange;
  std::function<void(SW_I2C&, std::vector<std::uint8_t>&)> op;
  const char* traffic;
  std::uint8_t error;
  std::vector<std::uint8_t> buffer;  // after the transfer; starts as 5A 5A 5A
};

// Without this, gtest would print a parameter as raw bytes in its messages.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class SwI2cTransferTest : public SwI2cTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(SwI2cTransferTest, PutsTheseConditionsAndBytesOnTheBus) {
  const TransferCase& c = GetParam();
  slave->replies = {0x11, 0x22, 0x33};
  // Runs after the default replies are set, so a case can replace them as well as add refusals.
  if (c.arrange) c.arrange(*slave);
  // The filler differs from the default replies, so a byte the driver should not have touched
  // shows up in the comparison.
  std::vector<std::uint8_t> buf(3, 0x5A);
  bus.error = 0xFE;  // every transfer but the probe starts by clearing it
  EXPECT_EQ(run([&](SW_I2C& b) { c.op(b, buf); }), c.traffic);
  EXPECT_EQ(bus.error, c.error);
  EXPECT_EQ(hex(buf), hex(c.buffer));
  // Right bytes alone do not pass: the slave must also have logged no violation beyond those this
  // helper sets aside.
  EXPECT_EQ(sim::devices::countOutsidePendingFirmwareMend(slave->violations()), 0u);
}

const std::vector<std::uint8_t> kUntouched{0x5A, 0x5A, 0x5A};
const std::uint8_t kTwoBytes[2] = {0x93, 0x04};

// In the traffic strings S is a START, Sr a repeated START and P a STOP; a byte is followed by +
// when acknowledged and - when not. nackAt counts from the first byte after the address, so {1} in
// a burst write refuses 0x93 and {0} refuses the register number. A refused address ends the
// transfer at once with a STOP, while a refused later byte only sets `error` and the transfer goes
// on.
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
        // read the device drives the first data bit; a 1 there (as from the
        // LCD expander's idle port) lets the STOP through.
        TransferCase{"ProbeOfNoBytes", [](ScriptedSlave& s) { s.replies = {0x80}; },
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kDevice8, 0x55, buf.data(), 0), 1); },
                     "S ED+ P", 0xFE, kUntouched},
        TransferCase{"ProbeWithARead", nullptr,
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kDevice8, 0x55, buf.data(), 2), 1); },
                     "S ED+ 11+ 22- P", 0xFE, {0x11, 0x22, 0x5A}},
        TransferCase{"ProbeAbsent", nullptr,
                     [](SW_I2C& b, auto& buf) { EXPECT_EQ(b.testReadByte(kAbsent8, 0x55, buf.data(), 2), 0); },
                     "S A1- P", 0xFE, kUntouched}),
    [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

TEST_F(SwI2cTest, ATransferAfterAFailedOneClearsTheError) {
  // Both start at a value that neither check expects, so an operation that never ran cannot pass.
  std::uint8_t probeAfterFailure = 0xFF;
  std::uint8_t afterSuccess = 0xFF;
  const std::uint8_t byte = 0x42;
  // The three transfers share one run because `error` must carry over between them. The absent
  // device sets it to 1, the probe leaves that in place though its own address is acknowledged,
  // and the next write clears it to 0.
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

// Costs chosen so one run's cycles tell pin writes, pin reads and busy-wait
// iterations apart.
struct Counts {
  // One count for each kind of cost, unpacked from a single cycle total.
  std::uint64_t writes, reads, iterations;
  bool operator==(const Counts& o) const {
    return writes == o.writes && reads == o.reads && iterations == o.iterations;
  }
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.writes << " writes, " << c.reads << " reads, " << c.iterations << " iterations";
}

struct CostCase {
  const char* name;
  std::function<void(SW_I2C&)> op;
  Counts expected;
};

void PrintTo(const CostCase& c, std::ostream* os) { *os << c.name; }

class SwI2cCostTest : public SwI2cTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(SwI2cCostTest, SpendsTheseCountedWaitsAndPinOperations) {
  sim::CostModel& costs = sim::costModel();
  // The weights work like digits of one number: writes fill the units below 64, reads the next
  // sixteen steps of 64, and wait iterations the rest. A count of 64 writes or 16 reads would
  // carry into the next field, so a longer operation needs wider weights. The call overhead is 0
  // because it would blur the sum.
  costs.pinWrite = 1;
  costs.pinRead = 64;
  costs.waitIteration = 1024;
  costs.waitCallOverhead = 0;
  sim::Cycles spent = 0;
  run([&](SW_I2C& b) {
    // The clock is read inside the operation, so cycles spent before it starts are not counted.
    const sim::Cycles before = sim::boardClock().now();
    GetParam().op(b);
    spent = sim::boardClock().now() - before;
  });
  // For ReadByte, 21 + 8 * 64 + 165 * 1024 = 169493 cycles: modulo 64 leaves 21 writes, 169493 /
  // 64 = 2648 modulo 16 leaves 8 reads, and dividing by 1024 gives 165 iterations.
  const Counts got{spent % 64, spent / 64 % 16, spent / 1024};
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Costs, SwI2cCostTest,
    ::testing::Values(CostCase{"Start", [](SW_I2C& b) { b.start(); }, {5, 0, 15}},
                      CostCase{"Stop", [](SW_I2C& b) { b.stop(); }, {4, 0, 5}},
                      CostCase{"ByteWithAcknowledge",
                               [](SW_I2C& b) {
                                 b.shiftData8Write(0x5A);
                                 b.checkAck();
                               },
                               {29, 1, 177}},
                      CostCase{"ReadByte",
                               [](SW_I2C& b) {
                                 std::uint8_t v = 0;
                                 // The eight reads are one sample for each data bit; the
                                 // acknowledge is sent, not read.
                                 b.shiftData8Read(&v, true);
                               },
                               {21, 8, 165}},
                      CostCase{"Probe",
                               [](SW_I2C& b) {
                                 std::uint8_t v = 0;
                                 // A probe of no bytes is a START, an address byte with its
                                 // acknowledge and a STOP, so its counts are the sums of those
                                 // rows: 5 + 29 + 4 = 38 writes, 1 read and 15 + 177 + 5 = 197
                                 // iterations. A change to one of those waits must change this row
                                 // too.
                                 b.testReadByte(kDevice8, 0, &v, 0);
                               },
                               {38, 1, 197}}),
    [](const ::testing::TestParamInfo<CostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drivertest
