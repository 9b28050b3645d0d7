/*
 * Drives the PPS net through events on the board clock and records the firmware's side with a
 * wrapped interrupt handler and a task switch observer. The log and the start cycle are function
 * statics that last for the process. Interrupts and switches before their watch is installed go
 * unrecorded.
 */
#include "board_probe.h"

#include <memory>

#include "board/main.h"
#include "board/stm32f1xx_it.h"
#include "hostport.h"
#include "kernel.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "vboard/wiring.h"

namespace vboardtest {

PulseSource::PulseSource()
    : net_(mcu::pin(vboard::wiring::kPps.port, vboard::wiring::kPps.index)), driver_(net_.addDriver("test PPS")) {
  net_.drive(driver_, engine::Drive::Low);
}

void PulseSource::rise(engine::Cycles at) {
  // The event holds this object's address, so the source must outlive its scheduled edges.
  engine::boardClock().scheduleAt(at, [this] { net_.drive(driver_, engine::Drive::High); });
}

void PulseSource::fall(engine::Cycles at) {
  engine::boardClock().scheduleAt(at, [this] { net_.drive(driver_, engine::Drive::Low); });
}

void PulseSource::pulse(engine::Cycles at, engine::Cycles width) {
  rise(at);
  fall(at + width);
}

namespace {

std::vector<PpsInterrupt>& interrupts() {
  static std::vector<PpsInterrupt> log;
  return log;
}

std::uint32_t notifications(TaskHandle_t task) { return task != nullptr ? task->notifyCount : 0; }

// The first three fields are taken before the handler runs and the notification counts after it,
// so an entry shows what the interrupt met and what it left.
void loggedExti4() {
  PpsInterrupt entry{engine::boardClock().now(), kernel::schedulerStarted(), kernel::taskCount(), 0, 0};
  EXTI4_IRQHandler();
  entry.clockTaskNotifications = notifications(clockTaskHandle);
  entry.defaultTaskNotifications = notifications(defaultTaskHandle);
  interrupts().push_back(entry);
}

engine::Cycles& startCycle() {
  static engine::Cycles at = 0;
  return at;
}

void poll(std::shared_ptr<std::function<bool()>> condition, std::shared_ptr<std::function<void()>> probe,
          engine::Cycles period, engine::Cycles giveUpAt) {
  if ((*condition)()) {
    (*probe)();
    return;
  }
  // With period 10 and a limit of 100, a check at 90 books one at 100, which books no more; the
  // probe then never runs.
  if (engine::boardClock().now() + period <= giveUpAt) {
    engine::boardClock().scheduleIn(period, [=] { poll(condition, probe, period, giveUpAt); });
  }
}

}  // namespace

void logPpsInterrupts() { mcu::cpuCore().setHandler(EXTI4_IRQn, loggedExti4); }

const std::vector<PpsInterrupt>& ppsInterrupts() { return interrupts(); }

engine::Cycles schedulerStart() { return startCycle(); }

void when(std::function<bool()> condition, std::function<void()> probe, engine::Cycles period,
          engine::Cycles giveUpAt) {
  // The first check runs inside this call, so the probe may run before it returns.
  poll(std::make_shared<std::function<bool()>>(std::move(condition)),
       std::make_shared<std::function<void()>>(std::move(probe)), period, giveUpAt);
}

void watchSchedulerStart(std::function<void(engine::Cycles)> atStart) {
  hostport::setSwitchObserver([atStart](engine::Cycles at, TaskHandle_t) {
    // Zero means not yet seen, so later switches leave the first cycle in place.
    if (startCycle() == 0) {
      startCycle() = at;
      if (atStart) {
        atStart(at);
      }
    }
  });
}

}  // namespace vboardtest
