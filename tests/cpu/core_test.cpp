// The exception model, SysTick, faults and the cycle model on snippets.
#include <vector>

#include "snippet_fixture.h"

namespace {

using ExceptionTest = SnippetTest;

TEST_F(ExceptionTest, EntryStacksARealignedFrameAndReturnRestoresIt) {
  load("exceptions");
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Time);
  ASSERT_TRUE(done()) << "unexpected exception " << result(0xFC);
  // The more urgent interrupt first, the other one tail-chained.
  EXPECT_EQ(result(0x08), 2u);
  EXPECT_EQ(result(0x00), 16u);
  EXPECT_EQ(result(0x04), 17u);
  EXPECT_EQ(result(0x10), 0xFFFFFFF9u) << "EXC_RETURN: thread mode, main stack";
  EXPECT_EQ(result(0x14), 16u) << "IPSR in the handler";
  const std::uint32_t threadSp = result(0x50 + 20);
  const std::uint32_t frame = result(0x18);
  EXPECT_EQ(threadSp, 0x20005000u - 4u);
  EXPECT_EQ(frame, threadSp - 4u - 32u) << "the frame goes 4 bytes lower to be 8-byte aligned";
  const std::uint32_t stacked[8] = {0x10101010u, 0x11111111u, 0x12121212u, 0x13131313u,
                                    0x1C1C1C1Cu, 0x0E0E0E0Fu, symbol("after_cpsie"), 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(result(0x1C + 4 * i), stacked[i]) << "stacked word " << i;
  const std::uint32_t xpsr = result(0x1C + 28);
  EXPECT_EQ(xpsr & (1u << 9), 1u << 9) << "the realign bit";
  EXPECT_EQ(xpsr & (1u << 24), 1u << 24) << "Thumb";
  EXPECT_EQ(xpsr >> 28, 0x8u) << "N set, Z C V clear";
  // The tail-chained handler runs on the same frame with the same EXC_RETURN.
  EXPECT_EQ(result(0x40), 0xFFFFFFF9u);
  EXPECT_EQ(result(0x44), frame);
  EXPECT_EQ(machine->stats().tailChains, 1u);
  // Back in thread mode: registers, stack and flags as before.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result(0x50 + 4 * i), stacked[i]) << "restored register " << i;
  EXPECT_EQ(result(0x50 + 24) >> 28, 0x8u);
  EXPECT_TRUE(violations.empty());
}

TEST_F(ExceptionTest, PendSvIsTakenAsSoonAsBasepriUnmasksIt) {
  load("basepri");
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Time);
  ASSERT_TRUE(done()) << "unexpected exception " << result(0xFC);
  EXPECT_EQ(result(0x1C), 1u) << "PendSV entries";
  EXPECT_EQ(result(0x10), 1u) << "PendSV ran while BASEPRI masked it";
  EXPECT_EQ(result(0x14), 0u) << "PendSV ran after the next store";
  EXPECT_EQ(result(0x18), symbol("after_unmask"));
}

TEST_F(ExceptionTest, OnlyAMoreUrgentGroupPreempts) {
  load("priorities");
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Time);
  ASSERT_TRUE(done()) << "unexpected exception " << result(0xFC);
  ASSERT_EQ(result(0x40), 4u);
  // IRQ0 runs; IRQ2 (group 0) pre-empts it at once; IRQ1 (group 1, a
  // better sub-priority) waits for IRQ0 to finish.
  EXPECT_EQ(result(0x00), 16u);
  EXPECT_EQ(result(0x04), 18u);
  EXPECT_EQ(result(0x08), 0x116u);
  EXPECT_EQ(result(0x0C), 17u);
}

TEST_F(ExceptionTest, SysTickInterruptsEveryReloadPlusOneCoreCycles) {
  load("systick");
  // On the 8 MHz internal oscillator a core cycle is 9 board cycles.
  ASSERT_EQ(run(20 * 1000 * 9 + 5000), cpu::Machine::Stop::Time);
  EXPECT_EQ(result(0x00), 20u);
  for (int i = 1; i < 16; ++i) {
    const std::uint32_t delta = result(0x10 + 4 * i) - result(0x10 + 4 * (i - 1));
    // Taken at the next block of the waiting loop: a branch of 2 cycles.
    EXPECT_NEAR(static_cast<double>(delta), 1000.0, 2.0) << "between entries " << i - 1 << " and " << i;
  }
  EXPECT_TRUE(violations.empty());
}

