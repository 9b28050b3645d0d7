// The kernel's host port: tasks are fibers, the tick is a clock event every
// millisecond that pends SysTick in the simulated core, and the switch is
// the PendSV handler, which changes fibers. The runner (tests, the
// simulator) drives it all through hostport.h.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fiber.h"
#include "hostport.h"
#include "kernel.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/cost_model.h"

namespace hostport {

namespace {

using detail::Fiber;

constexpr std::size_t kTaskStackBytes = 256 * 1024;
constexpr std::size_t kResetStackBytes = 1024 * 1024;

struct TaskFiber : Fiber {
  kernel::TaskEntry entry = nullptr;
  void* argument = nullptr;
  TaskControlBlock* task = nullptr;
  char name[32] = "";
  ~TaskFiber() { detail::destroyFiber(*this); }
};

struct ResetFiber : Fiber {
  ~ResetFiber() { detail::destroyFiber(*this); }
};

struct HostState {
  Fiber runner;  // whoever called runUntil; its stack is the thread's own
  std::unique_ptr<ResetFiber> reset;
  std::vector<std::unique_ptr<TaskFiber>> tasks;
  Fiber* running = &runner;
  Fiber* resume = nullptr;  // where the next runUntil continues
  void (*resetEntry)() = nullptr;
  bool firmware = false;
  bool halted = false;
  std::string haltMessage;
  bool stopPending = false;
  SwitchObserver observer;
};

// Never destroyed: fibers still suspended at exit keep their stacks, so
// what their frames hold is not taken for leaked.
HostState& theState = *new HostState;
HostState& state() { return theState; }

// Looked up once: these are called on every kernel service and switch.
mcu::CpuCore& theCore = mcu::cpuCore();
engine::Clock& theClock = engine::boardClock();
mcu::CpuCore& core() { return theCore; }

void switchTo(Fiber& to, bool fromEnds = false) {
  HostState& s = state();
  Fiber* from = s.running;
  s.running = &to;
  detail::switchFiber(*from, to, fromEnds);
}

// From firmware: give the processor back to the runner.
void toRunner(bool forGood) {
  HostState& s = state();
  s.resume = s.running;
  s.firmware = false;
  core().suspendDispatch(true);
  switchTo(s.runner, forGood);
}

// Fault messages are put together in static storage: the fiber that stops
// is abandoned, so nothing on its stack may own memory.
char faultText[512];

const char* exceptionName(IRQn_Type irq, char* buffer, std::size_t size) {
  switch (irq) {
    case PendSV_IRQn:
      return "PendSV";
    case SysTick_IRQn:
      return "SysTick";
    case HardFault_IRQn:
      return "HardFault";
    default:
      std::snprintf(buffer, size, "IRQ %d", static_cast<int>(irq));
      return buffer;
  }
}

// "<what> (<where the firmware is>)" into faultText.
const char* withContext(const char* what) {
  HostState& s = state();
  char who[64];
  std::snprintf(who, sizeof who, "code outside the firmware");
  if (s.running == s.reset.get()) std::snprintf(who, sizeof who, "main before the scheduler started");
  for (auto& t : s.tasks) {
    if (t.get() == s.running) std::snprintf(who, sizeof who, "task \"%s\"", kernel::taskName(t->task));
  }
  if (core().inHandler()) {
    char irqName[16];
    std::snprintf(faultText, sizeof faultText, "%s (in the %s handler, interrupting %s)", what,
                  exceptionName(core().activeIrq(), irqName, sizeof irqName), who);
  } else {
    std::snprintf(faultText, sizeof faultText, "%s (in %s)", what, who);
  }
  return faultText;
}

[[noreturn]] void haltForGood(const char* message) {
  halt(message);
  // Only reached on the runner's side, where there is nothing to return to.
  std::fprintf(stderr, "virtual board halted outside the firmware: %s\n", message);
  std::abort();
}

// SysTick's reload as the chip port loads it: one tick of core clock
// cycles, from the clock tree as configured when the scheduler starts.
std::uint32_t tickReload = 72'000 - 1;

// The counter runs on the core clock, so its period in virtual time follows
// a later change of the core clock as on the chip. Worked out again only
// when the core clock or the reload changed, not at every tick.
engine::Cycles tickPeriod() {
  static std::uint32_t periodHz = 0;
  static std::uint32_t periodReload = 0;
  static engine::Cycles period = 0;
  if (SystemCoreClock != periodHz || tickReload != periodReload || period == 0) {
    periodHz = SystemCoreClock;
    periodReload = tickReload;
    period = mcu::coreToVirtualCycles(std::uint64_t{tickReload} + 1);
  }
  return period;
}

void scheduleTick(engine::Cycles at) {
  theClock.scheduleAt(at, [at] {
    core().setPending(SysTick_IRQn);
    scheduleTick(at + tickPeriod());
  });
}

void sysTickHandler() {
  kernel::port::chargeKernelCall();
  std::uint32_t mask = kernel::port::raiseInterruptMask();
  if (kernel::tickHandler()) kernel::port::requestSwitch();
  kernel::port::restoreInterruptMask(mask);
}

void pendSvHandler() {
  if (!kernel::schedulerStarted()) return;
  mcu::charge(engine::costModel().contextSwitch);
  std::uint32_t mask = kernel::port::raiseInterruptMask();
  kernel::switchContext();
  kernel::port::restoreInterruptMask(mask);
  TaskControlBlock* next = kernel::currentTask();
  auto* to = static_cast<TaskFiber*>(next->portContext);
  HostState& s = state();
  if (to == s.running) return;
  auto* from = static_cast<TaskFiber*>(s.running);
  bool fromEnds = kernel::taskState(from->task) == kernel::TaskState::kTerminated;
  if (s.observer) s.observer(hostport::theClock.now(), next);
  switchTo(*to, fromEnds);
}

void taskBody(Fiber* fiber) {
  detail::fiberStarted();
  auto* self = static_cast<TaskFiber*>(fiber);
  if (core().activeIrq() == PendSV_IRQn) core().returnFromException();
  // Interrupts held back since the first kernel call are taken here, when
  // the first task runs.
  kernel::port::enableInterrupts();
  self->entry(self->argument);
  kernel::taskReturned();
}

void resetBody(Fiber*) {
  detail::fiberStarted();
  state().resetEntry();
  haltForGood("the reset entry (main) returned");
}

}  // namespace

// ------------------------------------------------------------ runner side

void startReset(void (*entry)()) {
  HostState& s = state();
  if (s.reset != nullptr) {
    halt("startReset: the firmware was started already (call resetForTests first)");
    return;
  }
  if (entry == nullptr) {
    halt("startReset: null reset entry");
    return;
  }
  auto fiber = std::make_unique<ResetFiber>();
  if (!detail::createFiber(*fiber, kResetStackBytes, resetBody)) {
    halt("startReset: no memory for the reset context's stack");
    return;
  }
  fiber->label = "main (the reset context)";
  s.reset = std::move(fiber);
  s.resetEntry = entry;
  s.resume = s.reset.get();
  core().suspendDispatch(true);
}

RunResult runUntil(engine::Cycles until) {
  HostState& s = state();
  engine::Clock& clock = engine::boardClock();
  if (s.firmware) haltForGood("runUntil called from firmware code");
  if (s.halted) return {RunResult::Reason::kHalted, clock.now()};
  if (s.resume == nullptr) return {RunResult::Reason::kNotStarted, clock.now()};
  if (until <= clock.now()) return {RunResult::Reason::kReachedTime, clock.now()};
  s.stopPending = true;
  engine::Clock::EventId stop = clock.scheduleAt(until, [] {
    HostState& st = state();
    st.stopPending = false;
    if (st.firmware) toRunner(false);
  });
  s.firmware = true;
  core().suspendDispatch(false);
  switchTo(*s.resume);
  if (s.halted) {
    if (s.stopPending) clock.cancel(stop);
    s.stopPending = false;
    return {RunResult::Reason::kHalted, clock.now()};
  }
  return {RunResult::Reason::kReachedTime, clock.now()};
}

void halt(const char* message) {
  HostState& s = state();
  if (!s.halted) {
    s.halted = true;
    s.haltMessage = message != nullptr ? message : "halted";
  }
  if (s.firmware) {
    toRunner(true);
    std::abort();  // a halted board is never resumed
  }
}

bool halted() { return state().halted; }
std::string haltMessage() { return state().haltMessage; }
void setSwitchObserver(SwitchObserver observer) { state().observer = std::move(observer); }
bool inFirmware() { return state().firmware; }

void resetForTests() {
  HostState& s = state();
  if (s.firmware) haltForGood("resetForTests called from firmware code");
  s.tasks.clear();
  s.reset.reset();
  s.running = &s.runner;
  s.resume = nullptr;
  s.resetEntry = nullptr;
  s.halted = false;
  s.haltMessage.clear();
  s.stopPending = false;
  s.observer = nullptr;
  kernel::resetForTests();
  core().reset();
  engine::boardClock().reset();
}

}  // namespace hostport

