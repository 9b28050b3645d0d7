// What a port must provide to the kernel core, and what the core offers the
// port in return.
//
// The core (scheduler, delays, notifications, mail, heap) is the same on
// every target; a port supplies interrupt masking, task contexts, the tick
// source and the context switch. Two ports exist: the host port (fibers on
// the virtual board's clock) and the Cortex-M3 port (BASEPRI, PendSV,
// SysTick).
//
// Contract in short, as a Cortex-M3 port implements it:
// - Interrupt masking uses BASEPRI at kKernelInterruptCeiling (5): it masks
//   every interrupt of priority 5..15 (the ones allowed to call the kernel)
//   and leaves 0..4 running.
// - The tick is SysTick at configTICK_RATE_HZ, priority 15. Its handler
//   calls kernel::tickHandler() with the kernel interrupts masked and pends
//   the switch when that returns true.
// - The switch is PendSV at priority 15: save the running task's context,
//   store it in the first word of its control block (portContext), call
//   kernel::switchContext() with the kernel interrupts masked, then restore
//   the context found in the first word of kernel::currentTask()'s block.
//   kernelCurrentTcb is the address assembly code loads for that.
// - vPortYieldFromISR() (FreeRTOS.h) is the port's too: it pends PendSV.
// - startScheduler() sets PendSV and SysTick to priority 15, starts the tick
//   and runs kernel::currentTask() with BASEPRI cleared, never returning. A
//   task entered for the first time starts with interrupts unmasked, so an
//   interrupt that stayed pending while the kernel kept them masked before
//   the start is taken as soon as the first task runs.
#pragma once

#include <cstdint>

#include "task.h"

// The port's saved context of the running task lives in the first word of its
// control block. Assembly code of a port reads this pointer.
extern "C" TaskControlBlock* volatile kernelCurrentTcb;

namespace kernel {

// Interrupts of this priority and less urgent ones (numerically >= 5) may
// call the kernel; they are the ones the kernel masks.
constexpr std::uint32_t kKernelInterruptCeiling = configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY;

using TaskEntry = void (*)(const void* argument);

// ------------------------------------------------------------ port provides
namespace port {

// Mask / unmask every interrupt of priority kKernelInterruptCeiling..15.
// Unmasking takes any interrupt that became pending meanwhile at once.
void disableInterrupts();
void enableInterrupts();
// Raise the mask (from a task or an interrupt) and return what it was, so
// that restoreInterruptMask() puts it back. Used by the FromISR services.
std::uint32_t raiseInterruptMask();
void restoreInterruptMask(std::uint32_t previous);

// True while an exception handler runs (IPSR != 0 on the chip).
bool inInterrupt();
// In an interrupt: true if its priority lets it call the kernel (5..15).
bool interruptMayCallKernel();

// Prepare `task` so that its first switch-in calls entry(argument) on the
// given stack (stackWords 32-bit words, lowest address first; the kernel took
// it from its heap). If entry returns, the port calls kernel::taskReturned().
// The context goes into task->portContext. False if the port cannot make one.
bool initTaskContext(TaskControlBlock* task, std::uint32_t* stack, std::uint32_t stackWords, TaskEntry entry,
                     void* argument);
// The task has ended and will never run again: free what initTaskContext
// took (nothing on the chip). Called by the idle task, never for the running
// task.
void releaseTaskContext(TaskControlBlock* task);

// Start the tick, run kernel::currentTask(); never returns.
[[noreturn]] void startScheduler();
// Request a context switch. From a task with interrupts unmasked it happens
// before this returns; from an interrupt or inside a critical section it
// happens when the processor returns to task level / the mask is lowered.
void requestSwitch();
// Called by the idle task when no other task is ready: wait for the next
// interrupt (the chip may simply return; the host jumps its clock).
void idleWait();
// Account for the time of one kernel service (the host charges virtual
// cycles; the chip does nothing).
void chargeKernelCall();
// A kernel service was used in a way the firmware never does: stop the board
// with a message naming the service and the problem (the port adds which
// task or interrupt made the call).
[[noreturn]] void fault(const char* call, const char* problem);

}  // namespace port

// ------------------------------------------------------------ core provides

// The tick interrupt's work; true if a context switch is due.
bool tickHandler();
// Choose the task to run next (call with kernel interrupts masked, from the
// switch handler); the result is currentTask().
void switchContext();
TaskControlBlock* currentTask();
// A task entry function returned, which tasks must never do.
[[noreturn]] void taskReturned();

}  // namespace kernel
