#include "mcu/cpu_core.h"

#include <cstdio>
#include <map>

#include "mcu/charge.h"
#include "engine/clock.h"
#include "engine/cost_model.h"
#include "engine/violation_tally.h"

namespace mcu {

namespace {

constexpr int kNmiPriority = -2;
constexpr int kHardFaultPriority = -1;

std::uint64_t bit(int slot) { return std::uint64_t{1} << slot; }

// System exceptions have no enable bit of their own in this model.
std::uint64_t systemExceptionBits() {
  std::uint64_t bits = 0;
  for (int irq = CpuCore::kFirstIrq; irq < 0; ++irq) bits |= bit(irq - CpuCore::kFirstIrq);
  return bits;
}

}  // namespace

CpuCore::CpuCore() { reset(); }

CpuCore& cpuCore() {
  static CpuCore core;
  return core;
}

bool CpuCore::configurablePriority(IRQn_Type irq) { return irq != NonMaskableInt_IRQn && irq != HardFault_IRQn; }

void CpuCore::installDispatchHook() {
  engine::boardClock().setDispatchHook([](void* core) { static_cast<CpuCore*>(core)->dispatch(); }, this);
}

void CpuCore::reset() {
  for (auto& h : handlers_) h = nullptr;
  defaultHandler_ = nullptr;
  for (auto& p : priority_) p = 0;
  priority_[slotOf(NonMaskableInt_IRQn)] = kNmiPriority;
  priority_[slotOf(HardFault_IRQn)] = kHardFaultPriority;
  enabled_ = systemExceptionBits();
  pending_ = 0;
  basepri_ = 0;
  activeDepth_ = 0;
  dispatchSuspended_ = false;
  updateReady();
  updateActivePriority();
  installDispatchHook();
}

void CpuCore::setHandler(IRQn_Type irq, Handler handler) {
  if (!validIrq(irq)) {
    reportMisuse("vector table entry for a reserved or unknown exception number");
    return;
  }
  handlers_[slotOf(irq)] = handler;
}

Handler CpuCore::handler(IRQn_Type irq) const { return validIrq(irq) ? handlers_[slotOf(irq)] : nullptr; }

void CpuCore::setPriority(IRQn_Type irq, std::uint8_t priority) {
  if (!validIrq(irq)) {
    reportMisuse("priority set for a reserved or unknown exception number");
    return;
  }
  if (!configurablePriority(irq)) return;  // fixed by the core; the write is ignored
  if (priority > 15) {
    reportMisuse("interrupt priority above 15 (only 4 priority bits exist)");
    priority &= 0x0F;
  }
  priority_[slotOf(irq)] = priority;
  updateReady();
}

std::uint8_t CpuCore::priority(IRQn_Type irq) const {
  if (!validIrq(irq)) return 0;
  int p = priority_[slotOf(irq)];
  return p < 0 ? 0 : static_cast<std::uint8_t>(p);
}

void CpuCore::enable(IRQn_Type irq) {
  if (!validIrq(irq) || irq < 0) {
    reportMisuse("enable of a system exception or an unknown interrupt number");
    return;
  }
  enabled_ |= bit(slotOf(irq));
  updateReady();
  dispatch();  // a pending interrupt is taken as soon as it is enabled
}

void CpuCore::disable(IRQn_Type irq) {
  if (!validIrq(irq) || irq < 0) {
    reportMisuse("disable of a system exception or an unknown interrupt number");
    return;
  }
  enabled_ &= ~bit(slotOf(irq));
  updateReady();
}

bool CpuCore::enabled(IRQn_Type irq) const { return validIrq(irq) && (enabled_ & bit(slotOf(irq))) != 0; }

void CpuCore::reportInvalidPending() { reportMisuse("pending set for a reserved or unknown exception number"); }

void CpuCore::clearPending(IRQn_Type irq) {
  if (!validIrq(irq)) return;
  pending_ &= ~bit(slotOf(irq));
  updateReady();
}

bool CpuCore::pending(IRQn_Type irq) const { return validIrq(irq) && (pending_ & bit(slotOf(irq))) != 0; }

void CpuCore::updateReady() {
  readyPriority_ = kNoneReady;
  readySlot_ = kSlots;
  // Lowest slot first, so that a tie keeps the lower exception number.
  for (std::uint64_t rest = pending_ & enabled_; rest != 0; rest &= rest - 1) {
    int slot = __builtin_ctzll(rest);
    if (priority_[slot] < readyPriority_) {
      readyPriority_ = priority_[slot];
      readySlot_ = slot;
    }
  }
}

void CpuCore::dispatchPending() {
  while (mayTake()) takeException(readySlot_);
}

void CpuCore::takeException(int slot) {
  pending_ &= ~bit(slot);
  updateReady();
  Handler h = handlers_[slot];
  if (h == nullptr) {
    reportMisuse("interrupt taken without a handler in the vector table");
    return;
  }
  active_[activeDepth_++] = Active{slot, priority_[slot]};
  activePriority_ = priority_[slot];
  charge(engine::costModel().interruptEntry);
  h();
  // A fiber switch inside the handler returns here on another task's stack;
  // every task left the processor inside the same kind of handler, so the
  // entry popped here is the one its own entry pushed.
  --activeDepth_;
  updateActivePriority();
}

IRQn_Type CpuCore::activeIrq() const {
  if (activeDepth_ == 0) return kThreadMode;
  return static_cast<IRQn_Type>(active_[activeDepth_ - 1].slot + kFirstIrq);
}

namespace {

engine::ViolationTally& misuseLog() {
  static engine::ViolationTally log;
  return log;
}

}  // namespace

void reportMisuse(const std::string& what) {
  engine::ViolationTally& log = misuseLog();
  log.add(what);
  // The first of each kind, with its time; the kinds are bounded, and so
  // are these lines.
  if (log.count(what) == 1)
    std::fprintf(stderr, "[mcu] misuse at %llu ns: %s\n",
                 static_cast<unsigned long long>(engine::cyclesToNs(engine::boardClock().now())), what.c_str());
}

std::uint64_t misuseCount() { return misuseLog().total(); }

const std::map<std::string, std::uint64_t>& misuseByKind() { return misuseLog().byKind(); }

}  // namespace mcu
