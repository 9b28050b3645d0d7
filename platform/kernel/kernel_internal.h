// Shared by the kernel core's own source files only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.h"

namespace kernel {

// Entry of every kernel service: accounts its time and, until the scheduler
// runs, keeps the kernel interrupts masked.
void enterKernel();
void enterCritical();
void exitCritical();

// Stops the board for a misuse; `problem` may name a task.
[[noreturn]] void badUse(const char* call, const char* problem);
[[noreturn]] void badUseNamingTask(const char* call, const char* before, const TaskControlBlock* task,
                                   const char* after);

// A service that must not run in an interrupt.
void forbidInterrupt(const char* call);
// A service that must run in a task: stops the board when called from an
// interrupt or before the scheduler runs.
void requireTask(const char* call);
// A service that may run in an interrupt: stops the board when the calling
// interrupt is above the kernel's ceiling.
void requireKernelInterrupt(const char* call);

bool validTask(const TaskControlBlock* task);

// Blocks the running task (call inside a critical section; the switch
// happens on leaving it). kForever: no time limit.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
void blockCurrent(std::uint32_t ticks);
// Makes a blocked task ready (in a critical section or an interrupt);
// true if it outranks the running task.
bool unblock(TaskControlBlock* task);
bool schedulerSuspended();
std::uint64_t tickCount64();

// Heap without the service entry (for the kernel's own objects).
void* heapAllocate(std::size_t size);
void heapFree(void* block, const char* call);
void heapReset();

inline TaskControlBlock* taskOfStateNode(ListNode* node) {
  return reinterpret_cast<TaskControlBlock*>(reinterpret_cast<char*>(node) - offsetof(TaskControlBlock, stateNode));
}
inline TaskControlBlock* taskOfEventNode(ListNode* node) {
  return reinterpret_cast<TaskControlBlock*>(reinterpret_cast<char*>(node) - offsetof(TaskControlBlock, eventNode));
}

}  // namespace kernel
