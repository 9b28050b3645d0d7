// Kernel self-test on an emulated Cortex-M3: tasks at several priorities,
// the tick, delays, notifications given from an interrupt, mail between
// tasks, a task that ends itself, interrupt masking and the start-up mask
// window. Everything that happens is logged in order; check.d/target.sh
// compares that order with expected_order.txt.
#include <cstdint>

#include "cmsis_os.h"
#include "port.h"
#include "report.h"
#include "stm32f1/registers.h"
#include "stm32f1xx_hal.h"
#include "task.h"

using namespace stm32f1;

namespace {

// Two free vectors of the STM32F103 stand in for device interrupts: one at
// a kernel-aware priority, one at 0 (never masked, like the HAL time base).
constexpr IRQn_Type kKernelIrq = EXTI4_IRQn;
constexpr IRQn_Type kUnmaskedIrq = FLASH_IRQn;
constexpr std::uint32_t kKernelIrqPriority = 5;
// The STM32F103 keeps a priority in the upper four bits of its byte, so 5 becomes 0x50. BASEPRI at
// that value holds back priorities 5 to 15 and lets 0 to 4 through.
constexpr std::uint32_t kMaskedBasepri = 5u << 4;
constexpr TickType_t kSlicingEndTick = 60;
constexpr std::uint32_t kMinTurns = 10;
constexpr std::uint32_t kMailValue = 42;

const char* const kKernelIrqNames[] = {"E0", "E1", "E2", "E3", "E4", "E5", "E6", "E7"};
const char* const kUnmaskedIrqNames[] = {"F0", "F1", "F2", "F3"};

// The EXTI4 handler notifies this task, so the handle must be set before that interrupt is first
// taken.
osThreadId highHandle;
volatile std::uint32_t kernelIrqRuns;
volatile std::uint32_t unmaskedIrqRuns;
volatile bool kernelIrqMayCallKernel;
volatile bool kernelIrqSawInterrupt;
// Starts true, the opposite of what the handler should store, so the check on it also fails if the
// handler never ran. kernelIrqMayCallKernel starts false for the same reason.
volatile bool unmaskedIrqMayCallKernel = true;

osMailQDef(selftestMail, 2, std::uint32_t);
osMailQId mail;

std::uint32_t heapBeforeEphemeral;
std::uint32_t heapAfterEphemeral;
std::uint32_t heapAtFirstTask;

const int kLowIds[2] = {0, 1};
// Matches neither id, so whichever low task looks first counts a turn.
volatile int lastLowRunner = -1;
volatile std::uint32_t lowTurns[2];
volatile bool lowDone[2];
const std::uint32_t kHighArgument = 0x5EED;

std::uint32_t basepri() {
  std::uint32_t value;
  __asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

void pend(IRQn_Type irq) {
  const auto n = static_cast<std::uint32_t>(irq);
  // Writing 1 to a bit of ISPR pends that interrupt and zeros have no effect, so no read is
  // needed. EXTI4 is number 10: word 0, bit 10.
  nvic().ISPR[n >> 5] = 1u << (n & 31u);
  // The barriers make the interrupt, if not masked, run before the next statement; the checks
  // after pend() rely on that.
  __asm volatile("dsb\n isb" ::: "memory");
}

void idleForever() {
  for (;;) {
    osDelay(1000);
  }
}

// Drives the test from the highest priority and ends it. While it blocks, the other tasks reach
// their own steps, so its waits fix much of the logged order.
void highTask(void const* argument) {
  report::event("H0");
  report::check("the first task runs with nothing masked", basepri() == 0u, basepri());
  report::check("an interrupt pended in the start-up window is taken before the first task", kernelIrqRuns == 1u,
                kernelIrqRuns);
  report::check("the task argument arrives", argument == &kHighArgument);
  report::check("a task is not in an interrupt", !kernel::port::inInterrupt());
  report::check("a priority-5 handler may call the kernel", kernelIrqMayCallKernel);
  report::check("a handler knows it is in an interrupt", kernelIrqSawInterrupt);
  heapAtFirstTask = xPortGetFreeHeapSize();
  // A timeout of 0 returns at once. The one count comes from the interrupt that main() pended
  // while it was masked, taken as the kernel started.
  const std::uint32_t early = ulTaskNotifyTake(pdTRUE, 0);
  report::check("the start-up window's notification is kept", early == 1u, early);

  // Woken by the interrupt the middle task raises.
  ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
  report::event("H1");

  std::uint32_t previous = xTaskGetTickCount();
  const std::uint32_t start = previous;
  // osDelayUntil() moves previous on by 3 each time, so the second wake falls 6 ticks after start,
  // however long the work between the two calls took.
  osDelayUntil(&previous, 3);
  report::event("H2");
  report::check("delay-until wakes 3 ticks on", xTaskGetTickCount() - start == 3u, xTaskGetTickCount() - start);
  osDelayUntil(&previous, 3);
  report::event("H3");
  report::check("delay-until keeps its period", xTaskGetTickCount() - start == 6u, xTaskGetTickCount() - start);
  // Ten ticks back plus a period of 3 gives a wake time 7 ticks ago, so the call must return in
  // the same tick.
  std::uint32_t past = xTaskGetTickCount() - 10u;
  const std::uint32_t beforePast = xTaskGetTickCount();
  osDelayUntil(&past, 3);
  report::check("delay-until to a passed time does not wait", xTaskGetTickCount() == beforePast,
                xTaskGetTickCount() - beforePast);

  const std::uint32_t waitStart = xTaskGetTickCount();
  const std::uint32_t none = ulTaskNotifyTake(pdTRUE, 10);
  report::event("H4");
  report::check("a notification wait times out empty", none == 0u, none);
  report::check("the notification wait lasts its 10 ticks", xTaskGetTickCount() - waitStart == 10u,
                xTaskGetTickCount() - waitStart);

  // Masked: priority 0 still runs, priority 5 waits for the unmask.
  kernel::port::disableInterrupts();
  const std::uint32_t kernelRunsBefore = kernelIrqRuns;
  const std::uint32_t unmaskedRunsBefore = unmaskedIrqRuns;
  pend(kKernelIrq);
  pend(kUnmaskedIrq);
  // Both results are sampled while the mask is still on; after the unmask the held interrupt runs
  // and the first comparison would be false.
  const bool kernelIrqHeld = kernelIrqRuns == kernelRunsBefore;
  const bool unmaskedRan = unmaskedIrqRuns == unmaskedRunsBefore + 1u;
  report::check("the mask reads 5 << 4", basepri() == kMaskedBasepri, basepri());
  kernel::port::enableInterrupts();
  report::check("masking holds a priority-5 interrupt", kernelIrqHeld);
  report::check("masking leaves priority 0 alone", unmaskedRan);
  report::check("unmasking takes the held interrupt at once", kernelIrqRuns == kernelRunsBefore + 1u,
                kernelIrqRuns - kernelRunsBefore);
  report::check("a priority-0 handler may not call the kernel", !unmaskedIrqMayCallKernel);
  // The handler gave to this task while it was running, not waiting, so the notification has to be
  // stored as a count.
  const std::uint32_t one = ulTaskNotifyTake(pdTRUE, 0);
  report::check("a give from an interrupt of the running task counts", one == 1u, one);
  pend(kKernelIrq);
  // The NVIC has a single pending bit per interrupt, so the two requests count as two only because
  // the first handler has finished before this line.
  pend(kKernelIrq);
  const std::uint32_t two = ulTaskNotifyTake(pdTRUE, 0);
  report::check("two gives before a take count two", two == 2u, two);
  report::event("H5");

  // The delay blocks this task so that the two idle-priority tasks get the processor; a busy wait
  // here would starve them.
  while (!(lowDone[0] && lowDone[1])) {
    osDelay(5);
  }
  report::event("H6");
  report::check("equal priorities take turns (first)", lowTurns[0] >= kMinTurns, lowTurns[0]);
  report::check("equal priorities take turns (second)", lowTurns[1] >= kMinTurns, lowTurns[1]);
  const std::uint32_t ephemeralBytes = heapBeforeEphemeral - heapAfterEphemeral;
  // heapAtFirstTask was read while the ephemeral task still held its memory. If creating it took
  // 600 bytes, the free heap must now be 600 higher.
  report::check("an ended task's memory returns to the heap",
                xPortGetFreeHeapSize() == heapAtFirstTask + ephemeralBytes, xPortGetFreeHeapSize());
  // SysTick counts from LOAD down to 0 inclusive, so a 1 ms tick of 72,000 cycles needs 71,999.
  report::check("SysTick reloads 72 000 - 1 at a 72 MHz core clock", sysTick().LOAD == 72000u - 1u, sysTick().LOAD);
  // The low three bits are enable, interrupt enable and core clock source; the mask leaves out the
  // count flag.
  report::check("SysTick runs from the core clock with its interrupt",
                (sysTick().CTRL & 7u) == 7u, sysTick().CTRL);
  // Priority 15 is the lowest, 0xF0 in the upper nibble, so a context switch waits until other
  // handlers are done.
  report::check("PendSV at priority 15", scbRegs().SHPR[scb::shprIndex(scb::kPendSvException)] == 0xF0u,
                scbRegs().SHPR[scb::shprIndex(scb::kPendSvException)]);
  report::check("SysTick at priority 15", scbRegs().SHPR[scb::shprIndex(scb::kSysTickException)] == 0xF0u,
                scbRegs().SHPR[scb::shprIndex(scb::kSysTickException)]);
  report::finish();
}

void midTask(void const*) {
  report::event("M0");
  const std::uint32_t t0 = xTaskGetTickCount();
  // Long enough for the consumer's 2-tick wait on the empty queue to run out before any mail is
  // posted.
  osDelay(5);
  report::event("M1");
  report::check("osDelay(5) lasts 5 ticks", xTaskGetTickCount() - t0 == 5u, xTaskGetTickCount() - t0);

  auto* item = static_cast<std::uint32_t*>(osMailAlloc(mail, 0));
  report::check("mail block allocated", item != nullptr);
  if (item != nullptr) {
    *item = kMailValue;
    // Posting readies the consumer, but it ranks below this task and runs only once this one
    // blocks. C2 therefore comes after M2.
    report::check("mail posted", osMailPut(mail, item) == osOK);
  }
  // The high task outranks this one: it runs before the next line.
  pend(kKernelIrq);
  // Reached when the high task, having logged H1, blocks in its first osDelayUntil().
  report::event("M2");
  idleForever();
}

void consumerTask(void const*) {
  report::event("C0");
  const std::uint32_t t0 = xTaskGetTickCount();
  osEvent event = osMailGet(mail, 2);
  report::event("C1");
  report::check("an empty mail wait times out", event.status == osEventTimeout, event.status);
  report::check("the mail wait lasts its 2 ticks", xTaskGetTickCount() - t0 == 2u, xTaskGetTickCount() - t0);
  event = osMailGet(mail, osWaitForever);
  report::event("C2");
  report::check("mail arrives", event.status == osEventMail, event.status);
  if (event.status == osEventMail) {
    report::check("mail carries its value", *static_cast<std::uint32_t*>(event.value.p) == kMailValue);
    // The block goes back to the pool only after its value has been read, since a freed block may
    // be handed out again.
    report::check("mail block freed", osMailFree(mail, event.value.p) == osOK);
  }
  idleForever();
}

// Ranks above the two busy tasks, so it gets to run and end before they take up the idle time.
void ephemeralTask(void const*) {
  report::event("X0");
  osThreadTerminate(osThreadGetId());
  // Reached only if the termination returned, hence the fixed false.
  report::check("a terminated task never runs on", false);
  idleForever();
}

// Two busy tasks at the idle priority: each counts the turns in which it
// found the other had run since its own last look.
void lowTask(void const* argument) {
  const int me = *static_cast<const int*>(argument);
  // The loop never blocks, so at equal priority the other task gets in only when the tick makes
  // the kernel switch.
  while (xTaskGetTickCount() < kSlicingEndTick) {
    // Finding the other's id means it ran since the last look; finding its own id means the same
    // turn goes on. With a switch on every tick, 60 ticks would give each task close to 30 turns,
    // well above the 10 required.
    if (lastLowRunner != me) {
      lastLowRunner = me;
      lowTurns[me] = lowTurns[me] + 1u;
    }
  }
  lowDone[me] = true;
  idleForever();
}

osThreadDef(high, highTask, osPriorityHigh, 0, 256);
osThreadDef(mid, midTask, osPriorityNormal, 0, 256);
osThreadDef(consumer, consumerTask, osPriorityBelowNormal, 0, 256);
osThreadDef(lowA, lowTask, osPriorityIdle, 0, 128);
osThreadDef(lowB, lowTask, osPriorityIdle, 0, 128);
osThreadDef(ephemeral, ephemeralTask, osPriorityLow, 0, 128);

}  // namespace

extern "C" void EXTI4_IRQHandler(void) {
  const std::uint32_t n = kernelIrqRuns;
  // Runs past the end of the table reuse its last name: the ninth would log E7 again.
  report::event(kKernelIrqNames[n < 8u ? n : 7u]);
  kernelIrqRuns = n + 1u;
  kernelIrqMayCallKernel = kernel::port::interruptMayCallKernel();
  kernelIrqSawInterrupt = kernel::port::inInterrupt();
  BaseType_t woken = pdFALSE;
  vTaskNotifyGiveFromISR(highHandle, &woken);
  // woken is set when the notified task outranks the interrupted one. The switch then follows as
  // the handler returns, which puts H1 before M2.
  portYIELD_FROM_ISR(woken);
}

extern "C" void FLASH_IRQHandler(void) {
  const std::uint32_t n = unmaskedIrqRuns;
  report::event(kUnmaskedIrqNames[n < 4u ? n : 3u]);
  unmaskedIrqRuns = n + 1u;
  // Makes no kernel call beyond this query: at priority 0 it can interrupt the kernel inside its
  // own masked sections.
  unmaskedIrqMayCallKernel = kernel::port::interruptMayCallKernel();
}

int main() {
  // The emulated board's clock tree is not the STM32F103's: take the core
  // clock the firmware's clock set-up leaves, from which the port loads
  // SysTick.
  SystemCoreClock = 72000000u;
  report::check("nothing is masked before the first kernel call", basepri() == 0u, basepri());
  // Gives all four priority bits to preemption, so 5 and 0 below are preemption levels with no
  // subpriority.
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_NVIC_SetPriority(kKernelIrq, kKernelIrqPriority, 0);
  HAL_NVIC_EnableIRQ(kKernelIrq);
  HAL_NVIC_SetPriority(kUnmaskedIrq, 0, 0);
  HAL_NVIC_EnableIRQ(kUnmaskedIrq);
  report::check("priority 5 lands in the upper nibble", nvic().IPR[kKernelIrq] == kMaskedBasepri,
                nvic().IPR[kKernelIrq]);

  // The task only compares the address of its argument, so casting away const leads to no write.
  highHandle = osThreadCreate(osThread(high), const_cast<std::uint32_t*>(&kHighArgument));
  report::check("the first kernel call masks priorities 5..15", basepri() == kMaskedBasepri, basepri());
  // Stays pending behind the mask until the kernel starts, so E0 is logged after K and before H0,
  // while F0 from the next line comes before K.
  pend(kKernelIrq);
  pend(kUnmaskedIrq);
  report::check("a priority-5 interrupt waits in the start-up window", kernelIrqRuns == 0u, kernelIrqRuns);
  report::check("a priority-0 interrupt runs in the start-up window", unmaskedIrqRuns == 1u, unmaskedIrqRuns);

  mail = osMailCreate(osMailQ(selftestMail), nullptr);
  // The chain stops at the first creation that fails, and the check below reports it.
  const bool created = highHandle != nullptr && mail != nullptr &&
                       osThreadCreate(osThread(mid), nullptr) != nullptr &&
                       osThreadCreate(osThread(consumer), nullptr) != nullptr &&
                       osThreadCreate(osThread(lowA), const_cast<int*>(&kLowIds[0])) != nullptr &&
                       osThreadCreate(osThread(lowB), const_cast<int*>(&kLowIds[1])) != nullptr;
  // The two heap readings enclose this one creation, so their difference is what the ephemeral
  // task alone takes.
  heapBeforeEphemeral = xPortGetFreeHeapSize();
  const bool ephemeralCreated = osThreadCreate(osThread(ephemeral), nullptr) != nullptr;
  heapAfterEphemeral = xPortGetFreeHeapSize();
  report::check("every task and the mail queue created", created && ephemeralCreated);
  report::check("still masked after the creations", basepri() == kMaskedBasepri, basepri());

  report::event("K");
  osKernelStart();
  report::check("osKernelStart never returns", false);
  report::finish();
}
