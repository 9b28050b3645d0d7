// From reset to the running scheduler on the whole firmware: the task
// table, the pins, the banner, the clocks, a clean bring-up, and the fault
// vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/devices.h"
#include "board/main.h"
#include "kernel.h"
#include "devices/max7219_model.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "scenario.h"

namespace vboardtest {
namespace {

using mcu::PinMode;

struct TaskRow {
  const char* name;
  int kernelPriority;
  std::uint32_t stackWords;
  osThreadId* handle;
};

const TaskRow kTaskTable[] = {
    {"defaultTask", 0, 128, &defaultTaskHandle}, {"testI2cTask", 0, 256, &testI2cTaskHandle},
    {"sc1602Task", 0, 256, &sc1602TaskHandle},   {"bme280Task", 0, 160, &bme280TaskHandle},
    {"uartTask", 0, 1024, &uartTaskHandle},      {"clockTask", 3, 512, &clockTaskHandle},
    {"max7219Task", 2, 128, &max7219TaskHandle},
};
constexpr std::size_t kFirmwareTasks = sizeof kTaskTable / sizeof kTaskTable[0];

// Handles already stored when the next task is created: each creation
// must have stored its handle before the following one begins.
bool earlierHandlesStored() {
  const std::size_t created = kernel::taskCount();
  for (std::size_t i = 0; i + 1 < created && i < kFirmwareTasks; ++i) {
    if (*kTaskTable[i].handle != kernel::taskAt(i)) return false;
  }
  return true;
}

TEST(StartUp, CreatesTheSevenTasksInTableOrderWithTheirPrioritiesAndStacksFromTheHeap) {
  static int handleOrderBroken = 0;
  Scenario s;
  s.until = ms(2);
  s.setup = [](vboard::ClockBoard&) {
    when(
        [] {
          if (!earlierHandlesStored()) ++handleOrderBroken;
          return kernel::schedulerStarted();
        },
        [] {}, 10, ms(20));
  };
  s.atSchedulerStart = [](Record& r) {
    for (std::size_t i = 0; i < kernel::taskCount(); ++i) {
      const TaskControlBlock* t = kernel::taskAt(i);
      r.addText("name" + std::to_string(i), t->name);
      const bool handleStored = i < kFirmwareTasks && *kTaskTable[i].handle == t;
      r.add("task", {t->priority, t->stackWords, kernel::heapOwns(t->stack), handleStored});
    }
    r.add("heapUsed", {static_cast<std::int64_t>(configTOTAL_HEAP_SIZE - kernel::heapFreeBytes())});
    r.add("handleOrderBroken", {handleOrderBroken});
  };
  const Outcome o = run(s);
  const auto& tasks = o.record.rows("task");
  // The seven of the table, then the kernel's idle and timer tasks.
  ASSERT_EQ(tasks.size(), kFirmwareTasks + 2);
  std::int64_t stackBytes = 0;
  for (std::size_t i = 0; i < kFirmwareTasks; ++i) {
    const TaskRow& want = kTaskTable[i];
    EXPECT_EQ(o.record.text("name" + std::to_string(i)), want.name);
    EXPECT_EQ(tasks[i][0], want.kernelPriority) << want.name;
    EXPECT_EQ(tasks[i][1], want.stackWords) << want.name;
    EXPECT_EQ(tasks[i][2], 1) << want.name << ": stack not in the kernel heap";
    EXPECT_EQ(tasks[i][3], 1) << want.name << ": handle not stored";
    stackBytes += 4 * tasks[i][1];
  }
  EXPECT_EQ(o.record.text("name7"), "IDLE");
  EXPECT_EQ(o.record.text("name8"), "Tmr Svc");
  EXPECT_GT(o.record.value("heapUsed"), stackBytes);
  EXPECT_EQ(o.record.value("handleOrderBroken"), 0);
}

struct PinRow {
  char port;
  int index;
  PinMode mode;
  int level;  // -1: an input, not set by the firmware
};

const PinRow kPinMap[] = {
    {'A', 2, PinMode::AltPushPull, 1},      {'A', 3, PinMode::Input, -1},
    {'B', 4, PinMode::Input, -1},           {'B', 5, PinMode::OutputPushPull, 0},
    {'B', 6, PinMode::OutputOpenDrain, 1},  {'B', 7, PinMode::OutputPushPull, 1},
    {'B', 8, PinMode::OutputOpenDrain, 1},  {'B', 9, PinMode::OutputOpenDrain, 1},
    {'B', 12, PinMode::OutputPushPull, 1},  {'B', 13, PinMode::OutputPushPull, 0},
    {'B', 14, PinMode::OutputPushPull, 0},  {'B', 15, PinMode::Input, -1},
    {'C', 13, PinMode::OutputPushPull, 0},
};

std::string pinName(const PinRow& p) { return std::string("P") + p.port + std::to_string(p.index); }

TEST(StartUp, SetsEveryPinToItsModeAndLevelWithoutAGlitchOnTheLinesThatStartHigh) {
  // Pull-ups on the push-pull lines that start high too, so an output
  // switched on before its level was written would show as a dip.
  static std::vector<PinLog*> highLines;
  Scenario s;
  s.until = ms(2);
  s.setup = [](vboard::ClockBoard&) {
    for (const PinRow& p : kPinMap) {
      if (p.level == 1 && p.port == 'B') {
        mcu::pin(p.port, p.index).setPullUp(true);
        highLines.push_back(new PinLog(p.port, p.index));
      }
    }
  };
  s.atSchedulerStart = [](Record& r) {
    for (const PinRow& p : kPinMap) {
      r.add(pinName(p), {static_cast<int>(mcu::pinMode(p.port, p.index)), mcu::pin(p.port, p.index).level()});
    }
    std::int64_t dips = 0;
    for (const PinLog* log : highLines) {
      for (const Change& c : log->changes()) dips += c.level ? 0 : 1;
    }
    r.add("dips", {dips});
  };
  const Outcome o = run(s);
  for (const PinRow& p : kPinMap) {
    const auto& row = o.record.rows(pinName(p));
    ASSERT_EQ(row.size(), 1u) << pinName(p);
    EXPECT_EQ(row[0][0], static_cast<int>(p.mode)) << pinName(p);
    if (p.level >= 0) {
      EXPECT_EQ(row[0][1], p.level) << pinName(p);
    }
  }
  EXPECT_EQ(o.record.value("dips"), 0);
}

TEST(StartUp, PrintsTheBannerFirst) {
  Scenario s;
  s.until = ms(50);
  s.collect = [](vboard::ClockBoard& b, Record& r) { r.addText("console", b.consoleBytes()); };
  const Outcome o = run(s);
  const std::string console = o.record.text("console");
  const std::string title = "\n\nSC1602 + BME280 STM32F103C8T6 FreeRTOS\n";
  ASSERT_EQ(console.substr(0, title.size()), title) << console;
  // The notice: one line of its own, and the console plain text.
  const std::size_t end = console.find('\n', title.size());
  ASSERT_NE(end, std::string::npos) << console;
  EXPECT_GT(end, title.size());
  EXPECT_EQ(console.find('\0'), std::string::npos);
}

TEST(StartUp, RunsTheBoardAt72MHzWithA1msHalTickA1HzRtcAnd9600Baud) {
  Scenario s;
  s.until = ms(1000);
  s.collect = [](vboard::ClockBoard& b, Record& r) {
    r.add("clocks", {HAL_RCC_GetSysClockFreq(), HAL_RCC_GetHCLKFreq(), HAL_RCC_GetPCLK1Freq(),
                     HAL_RCC_GetPCLK2Freq()});
    r.add("baud", {mcu::usart2BaudRate()});
    const std::uint32_t tickAt1s = HAL_GetTick();
    const std::uint32_t rtcAt1s = mcu::rtcCounter();
    b.runUntil(ms(3500));
    r.add("halTicks", {HAL_GetTick() - tickAt1s});
    r.add("rtcSeconds", {mcu::rtcCounter() - rtcAt1s, mcu::rtcCounter()});
  };
  const Outcome o = run(s);
  EXPECT_EQ(o.record.rows("clocks").at(0), (Record::Row{72000000, 72000000, 36000000, 72000000}));
  EXPECT_EQ(o.record.value("baud"), 9600);
  EXPECT_EQ(o.record.value("halTicks"), 2500);
  // Set to 00:00:00 at start-up, then counting seconds.
  EXPECT_EQ(o.record.rows("rtcSeconds").at(0), (Record::Row{3, 3}));
}

TEST(StartUp, BringsTheFullBoardUpWithoutMisuseViolationsOrContentionAndTakesEveryReceiverByte) {
  Scenario s;
  s.options = vboard::BoardOptions{};
  s.until = ms(3000);
  s.collect = [](vboard::ClockBoard& b, Record& r) {
    const vboard::Health h = b.health();
    Record::Row health{static_cast<std::int64_t>(h.mcuMisuse)};
    for (const vboard::ModelHealth& m : h.models) health.push_back(static_cast<std::int64_t>(m.violations));
    health.push_back(static_cast<std::int64_t>(h.contentions));
    r.add("health", health);
    r.add("receiver", {static_cast<std::int64_t>(b.gnss()->counters().bytesSent),
                       static_cast<std::int64_t>(h.uartLostBytes)});
    r.add("chips", {static_cast<std::int64_t>(b.ledDisplay()->frames()), bme280.temperature});
    r.addText("console", b.consoleBytes());
  };
  const Outcome o = run(s);
  EXPECT_FALSE(o.halted) << o.haltMessage;
  // misuse, MAX7219, LCD, BME280, contention
  EXPECT_EQ(o.record.rows("health").at(0), (Record::Row{0, 0, 0, 0, 0}));
  // Two epochs, more than once round the 256-byte ring, none lost.
  const auto& receiver = o.record.rows("receiver").at(0);
  EXPECT_GT(receiver[0], 512);
  EXPECT_EQ(receiver[1], 0);
  // Each chip answers on its pins: the LCD's expander to the scan, the
  // sensor with the room's 23.50 degrees, the LED driver with frames.
  EXPECT_NE(o.record.text("console").find("address found -> 0x27"), std::string::npos);
  const auto& chips = o.record.rows("chips").at(0);
  EXPECT_GT(chips[0], 8);
  EXPECT_NEAR(chips[1], 2350, 1);
}

struct FaultCase {
  const char* name;
  IRQn_Type irq;
  const char* handler;  // named in the halt message; nullptr: returns, the run goes on
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Vectors : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Vectors, AFaultOrAnUnhandledInterruptStopsTheRunNamingItsHandler) {
  static IRQn_Type irq;
  irq = GetParam().irq;
  Scenario s;
  s.until = ms(1000);
  s.setup = [](vboard::ClockBoard&) {
    engine::boardClock().scheduleAt(ms(500), [] {
      if (irq >= 0) mcu::cpuCore().enable(irq);
      mcu::cpuCore().setPending(irq);
    });
  };
  s.collect = [](vboard::ClockBoard& b, Record& r) { r.add("end", {static_cast<std::int64_t>(b.now())}); };
  const Outcome o = run(s);
  const double endMs = static_cast<double>(o.record.value("end")) / engine::kCyclesPerMs;
  if (GetParam().handler == nullptr) {
    EXPECT_FALSE(o.halted) << o.haltMessage;
    EXPECT_EQ(endMs, 1000.0);
  } else {
    EXPECT_TRUE(o.halted);
    EXPECT_NE(o.haltMessage.find(GetParam().handler), std::string::npos) << o.haltMessage;
    EXPECT_LT(endMs - 500.0, 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, Vectors,
    ::testing::Values(FaultCase{"HardFault", HardFault_IRQn, "HardFault_Handler"},
                      FaultCase{"MemManage", MemoryManagement_IRQn, "MemManage_Handler"},
                      FaultCase{"BusFault", BusFault_IRQn, "BusFault_Handler"},
                      FaultCase{"UsageFault", UsageFault_IRQn, "UsageFault_Handler"},
                      FaultCase{"Wwdg", WWDG_IRQn, "WWDG_IRQHandler"},
                      FaultCase{"Tim2", TIM2_IRQn, "TIM2_IRQHandler"},
                      FaultCase{"NmiReturns", NonMaskableInt_IRQn, nullptr},
                      FaultCase{"DebugMonitorReturns", DebugMonitor_IRQn, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A task that runs past its stack overwrites the guard word at its end. The
// kernel finds it at the next switch away from the task, the firmware says
// so on the console and the board stops; a fault handler that runs first
// names the task too.
struct OverflowCase {
  const char* name;
  const char* task;
  bool hardFault;
  const char* halt;  // part of the halt message
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class StackGuard : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(StackGuard, AnOverflowedTaskIsNamedOnTheConsoleAndTheBoardStops) {
  static OverflowCase c;
  c = GetParam();
  Scenario s;
  s.options = vboard::BoardOptions{};
  s.until = ms(1000);
  s.setup = [](vboard::ClockBoard&) {
    engine::boardClock().scheduleAt(ms(500), [] {
      for (std::size_t i = 0; i < kernel::taskCount(); ++i) {
        TaskControlBlock* t = kernel::taskAt(i);
        if (std::string(kernel::taskName(t)) == c.task) t->stack[0] = 0;  // the lowest word, overwritten
      }
      if (c.hardFault) mcu::cpuCore().setPending(HardFault_IRQn);
    });
  };
  s.collect = [](vboard::ClockBoard& b, Record& r) {
    r.add("end", {static_cast<std::int64_t>(b.now())});
    r.addText("console", b.consoleBytes());
  };
  const Outcome o = run(s);
  EXPECT_TRUE(o.halted);
  EXPECT_NE(o.haltMessage.find(c.halt), std::string::npos) << o.haltMessage;
  const std::string console = o.record.text("console");
  EXPECT_NE(console.find(std::string("stack overflow in task ") + c.task + "\n"), std::string::npos) << console;
  const double endMs = static_cast<double>(o.record.value("end")) / engine::kCyclesPerMs;
  EXPECT_GE(endMs, 500.0);
  EXPECT_LT(endMs, 510.0) << "caught at the task's next switch";
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, StackGuard,
    ::testing::Values(OverflowCase{"AtTheNextSwitch", "uartTask", false,
                                   "stack check: task \"uartTask\" ran past the end of its stack"},
                      OverflowCase{"InTheHardFaultHandler", "max7219Task", true, "HardFault_Handler"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboardtest
