// Tasks, ready lists, the tick, delays and notifications.
//
// Ready tasks of one priority form a ring with a cursor at the task chosen
// last; every selection at that priority moves the cursor one step, so equal
// priorities take turns, and a task made ready joins at the end of the turn.
// The running task stays in its ready list.
#include <cstring>
#include <new>

#include "cmsis_os.h"
#include "kernel_internal.h"

extern "C" {
TaskControlBlock* volatile kernelCurrentTcb = nullptr;
}

namespace kernel {

namespace {

constexpr std::size_t kMaxTasks = 32;
// Critical nesting before the scheduler runs: leaving a critical section
// then never unmasks, so the kernel interrupts stay masked until the first
// task runs.
constexpr std::uint32_t kNestingBeforeStart = 0x40000000u;

struct ReadyList {
  List tasks;
  ListNode* cursor = &tasks.head;
  std::uint32_t count = 0;
};

ReadyList ready[configMAX_PRIORITIES];
std::uint32_t readyPriorities = 0;  // bit per priority with a ready task
List delayed;                       // by wake tick, earliest first
List blocked;                       // without time limit
List terminated;                    // waiting for the idle task
List pendingReady;                  // readied while the scheduler was suspended (event nodes)
TaskControlBlock* registry[kMaxTasks];
std::size_t registryCount = 0;
std::uint64_t ticks = 0;
std::uint32_t pendedTicks = 0;
std::uint32_t suspendCount = 0;
bool yieldPending = false;
bool started = false;
std::uint32_t criticalNesting = kNestingBeforeStart;
char problemText[96];

// The lowest word of every task stack. Stacks grow down, so a task that runs
// past its stack overwrites this word before the heap record and the block
// below it; the check at every switch away from the task catches that
// before the task runs again.
constexpr std::uint32_t kStackGuard = 0x5AC3A55Au;

TaskControlBlock* current() { return kernelCurrentTcb; }

bool stackGuardIntact(const TaskControlBlock* task) { return task->stack[0] == kStackGuard; }

[[noreturn]] void stackOverflowed(TaskControlBlock* task) {
  vApplicationStackOverflowHook(task, task->name);
  badUseNamingTask("stack check", "task ", task, " ran past the end of its stack");
}

void addReady(TaskControlBlock* task) {
  ReadyList& list = ready[task->priority];
  task->state = TaskState::kReady;
  List::insertBefore(list.cursor, &task->stateNode);
  ++list.count;
  readyPriorities |= 1u << task->priority;
}

void removeReady(TaskControlBlock* task) {
  ReadyList& list = ready[task->priority];
  if (list.cursor == &task->stateNode) list.cursor = task->stateNode.prev;
  List::unlink(&task->stateNode);
  if (--list.count == 0) readyPriorities &= ~(1u << task->priority);
}

// After every task due no later than this one. A task that wakes after
// all the others (its delay as long as theirs or longer) goes straight to
// the end, without the walk past them.
void insertDelayed(TaskControlBlock* task) {
  ListNode* pos = delayed.end();
  if (!delayed.empty() && taskOfStateNode(pos->prev)->wakeTick > task->wakeTick) {
    pos = delayed.first();
    while (taskOfStateNode(pos)->wakeTick <= task->wakeTick) pos = pos->next;
  }
  List::insertBefore(pos, &task->stateNode);
}

TaskControlBlock* selectAt(std::uint32_t priority) {
  ReadyList& list = ready[priority];
  ListNode* next = list.cursor->next;
  // Past the head to the first task. A select rather than a branch: where
  // the ring wraps is hard to foresee with several tasks taking turns.
  ListNode* first = list.tasks.first();
  next = next == list.tasks.end() ? first : next;
  list.cursor = next;
  return taskOfStateNode(next);
}

std::uint32_t highestReadyPriority() { return 31u - static_cast<std::uint32_t>(__builtin_clz(readyPriorities)); }

// One tick of time; true if the running task should give way.
bool advanceTick() {
  ++ticks;
  bool switchDue = false;
  while (!delayed.empty()) {
    TaskControlBlock* task = taskOfStateNode(delayed.first());
    if (task->wakeTick > ticks) break;
    List::unlink(&task->stateNode);
    if (task->eventNode.linked()) List::unlink(&task->eventNode);
    addReady(task);
    if (task->priority >= current()->priority) switchDue = true;
  }
  if (ready[current()->priority].count > 1) switchDue = true;  // time slice
  if (yieldPending) switchDue = true;
  return switchDue;
}

void copyName(char* to, const char* from) {
  std::size_t i = 0;
  if (from != nullptr) {
    for (; i + 1 < kTaskNameLength && from[i] != '\0'; ++i) to[i] = from[i];
  }
  to[i] = '\0';
}

void appendText(std::size_t& used, const char* text) {
  while (*text != '\0' && used + 1 < sizeof problemText) problemText[used++] = *text++;
  problemText[used] = '\0';
}

void freeTerminatedTasks() {
  for (;;) {
    // Looked at unmasked first: only a task (never an interrupt) adds to
    // the list, so the usual case, nothing to free, changes no mask.
    if (terminated.empty()) return;
    TaskControlBlock* task = nullptr;
    enterCritical();
    if (!terminated.empty()) {
      task = taskOfStateNode(terminated.first());
      List::unlink(&task->stateNode);
      for (std::size_t i = 0; i < registryCount; ++i) {
        if (registry[i] == task) {
          for (std::size_t j = i + 1; j < registryCount; ++j) registry[j - 1] = registry[j];
          --registryCount;
          break;
        }
      }
    }
    exitCritical();
    if (task == nullptr) return;
    port::chargeKernelCall();
    port::releaseTaskContext(task);
    heapFree(task->stack, "idle task");
    heapFree(task, "idle task");
  }
}

void idleTask(const void*) {
  for (;;) {
    freeTerminatedTasks();
    if (ready[kIdlePriority].count > 1) {
      port::chargeKernelCall();
      port::requestSwitch();
    } else {
      port::idleWait();
    }
  }
}

// Without software timers the service task has nothing to do, ever.
void timerServiceTask(const void*) {
  for (;;) ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
}

}  // namespace

// ------------------------------------------------------------------ helpers

void enterKernel() {
  port::chargeKernelCall();
  if (!started) port::disableInterrupts();
}

void enterCritical() {
  port::disableInterrupts();
  ++criticalNesting;
}

void exitCritical() {
  if (--criticalNesting == 0) port::enableInterrupts();
}

void badUse(const char* call, const char* problem) { port::fault(call, problem); }

void badUseNamingTask(const char* call, const char* before, const TaskControlBlock* task, const char* after) {
  std::size_t used = 0;
  problemText[0] = '\0';
  appendText(used, before);
  appendText(used, "\"");
  appendText(used, task->name);
  appendText(used, "\"");
  appendText(used, after);
  port::fault(call, problemText);
}

void forbidInterrupt(const char* call) {
  if (port::inInterrupt()) badUse(call, "called from an interrupt handler");
}

void requireTask(const char* call) {
  forbidInterrupt(call);
  if (!started) badUse(call, "called before the scheduler started (no task is running)");
}

void requireKernelInterrupt(const char* call) {
  if (port::inInterrupt() && !port::interruptMayCallKernel()) {
    badUse(call, "called from an interrupt of priority 0..4, above the kernel's ceiling of 5");
  }
}

bool validTask(const TaskControlBlock* task) {
  for (std::size_t i = 0; i < registryCount; ++i) {
    if (registry[i] == task) return task->state != TaskState::kTerminated;
  }
  return false;
}

void blockCurrent(std::uint32_t timeout) {
  TaskControlBlock* task = current();
  removeReady(task);
  if (timeout == kForever) {
    task->state = TaskState::kBlocked;
    blocked.pushBack(&task->stateNode);
  } else {
    task->state = TaskState::kDelayed;
    task->wakeTick = ticks + timeout;
    insertDelayed(task);
  }
  port::requestSwitch();
}

bool unblock(TaskControlBlock* task) {
  if (task->eventNode.linked()) List::unlink(&task->eventNode);
  if (suspendCount != 0) {
    // The lists stay as they are until xTaskResumeAll.
    task->pendingReady = 1;
    pendingReady.pushBack(&task->eventNode);
  } else {
    List::unlink(&task->stateNode);
    addReady(task);
  }
  bool outranks = current() != nullptr && task->priority > current()->priority;
  if (outranks) yieldPending = true;
  return outranks;
}

bool schedulerSuspended() { return suspendCount != 0; }
std::uint64_t tickCount64() { return ticks; }

// ----------------------------------------------------------- port interface

bool tickHandler() {
  if (suspendCount != 0) {
    ++pendedTicks;
    return false;
  }
  return advanceTick();
}

void switchContext() {
  TaskControlBlock* leaving = current();
  if (leaving != nullptr && !stackGuardIntact(leaving)) stackOverflowed(leaving);
  if (suspendCount != 0) {
    yieldPending = true;
    return;
  }
  yieldPending = false;
  kernelCurrentTcb = selectAt(highestReadyPriority());
}

TaskControlBlock* currentTask() { return current(); }

void taskReturned() {
  badUseNamingTask("task entry", "task ", current(), " returned from its entry function");
}

// ---------------------------------------------------------------- inspection

const char* taskName(const TaskControlBlock* task) { return task != nullptr ? task->name : ""; }
TaskState taskState(const TaskControlBlock* task) { return task->state; }
bool schedulerStarted() { return started; }
std::size_t taskCount() { return registryCount; }
TaskControlBlock* taskAt(std::size_t index) { return index < registryCount ? registry[index] : nullptr; }

void resetForTests() {
  for (auto& list : ready) {
    list.tasks.clear();
    list.cursor = &list.tasks.head;
    list.count = 0;
  }
  readyPriorities = 0;
  delayed.clear();
  blocked.clear();
  terminated.clear();
  pendingReady.clear();
  registryCount = 0;
  ticks = 0;
  pendedTicks = 0;
  suspendCount = 0;
  yieldPending = false;
  started = false;
  criticalNesting = kNestingBeforeStart;
  kernelCurrentTcb = nullptr;
  heapReset();
}

// ------------------------------------------------------------- task creation

TaskControlBlock* createTask(const char* name, TaskEntry entry, void* argument, std::uint32_t stackWords,
                             std::uint32_t priority) {
  if (stackWords > configTOTAL_HEAP_SIZE / sizeof(std::uint32_t)) return nullptr;
  if (registryCount == kMaxTasks) return nullptr;
  auto* stack = static_cast<std::uint32_t*>(heapAllocate(stackWords * sizeof(std::uint32_t)));
  if (stack == nullptr) return nullptr;
  void* block = heapAllocate(kTaskControlBlockBytes);
  if (block == nullptr) {
    heapFree(stack, "task creation");
    return nullptr;
  }
  auto* task = ::new (block) TaskControlBlock();
  stack[0] = kStackGuard;
  task->stack = stack;
  task->stackWords = stackWords;
  task->priority = static_cast<std::uint8_t>(priority);
  copyName(task->name, name);
  if (!port::initTaskContext(task, stack, stackWords, entry, argument)) {
    heapFree(block, "task creation");
    heapFree(stack, "task creation");
    return nullptr;
  }
  enterCritical();
  registry[registryCount++] = task;
  addReady(task);
  exitCritical();
  if (started && task->priority > current()->priority) port::requestSwitch();
  return task;
}

[[noreturn]] void startScheduler() {
  if (createTask("IDLE", idleTask, nullptr, kIdleStackWords, kIdlePriority) == nullptr) {
    badUse("osKernelStart", "the heap is too short for the idle task");
  }
  if (createTask("Tmr Svc", timerServiceTask, nullptr, kTimerStackWords, kTimerPriority) == nullptr) {
    badUse("osKernelStart", "the heap is too short for the timer service task");
  }
  port::disableInterrupts();
  started = true;
  ticks = 0;
  criticalNesting = 0;
  kernelCurrentTcb = selectAt(highestReadyPriority());
  port::startScheduler();
}

}  // namespace kernel

