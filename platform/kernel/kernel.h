// The kernel core's own view of its objects: the task control block, the
// heap figures and the inspection calls used by ports, tests and tools.
// Firmware code never includes this; it sees cmsis_os.h and task.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FreeRTOS.h"
#include "kernel_list.h"
#include "port.h"
#include "task.h"

namespace kernel {

// Bytes a task control block takes from the heap, on every target: the size
// of the chip kernel's control block with a 16-character name, notifications
// and mutex bookkeeping. Our own block must fit in it.
constexpr std::size_t kTaskControlBlockBytes = 92;
// Bytes a mail queue's control part takes from the heap besides its slots,
// in-use markers and blocks: the chip kernel's mail, queue and pool control
// blocks together.
constexpr std::size_t kMailControlBytes = 104;
// Heap allocations are aligned to and rounded up to this; each carries a
// header of the same size.
constexpr std::size_t kHeapAlignment = 8;
constexpr std::size_t kHeapBlockHeaderBytes = 8;
constexpr std::size_t kTaskNameLength = 16;

constexpr std::uint32_t kIdleStackWords = configMINIMAL_STACK_SIZE;
constexpr std::uint32_t kTimerStackWords = configTIMER_TASK_STACK_DEPTH;
constexpr UBaseType_t kIdlePriority = 0;
constexpr UBaseType_t kTimerPriority = configTIMER_TASK_PRIORITY;

enum class TaskState : std::uint8_t {
  kReady,       // in a ready list (the running task too)
  kDelayed,     // blocked with a wake tick
  kBlocked,     // blocked without a time limit
  kTerminated,  // ended, waiting for the idle task to free it
};

}  // namespace kernel

struct TaskControlBlock {
  void* portContext;              // first word: the port's saved context
  kernel::ListNode stateNode;     // ready, delayed, blocked or terminated list
  kernel::ListNode eventNode;     // waiters of a mail queue, or pending ready
  std::uint64_t wakeTick;         // while delayed
  std::uint32_t* stack;
  std::uint32_t stackWords;
  std::uint32_t notifyCount;
  std::uint8_t priority;
  kernel::TaskState state;
  std::uint8_t notifyWaiting;
  std::uint8_t pendingReady;      // readied by an interrupt while the scheduler was suspended
  char name[kernel::kTaskNameLength];
};

namespace kernel {

static_assert(sizeof(TaskControlBlock) <= kTaskControlBlockBytes, "control block outgrew its heap budget");

// Inspection (tests, tools, ports).
const char* taskName(const TaskControlBlock* task);
TaskState taskState(const TaskControlBlock* task);
bool schedulerStarted();
// Tasks the kernel knows (created and not yet freed), in creation order.
std::size_t taskCount();
TaskControlBlock* taskAt(std::size_t index);

// Heap inspection: the arena's address range.
bool heapOwns(const void* pointer);
// Free and minimum-ever-free bytes, read without a kernel call's cost or
// side effects (for the runner between slices).
std::size_t heapFreeBytes();
std::size_t heapMinimumEverFreeBytes();

// Back to the state before the first kernel call: no tasks, an empty heap,
// the scheduler not started. The port must have dropped its contexts.
void resetForTests();

}  // namespace kernel
