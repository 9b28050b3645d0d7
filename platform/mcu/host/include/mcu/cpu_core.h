// The simulated Cortex-M3 core: exception priorities, pending and enable
// bits, BASEPRI masking and the dispatch of handlers on virtual time.
//
// Handlers run on the stack of whatever was interrupted (a task fiber or the
// reset context), as on the chip. Dispatch happens after every clock event
// (the clock's dispatch hook), whenever masking is lowered and when an
// interrupt is enabled; a handler runs
// if it is enabled, pending, not masked by BASEPRI and outranks the current
// execution priority. Priorities are 0 (most urgent) to 15; system
// exceptions use their negative IRQn numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "stm32f1xx_hal.h"

namespace mcu {

using Handler = void (*)();

class CpuCore {
 public:
  static constexpr int kFirstIrq = -14;
  static constexpr int kIrqCount = 43;  // device interrupts 0..42
  // activeIrq() while no handler runs (thread mode).
  static constexpr IRQn_Type kThreadMode = static_cast<IRQn_Type>(-16);

  CpuCore();

  // Vector table: the board's start-up code fills it.
  void setHandler(IRQn_Type irq, Handler handler);
  Handler handler(IRQn_Type irq) const;
  // The start-up code's catch-all for vectors the firmware leaves empty. An
  // entry holding it counts as no handler of the firmware's own.
  void setDefaultHandler(Handler handler) { defaultHandler_ = handler; }
  bool hasOwnHandler(IRQn_Type irq) const {
    Handler h = handler(irq);
    return h != nullptr && h != defaultHandler_;
  }

  void setPriority(IRQn_Type irq, std::uint8_t priority);  // 0..15
  std::uint8_t priority(IRQn_Type irq) const;
  void enable(IRQn_Type irq);
  void disable(IRQn_Type irq);
  bool enabled(IRQn_Type irq) const;
  // Called by peripherals at the event's cycle. Inline: the kernel's tick
  // and switch requests come through here.
  void setPending(IRQn_Type irq) {
    if (!validIrq(irq)) return reportInvalidPending();
    int slot = slotOf(irq);
    pending_ |= std::uint64_t{1} << slot;
    // Most urgent priority first; on a tie the lower exception number.
    if ((enabled_ >> slot & 1) != 0 &&
        (priority_[slot] < readyPriority_ || (priority_[slot] == readyPriority_ && slot < readySlot_))) {
      readyPriority_ = priority_[slot];
      readySlot_ = slot;
    }
  }
  void clearPending(IRQn_Type irq);
  bool pending(IRQn_Type irq) const;

  // BASEPRI: 0 masks nothing; n masks every priority >= n. Inline: every
  // kernel call raises and restores it.
  void setBasepri(std::uint8_t value) {
    std::uint8_t before = basepri_;
    basepri_ = value & 0x0F;
    // Only lowering the mask (0 masks nothing) can let a pending handler in.
    bool lowered = before != 0 && (basepri_ == 0 || basepri_ > before);
    if (lowered) dispatch();
  }
  std::uint8_t basepri() const { return basepri_; }

  // Runs every handler that may run now, most urgent first. Inline for
  // the usual case of nothing to take: a pending interrupt that the
  // current priority holds back costs one comparison.
  void dispatch() {
    if (mayTake() && !dispatchSuspended_) dispatchPending();
  }
  // True while a handler is running (the firmware is "in an interrupt").
  bool inHandler() const { return activeDepth_ > 0; }
  IRQn_Type activeIrq() const;

  // Back to power-on state (no handlers, nothing pending or enabled).
  void reset();

  // For the kernel's host port at fiber switches. A task entered for the
  // first time leaves the PendSV handler that switched to it, as its first
  // action; while the runner (not the firmware) has the processor, handlers
  // wait.
  void returnFromException() {
    --activeDepth_;
    updateActivePriority();
  }
  void suspendDispatch(bool suspended) { dispatchSuspended_ = suspended; }

 private:

  static constexpr int kSlots = kIrqCount - kFirstIrq;  // exception numbers 1..58
  static int slotOf(IRQn_Type irq) { return static_cast<int>(irq) - kFirstIrq; }
  // Every exception number of the core and this chip's 43 interrupts,
  // except the reserved system numbers -9..-6 and -3.
  static bool validIrq(IRQn_Type irq) {
    int n = static_cast<int>(irq);
    constexpr std::uint64_t kReserved = 0xFull << (-9 - kFirstIrq) | 1ull << (-3 - kFirstIrq);
    return n >= kFirstIrq && n < kIrqCount && ((kReserved >> (n - kFirstIrq)) & 1) == 0;
  }
  [[gnu::cold]] static void reportInvalidPending();
  void dispatchPending();
  static bool configurablePriority(IRQn_Type irq);
  static constexpr int kThreadPriority = 16;  // below every configurable priority
  static constexpr int kNoneReady = kThreadPriority + 1;
  // Whether the most urgent pending and enabled exception outranks the
  // running handler (or thread mode, 16) and the BASEPRI mask.
  bool mayTake() const { return readyPriority_ < activePriority_ && (basepri_ == 0 || readyPriority_ < basepri_); }
  void updateActivePriority() { activePriority_ = activeDepth_ > 0 ? active_[activeDepth_ - 1].priority : kThreadPriority; }
  // Works out the most urgent pending and enabled exception again after
  // bits or priorities changed other than by setPending().
  void updateReady();
  void takeException(int slot);
  void installDispatchHook();

  struct Active {
    int slot;
    int priority;
  };

  Handler handlers_[kSlots] = {};
  Handler defaultHandler_ = nullptr;
  int priority_[kSlots] = {};        // NMI -2 and HardFault -1 are fixed
  std::uint64_t enabled_ = 0;        // bit per slot; system exceptions always on
  std::uint64_t pending_ = 0;        // bit per slot
  std::uint8_t basepri_ = 0;
  Active active_[kSlots] = {};
  int activeDepth_ = 0;
  // Kept with every change of the above, so that dispatch() is a test or
  // two: the most urgent pending and enabled exception (kNoneReady if none)
  // and the priority of the running handler (kThreadPriority if none).
  int readyPriority_ = kNoneReady;
  int readySlot_ = kSlots;
  int activePriority_ = kThreadPriority;
  // While the runner (not the firmware) has the processor, handlers wait.
  bool dispatchSuspended_ = false;
};

CpuCore& cpuCore();

// Reports a misuse the real chip would punish (an enabled interrupt without
// a handler, a pin used before its clock is on, ...), on the simulator's own
// log, never the firmware console. Counted per kind.
void reportMisuse(const std::string& what);
std::uint64_t misuseCount();
// The counts by kind (the misuse's text), within a fixed bound.
const std::map<std::string, std::uint64_t>& misuseByKind();

}  // namespace mcu