// A wait loop run at once takes the cycles it takes when run turn by turn.
TEST_F(ExceptionTest, SkippedWaitLoopsTakeTheirCyclesAndKeepTheInterrupts) {
  struct Run {
    std::vector<engine::Cycles> edges;
    std::vector<std::uint32_t> log;  // snippet results
    std::uint64_t skips;
  };
  auto runOnce = [this](const std::string& snippet, bool skip, std::uint32_t results) {
    cpu::Options options;
    options.skipWaitLoops = skip;
    start(options);
    load(snippet);
    Run r;
    machine->pin('B', 12).addListener([&r](bool, engine::Cycles at) { r.edges.push_back(at); });
    EXPECT_EQ(run(30000 * 9), cpu::Machine::Stop::Time);
    EXPECT_TRUE(done()) << "unexpected exception " << result(0xFC);
    for (std::uint32_t offset = 0; offset < results; offset += 4) r.log.push_back(result(offset));
    r.skips = machine->stats().waitLoopSkips;
    return r;
  };
  // A wait on CYCCNT with SysTick interrupting it, and a countdown.
  for (const auto& [snippet, results] : {std::pair<std::string, std::uint32_t>{"cycle_wait", 0x70},
                                         std::pair<std::string, std::uint32_t>{"pins_uart", 0x04}}) {
    const Run skipped = runOnce(snippet, true, results);
    const Run stepped = runOnce(snippet, false, results);
    EXPECT_GT(skipped.skips, 0u) << snippet;
    EXPECT_EQ(stepped.skips, 0u) << snippet;
    EXPECT_EQ(skipped.edges, stepped.edges) << snippet;
    EXPECT_EQ(skipped.log, stepped.log) << snippet;
  }
  // The CYCCNT wait: 20000 core cycles (9 board cycles each), ended on a
  // turn of its loop or after the handler of a SysTick that came at its end.
  const Run r = runOnce("cycle_wait", true, 0x70);
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_GE(r.edges[1] - r.edges[0], 20000u * 9u);
  EXPECT_LE(r.edges[1] - r.edges[0], 20050u * 9u);
  EXPECT_NEAR(static_cast<double>(r.log[0x68 / 4]), 20.0, 1.0) << "SysTick entries during the wait";
  for (int i = 1; i < 16; ++i)
    EXPECT_NEAR(static_cast<double>(r.log[4 + i] - r.log[4 + i - 1]), 1000.0, 6.0) << i;
}

struct FaultCase {
  std::uint32_t selector;
  const char* label;
  const char* handler;
  const char* reason;
};

class FaultTest : public SnippetTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, StopsTheRunNamingTheFaultThePcAndTheStackedRegisters) {
  const FaultCase& c = GetParam();
  load("faults");
  machine->writeWord(0x20000000u, c.selector);
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Fault);
  const cpu::FaultInfo& f = *machine->fault();
  EXPECT_EQ(f.handler, c.handler);
  EXPECT_NE(f.reason.find(c.reason), std::string::npos) << f.reason;
  EXPECT_EQ(f.pc, symbol(c.label));
  EXPECT_EQ(f.stacked[6], f.pc);
  EXPECT_NE(f.describe().find("pc=0x0800"), std::string::npos) << f.describe();
  // The run stays stopped.
  EXPECT_EQ(run(1000), cpu::Machine::Stop::Fault);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultTest,
    ::testing::Values(FaultCase{0, "bad_read", "HardFault_Handler", "BusFault escalated: read of unmapped address 0x60000000"},
                      FaultCase{1, "bad_insn", "HardFault_Handler", "undefined instruction"},
                      FaultCase{3, "bad_return", "HardFault_Handler", "invalid EXC_RETURN 0xffffffe1"},
                      FaultCase{4, "bad_read_enabled", "BusFault_Handler", "read of unmapped address 0x60000000"}));

// Where the core goes from a bad vector or a jump into registers, and what
// the report says of it.
struct WildCase {
  std::uint32_t selector;
  const char* stackedPcLabel;  // the stacked PC: this label (nullptr: 0) plus `stackedPc`
  std::uint32_t stackedPc;
  const char* kind;
  const char* reason;
};

class WildFaultTest : public SnippetTest, public ::testing::WithParamInterface<WildCase> {};

TEST_P(WildFaultTest, IsReportedAsTheFaultTheCoreTakes) {
  const WildCase& c = GetParam();
  load("faults");
  machine->writeWord(0x20000000u, c.selector);
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Fault);
  const cpu::FaultInfo& f = *machine->fault();
  EXPECT_EQ(f.kind, c.kind) << f.describe();
  EXPECT_NE(f.reason.find(c.reason), std::string::npos) << f.describe();
  EXPECT_EQ(f.stacked[6], (c.stackedPcLabel ? symbol(c.stackedPcLabel) : 0u) + c.stackedPc) << f.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WildFaultTest,
    ::testing::Values(
        // The SVCall vector read from zeroed SRAM is 0: bit 0 clear, so the
        // handler's first instruction faults in ARM state.
        WildCase{5, nullptr, 0, "HardFault", "UsageFault escalated: execution in ARM state at 0x00000000 (INVSTATE)"},
        // No memory under the table: the vector fetch itself fails (the
        // frame holds the SVC's return address).
        WildCase{6, "bad_svc_unmapped", 2, "HardFault", "(VECTTBL)"},
        WildCase{7, nullptr, 0x40010800u, "HardFault",
                 "MemManage escalated: instruction fetch from 0x40010800 in the peripheral region, which is "
                 "execute-never (IACCVIOL)"}));

TEST_F(FaultTest, AnUnmodelledRegisterIsAViolationWithItsAddressAndPc) {
  load("faults");
  machine->writeWord(0x20000000u, 2);
  ASSERT_EQ(run(100000), cpu::Machine::Stop::Time);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0].address, 0x40013800u);
  EXPECT_EQ(violations[0].pc, symbol("bad_register"));
  EXPECT_NE(violations[0].what.find("not modelled"), std::string::npos) << violations[0].what;
}

TEST_F(FaultTest, RaisedFaultStopsTheRun) {
  load("systick");
  run(50000);
  machine->raiseFault("HardFault", "forced by the test");
  EXPECT_EQ(run(1000), cpu::Machine::Stop::Fault);
  EXPECT_EQ(machine->fault()->handler, "HardFault_Handler");
  EXPECT_EQ(machine->fault()->reason, "forced by the test");
}

}  // namespace