// ---------------------------------------------------------- the kernel port

namespace kernel::port {

using hostport::state;

void disableInterrupts() { hostport::core().setBasepri(kKernelInterruptCeiling); }
void enableInterrupts() { hostport::core().setBasepri(0); }

std::uint32_t raiseInterruptMask() {
  std::uint32_t previous = hostport::core().basepri();
  if (previous == 0 || previous > kKernelInterruptCeiling) {
    hostport::core().setBasepri(kKernelInterruptCeiling);
  }
  return previous;
}

void restoreInterruptMask(std::uint32_t previous) {
  hostport::core().setBasepri(static_cast<std::uint8_t>(previous));
}

bool inInterrupt() { return hostport::core().inHandler(); }

bool interruptMayCallKernel() {
  return hostport::core().priority(hostport::core().activeIrq()) >= kKernelInterruptCeiling;
}

bool initTaskContext(TaskControlBlock* task, std::uint32_t*, std::uint32_t, TaskEntry entry, void* argument) {
  auto fiber = std::make_unique<hostport::TaskFiber>();
  if (!hostport::detail::createFiber(*fiber, hostport::kTaskStackBytes, hostport::taskBody)) return false;
  fiber->entry = entry;
  fiber->argument = argument;
  fiber->task = task;
  std::snprintf(fiber->name, sizeof fiber->name, "task \"%s\"", task->name);
  fiber->label = fiber->name;
  task->portContext = fiber.get();
  state().tasks.push_back(std::move(fiber));
  return true;
}

void releaseTaskContext(TaskControlBlock* task) {
  auto& tasks = state().tasks;
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if ((*it)->task == task) {
      tasks.erase(it);
      break;
    }
  }
  task->portContext = nullptr;
}

