// Uses of the kernel that the firmware never makes stop the board with a
// message naming the call and the culprit, and nothing after them runs.
#include "kernel_fixture.h"

namespace kerneltest {
namespace {

using Reason = hostport::RunResult::Reason;

// Each case boots a "victim" and a "culprit" task and runs one misuse, in the culprit itself or in
// the test interrupt that breaks into it. The misuse must halt the board, so the flag set right
// after it stays false. The test then looks for each expected part in the halt message and checks
// that a second run ends at once in the same halt. The cases sit in one table, and a last test
// starves osKernelStart of heap.
struct BadUseCase {
  const char* name;
  bool inInterrupt;  // run the misuse in a device interrupt (priority below)
  std::uint8_t interruptPriority;
  std::function<void()> misuse;
  std::vector<std::string> messageParts;
};

class BadUseTest : public KernelTest, public ::testing::WithParamInterface<BadUseCase> {};

osThreadId victim = nullptr;

void returningEntry(const void*) {}

TEST_P(BadUseTest, StopsTheBoardWithAMessage) {
  const BadUseCase& c = GetParam();
  static bool after;
  // Static storage outlives a case, so a true left by an earlier one has to be cleared here.
  after = false;
  victim = nullptr;
  if (c.inInterrupt) {
    TestInterrupt::install(
        [&c] {
          c.misuse();
          after = true;
        },
        c.interruptPriority);
    // By 2 ms the culprit is spinning, so the message can name it as the interrupted task.
    TestInterrupt::pendAt(engine::msToCycles(2) + 100);
  }
  bool inInterrupt = c.inInterrupt;
  boot([&c, inInterrupt] {
    // The victim exists before the culprit starts, and at idle priority it cannot run ahead of it.
    victim = create({"victim", osPriorityIdle, [] {}});
    create({"culprit", osPriorityNormal, [&c, inInterrupt] {
              if (inInterrupt) {
                // It must never block, or another task would be the one interrupted.
                for (;;) mcu::charge(1000);
              }
              c.misuse();
              after = true;
            }});
  });
  ASSERT_EQ(runMs(5).reason, Reason::kHalted);
  EXPECT_FALSE(after) << "the misusing code must not go on";
  for (const auto& part : c.messageParts) {
    EXPECT_NE(hostport::haltMessage().find(part), std::string::npos)
        << "missing \"" << part << "\" in: " << hostport::haltMessage();
  }
  EXPECT_EQ(hostport::runUntil(engine::msToCycles(6)).reason, Reason::kHalted) << "a halted board stays halted";
}

const BadUseCase kCases[] = {
    {"terminateAnotherTask", false, 0, [] { osThreadTerminate(victim); },
     {"osThreadTerminate", "ending another task (\"victim\")", "in task \"culprit\""}},
    {"terminateNull", false, 0, [] { osThreadTerminate(nullptr); }, {"osThreadTerminate", "null task handle"}},
    {"notifyNull", true, 5,
     [] {
       BaseType_t woken = pdFALSE;
       vTaskNotifyGiveFromISR(nullptr, &woken);
     },
     {"vTaskNotifyGiveFromISR", "null task handle", "in the IRQ 10 handler, interrupting task \"culprit\""}},
    {"kernelCallAboveTheCeiling", true, 4,
     [] {
       // The handle is valid here; only priority 4, one step more urgent than the 5 used in the
       // neighbouring cases, makes the call illegal.
       BaseType_t woken = pdFALSE;
       vTaskNotifyGiveFromISR(victim, &woken);
     },
     {"vTaskNotifyGiveFromISR", "priority 0..4"}},
    {"delayInInterrupt", true, 5, [] { osDelay(1); }, {"osDelay", "interrupt"}},
    {"freeForeignPointer", false, 0,
     [] {
       static int notHeap;
       vPortFree(&notHeap);
     },
     {"vPortFree", "not from the heap", "culprit"}},
    {"freeTwice", false, 0,
     [] {
       void* p = pvPortMalloc(16);
       // The first free is legal, so the halt has to come from the second.
       vPortFree(p);
       vPortFree(p);
     },
     {"vPortFree", "not an allocated heap block"}},
    {"putForeignBlock", false, 0,
     [] {
       osMailQDef(box, 2, std::uint32_t);
       static std::uint32_t foreign;
       osMailPut(osMailCreate(osMailQ(box), nullptr), &foreign);
     },
     {"osMailPut", "not one of this queue's"}},
    {"allocFromNonQueue", false, 0,
     [] {
       static std::uint64_t fake[4];
       osMailAlloc(reinterpret_cast<osMailQId>(fake), 0);
     },
     {"osMailAlloc", "not a mail queue"}},
    {"createWithoutDefinition", false, 0, [] { osThreadCreate(nullptr, nullptr); },
     {"osThreadCreate", "null thread definition"}},
    {"entryReturns", false, 0,
     [] {
       // Created directly, because the fixture's create() wraps bodies in a function that never
       // returns. High priority lets it run and return before osThreadCreate comes back to the
       // culprit, which keeps the flag false.
       static const osThreadDef_t def{"returner", returningEntry, osPriorityHigh, 0, 128};
       osThreadCreate(&def, nullptr);
     },
     {"returned from its entry function", "returner"}},
    {"faultHandler", false, 0, [] { platformHalt("HardFault_Handler"); },
     {"fault handler HardFault_Handler reached", "culprit"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadUseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, StartWithoutHeapForTheIdleTaskStops) {
  boot([] {
    // With its header a block takes 520 bytes: 29 of them fit in 15256 and leave 176, too little
    // for the idle task that osKernelStart creates after this body.
    while (pvPortMalloc(512) != nullptr) {
    }
  });
  ASSERT_EQ(runMs(1).reason, hostport::RunResult::Reason::kHalted);
  EXPECT_NE(hostport::haltMessage().find("osKernelStart: the heap is too short for the idle task"), std::string::npos)
      << hostport::haltMessage();
}

}  // namespace
}  // namespace kerneltest