using kernel::TaskState;

// ------------------------------------------------------------ CMSIS threads

extern "C" osStatus osKernelStart(void) {
  kernel::enterKernel();
  kernel::forbidInterrupt("osKernelStart");
  if (kernel::started) kernel::badUse("osKernelStart", "the scheduler is already running");
  kernel::startScheduler();
}

extern "C" int32_t osKernelRunning(void) {
  kernel::enterKernel();
  return kernel::started ? 1 : 0;
}

extern "C" osThreadId osThreadCreate(const osThreadDef_t* def, void* argument) {
  kernel::enterKernel();
  kernel::forbidInterrupt("osThreadCreate");
  if (def == nullptr) kernel::badUse("osThreadCreate", "null thread definition");
  if (def->pthread == nullptr) kernel::badUse("osThreadCreate", "thread definition without an entry function");
  if (def->tpriority < osPriorityIdle || def->tpriority > osPriorityRealtime) {
    kernel::badUse("osThreadCreate", "priority outside osPriorityIdle..osPriorityRealtime");
  }
  std::uint32_t words = def->stacksize != 0 ? def->stacksize : configMINIMAL_STACK_SIZE;
  auto priority = static_cast<std::uint32_t>(def->tpriority - osPriorityIdle);
  return kernel::createTask(def->name, def->pthread, argument, words, priority);
}