void startScheduler() {
  auto& s = state();
  if (s.reset == nullptr || s.running != s.reset.get()) {
    fault("osKernelStart", "must be called from the reset context (hostport::startReset)");
  }
  mcu::CpuCore& core = hostport::core();
  core.setHandler(PendSV_IRQn, hostport::pendSvHandler);
  core.setHandler(SysTick_IRQn, hostport::sysTickHandler);
  core.setPriority(PendSV_IRQn, configLIBRARY_LOWEST_INTERRUPT_PRIORITY);
  core.setPriority(SysTick_IRQn, configLIBRARY_LOWEST_INTERRUPT_PRIORITY);
  hostport::tickReload = SystemCoreClock / configTICK_RATE_HZ - 1u;
  hostport::scheduleTick(hostport::theClock.now() + hostport::tickPeriod());
  TaskControlBlock* first = currentTask();
  if (s.observer) s.observer(hostport::theClock.now(), first);
  hostport::switchTo(*static_cast<hostport::TaskFiber*>(first->portContext), true);
  std::abort();  // the reset context never runs again
}

void requestSwitch() {
  hostport::core().setPending(PendSV_IRQn);
  hostport::core().dispatch();
}

void idleWait() {
  if (!hostport::theClock.advanceToNextEvent()) fault("idle task", "no event is pending: the board would sleep for ever");
}

void chargeKernelCall() { mcu::charge(engine::costModel().kernelCall); }

void fault(const char* call, const char* problem) {
  char what[256];
  std::snprintf(what, sizeof what, "%s: %s", call, problem);
  hostport::haltForGood(hostport::withContext(what));
}

}  // namespace kernel::port

extern "C" void vPortYieldFromISR(void) { kernel::port::requestSwitch(); }

extern "C" void platformHalt(const char* where) {
  char what[256];
  std::snprintf(what, sizeof what, "fault handler %s reached", where != nullptr ? where : "?");
  hostport::haltForGood(hostport::withContext(what));
}
