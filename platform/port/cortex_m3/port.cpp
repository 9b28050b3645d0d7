// The kernel's Cortex-M3 port: BASEPRI masking, task stacks in the
// exception-frame layout, SysTick as the 1 kHz tick, PendSV as the context
// switch and SVC to enter the first task.
//
// Priorities: PendSV and SysTick at 15, below every device interrupt, so a
// switch never interrupts an interrupt handler. BASEPRI = 5 << 4 masks the
// kernel-aware interrupts (5..15) and leaves 0..4 (the HAL time base) alone.
#include <cstdint>

#include "kernel.h"
#include "stm32f1/registers.h"
#include "stm32f1xx_hal.h"

using namespace stm32f1;

namespace {

constexpr std::uint32_t kMaskValue = kernel::kKernelInterruptCeiling << (8u - kNvicPriorityBits);
constexpr std::uint8_t kLowestPriorityByte = configLIBRARY_LOWEST_INTERRUPT_PRIORITY << (8u - kNvicPriorityBits);
static_assert(kMaskValue == 0x50u, "BASEPRI masks priorities 5..15");

constexpr std::uint32_t kInitialXpsr = 1u << 24;  // Thumb state
constexpr std::uint32_t kFrameWords = 16;         // r4-r11 by PendSV, r0-r3 r12 lr pc xpsr by the core

inline void setBasepri(std::uint32_t value) {
  __asm volatile("msr basepri, %0\n isb\n dsb" ::"r"(value) : "memory");
}

inline std::uint32_t basepri() {
  std::uint32_t value;
  __asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

inline std::uint32_t activeException() {
  std::uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr & scb::kIcsrVectActiveMask;
}

void pendSwitch() {
  scbRegs().ICSR = scb::kIcsrPendSvSet;
  __asm volatile("dsb\n isb" ::: "memory");
}

// Where a task lands if its entry function returns.
void taskExit() { kernel::taskReturned(); }

// Enters the first task through SVC: the main stack starts over from the
// top (main() never runs again) and the handler loads the task's frame.
[[noreturn]] __attribute__((naked)) void startFirstTask() {
  __asm volatile(
      "movw r0, #0xED08\n"
      "movt r0, #0xE000\n"
      "ldr r0, [r0]\n"  // VTOR
      "ldr r0, [r0]\n"  // initial main stack pointer
      "msr msp, r0\n"
      "movs r0, #0\n"
      "msr control, r0\n"
      "cpsie i\n"
      "cpsie f\n"
      "dsb\n"
      "isb\n"
      "svc 0\n"
      "b .\n");
}

}  // namespace

// Called from PendSV_Handler with the kernel interrupts masked.
extern "C" void cortexM3SwitchContext() { kernel::switchContext(); }

namespace kernel {
namespace port {

void disableInterrupts() { setBasepri(kMaskValue); }

void enableInterrupts() { setBasepri(0); }

std::uint32_t raiseInterruptMask() {
  const std::uint32_t previous = basepri();
  setBasepri(kMaskValue);
  return previous;
}

void restoreInterruptMask(std::uint32_t previous) { setBasepri(previous); }

bool inInterrupt() { return activeException() != 0u; }

bool interruptMayCallKernel() {
  const std::uint32_t exception = activeException();
  std::uint8_t priority;
  if (exception >= 16u) {
    priority = nvic().IPR[exception - 16u];
  } else if (exception >= 4u) {
    priority = scbRegs().SHPR[scb::shprIndex(exception)];
  } else {
    return false;  // reset, NMI, hard fault: fixed priorities above everything
  }
  return priority >= kMaskValue;
}

bool initTaskContext(TaskControlBlock* task, std::uint32_t* stack, std::uint32_t stackWords, TaskEntry entry,
                     void* argument) {
  if (stackWords < 2u * kFrameWords) {
    return false;
  }
  // The exception frame must start on an 8-byte boundary.
  auto top = reinterpret_cast<std::uintptr_t>(stack + stackWords) & ~std::uintptr_t{7};
  auto* frame = reinterpret_cast<std::uint32_t*>(top) - kFrameWords;
  for (std::uint32_t i = 0; i < 8u; ++i) {
    frame[i] = 0;  // r4-r11
  }
  frame[8] = reinterpret_cast<std::uint32_t>(argument);                         // r0
  frame[9] = frame[10] = frame[11] = frame[12] = 0;                              // r1-r3, r12
  frame[13] = reinterpret_cast<std::uint32_t>(&taskExit);                        // lr
  frame[14] = reinterpret_cast<std::uint32_t>(entry) & ~std::uint32_t{1};        // pc
  frame[15] = kInitialXpsr;                                                      // xpsr
  task->portContext = frame;
  return true;
}

void releaseTaskContext(TaskControlBlock*) {}

void startScheduler() {
  ScbRegs& scb = scbRegs();
  scb.SHPR[scb::shprIndex(scb::kPendSvException)] = kLowestPriorityByte;
  scb.SHPR[scb::shprIndex(scb::kSysTickException)] = kLowestPriorityByte;
  SysTickRegs& tick = sysTick();
  tick.CTRL = 0;
  tick.VAL = 0;
  // One tick of the core clock as configured (72 000 cycles at 72 MHz).
  tick.LOAD = SystemCoreClock / configTICK_RATE_HZ - 1u;
  tick.CTRL = systick::kClkSourceCore | systick::kTickInt | systick::kEnable;
  startFirstTask();
}

void requestSwitch() { pendSwitch(); }

void idleWait() {}

void chargeKernelCall() {}

void fault(const char* call, const char*) { platformHalt(call); }

}  // namespace port
}  // namespace kernel

extern "C" {

void vPortYieldFromISR(void) { pendSwitch(); }

void SysTick_Handler(void) {
  const std::uint32_t previous = kernel::port::raiseInterruptMask();
  if (kernel::tickHandler()) {
    pendSwitch();
  }
  kernel::port::restoreInterruptMask(previous);
}

// Saves r4-r11 of the running task on its own stack, stores that stack
// pointer in the first word of its control block, lets the kernel choose
// the next task with the kernel interrupts masked, and resumes that one.
__attribute__((naked)) void PendSV_Handler(void) {
  __asm volatile(
      "mrs r0, psp\n"
      "isb\n"
      "movw r3, #:lower16:kernelCurrentTcb\n"
      "movt r3, #:upper16:kernelCurrentTcb\n"
      "ldr r2, [r3]\n"
      "stmdb r0!, {r4-r11}\n"
      "str r0, [r2]\n"
      "stmdb sp!, {r3, lr}\n"
      "movs r0, #0x50\n"
      "msr basepri, r0\n"
      "dsb\n"
      "isb\n"
      "bl cortexM3SwitchContext\n"
      "movs r0, #0\n"
      "msr basepri, r0\n"
      "ldmia sp!, {r3, lr}\n"
      "ldr r1, [r3]\n"
      "ldr r0, [r1]\n"
      "ldmia r0!, {r4-r11}\n"
      "msr psp, r0\n"
      "isb\n"
      "bx lr\n");
}

// Only ever taken once, from startFirstTask: run the current task with the
// kernel interrupts unmasked; whatever stayed pending is taken now.
__attribute__((naked)) void SVC_Handler(void) {
  __asm volatile(
      "movw r3, #:lower16:kernelCurrentTcb\n"
      "movt r3, #:upper16:kernelCurrentTcb\n"
      "ldr r1, [r3]\n"
      "ldr r0, [r1]\n"
      "ldmia r0!, {r4-r11}\n"
      "msr psp, r0\n"
      "isb\n"
      "movs r0, #0\n"
      "msr basepri, r0\n"
      "mvn lr, #2\n"  // EXC_RETURN 0xFFFFFFFD: thread mode, process stack
      "bx lr\n");
}

void platformHalt(const char*) {
  for (;;) {
    __asm volatile("");
  }
}

}  // extern "C"