extern "C" osThreadId osThreadGetId(void) {
  kernel::enterKernel();
  return kernel::started ? kernel::current() : nullptr;
}

extern "C" osStatus osThreadTerminate(osThreadId thread) {
  kernel::enterKernel();
  kernel::requireTask("osThreadTerminate");
  if (thread == nullptr) kernel::badUse("osThreadTerminate", "null task handle");
  if (!kernel::validTask(thread)) kernel::badUse("osThreadTerminate", "the handle is not a live task");
  if (thread != kernel::current()) {
    kernel::badUseNamingTask("osThreadTerminate", "ending another task (", thread, ") is not supported");
  }
  if (kernel::suspendCount != 0) kernel::badUse("osThreadTerminate", "called with the scheduler suspended");
  kernel::enterCritical();
  kernel::removeReady(thread);
  thread->state = TaskState::kTerminated;
  kernel::terminated.pushBack(&thread->stateNode);
  kernel::port::requestSwitch();
  kernel::exitCritical();
  kernel::badUse("osThreadTerminate", "the ended task ran again");
}

// -------------------------------------------------------------------- delays

extern "C" osStatus osDelay(uint32_t millisec) {
  kernel::enterKernel();
  kernel::requireTask("osDelay");
  if (kernel::suspendCount != 0) kernel::badUse("osDelay", "called with the scheduler suspended");
  kernel::enterCritical();
  kernel::blockCurrent(millisec != 0 ? millisec : 1);
  kernel::exitCritical();
  return osOK;
}

extern "C" osStatus osDelayUntil(uint32_t* previousWake, uint32_t millisec) {
  kernel::enterKernel();
  kernel::requireTask("osDelayUntil");
  if (previousWake == nullptr) kernel::badUse("osDelayUntil", "null previous wake time");
  if (kernel::suspendCount != 0) kernel::badUse("osDelayUntil", "called with the scheduler suspended");
  kernel::enterCritical();
  auto now = static_cast<TickType_t>(kernel::ticks);
  TickType_t elapsed = now - *previousWake;  // wraps with the tick count
  *previousWake += millisec;
  if (elapsed < millisec) {
    kernel::blockCurrent(millisec - elapsed);
  } else {
    kernel::port::requestSwitch();  // late: no wait, but others of this priority get their turn
  }
  kernel::exitCritical();
  return osOK;
}

// Does nothing: the kernel stops the board after it. The firmware may
// bring its own, to say so on its console first.
extern "C" __attribute__((weak)) void vApplicationStackOverflowHook(TaskHandle_t, char*) {}

// Reads only: a fault handler may call it whatever state the kernel is in.
extern "C" TaskHandle_t xTaskFindOverflowedStack(void) {
  for (std::size_t i = 0; i < kernel::registryCount; ++i) {
    if (!kernel::stackGuardIntact(kernel::registry[i])) return kernel::registry[i];
  }
  return nullptr;
}

extern "C" char* pcTaskGetName(TaskHandle_t xTaskToQuery) { return xTaskToQuery->name; }

extern "C" TickType_t xTaskGetTickCount(void) {
  kernel::enterKernel();
  return static_cast<TickType_t>(kernel::ticks);
}

// ------------------------------------------------------------- notifications

extern "C" uint32_t ulTaskNotifyTake(BaseType_t clearCountOnExit, TickType_t ticksToWait) {
  kernel::enterKernel();
  kernel::requireTask("ulTaskNotifyTake");
  TaskControlBlock* self = kernel::current();
  kernel::enterCritical();
  if (self->notifyCount == 0) {
    self->notifyWaiting = 1;
    if (ticksToWait > 0) {
      if (kernel::suspendCount != 0) kernel::badUse("ulTaskNotifyTake", "would block with the scheduler suspended");
      kernel::blockCurrent(ticksToWait == portMAX_DELAY ? kernel::kForever : ticksToWait);
    }
  }
  kernel::exitCritical();
  kernel::enterCritical();
  std::uint32_t taken = self->notifyCount;
  if (taken != 0) self->notifyCount = clearCountOnExit != pdFALSE ? 0 : taken - 1;
  self->notifyWaiting = 0;
  kernel::exitCritical();
  return taken;
}

extern "C" void vTaskNotifyGiveFromISR(TaskHandle_t task, BaseType_t* higherPriorityTaskWoken) {
  kernel::enterKernel();
  kernel::requireKernelInterrupt("vTaskNotifyGiveFromISR");
  if (task == nullptr) kernel::badUse("vTaskNotifyGiveFromISR", "null task handle");
  if (!kernel::validTask(task)) kernel::badUse("vTaskNotifyGiveFromISR", "the handle is not a live task");
  std::uint32_t mask = kernel::port::raiseInterruptMask();
  ++task->notifyCount;
  if (task->notifyWaiting != 0 && (task->state == TaskState::kDelayed || task->state == TaskState::kBlocked) &&
      task->pendingReady == 0) {
    task->notifyWaiting = 0;
    if (kernel::unblock(task) && higherPriorityTaskWoken != nullptr) *higherPriorityTaskWoken = pdTRUE;
  }
  kernel::port::restoreInterruptMask(mask);
}

// ------------------------------------------------------- scheduler control

extern "C" void vTaskSuspendAll(void) {
  kernel::enterKernel();
  kernel::forbidInterrupt("vTaskSuspendAll");
  ++kernel::suspendCount;
}

extern "C" BaseType_t xTaskResumeAll(void) {
  kernel::enterKernel();
  kernel::forbidInterrupt("xTaskResumeAll");
  if (kernel::suspendCount == 0) kernel::badUse("xTaskResumeAll", "called without vTaskSuspendAll");
  BaseType_t yielded = pdFALSE;
  kernel::enterCritical();
  if (--kernel::suspendCount == 0 && kernel::started) {
    while (!kernel::pendingReady.empty()) {
      TaskControlBlock* task = kernel::taskOfEventNode(kernel::pendingReady.first());
      kernel::List::unlink(&task->eventNode);
      kernel::List::unlink(&task->stateNode);
      task->pendingReady = 0;
      kernel::addReady(task);
      if (task->priority >= kernel::current()->priority) kernel::yieldPending = true;
    }
    for (; kernel::pendedTicks > 0; --kernel::pendedTicks) {
      if (kernel::advanceTick()) kernel::yieldPending = true;
    }
    if (kernel::yieldPending) {
      yielded = pdTRUE;
      kernel::port::requestSwitch();
    }
  }
  kernel::exitCritical();
  return yielded;
}

extern "C" void taskYIELD(void) {
  kernel::enterKernel();
  kernel::requireTask("taskYIELD");
  kernel::port::requestSwitch();
}
