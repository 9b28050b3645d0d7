/*
 * Delivers scheduled actions in order of cycle, then of scheduling. The heap holds small entries
 * that point to slots, and a slot holds the action and its id. An id of 0 marks a cancelled event,
 * whose entry stays in the heap until it reaches the top.
 */
#include "sim/clock.h"

#include <algorithm>
#include <limits>

namespace sim {

namespace detail {

Clock* builtBoardClock = nullptr;

Clock& buildBoardClock() {
  static Clock clock;
  builtBoardClock = &clock;
  return clock;
}

}  // namespace detail

Clock::EventId Clock::scheduleAt(Cycles at, Action action) {
  if (at < now_) at = now_;
  std::uint32_t slot;
  if (freeSlots_.empty()) {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  // The serial in the high bits keeps an old id from matching a later event in the same slot.
  EventId id = nextSerial_++ << kSlotBits | slot;
  slots_[slot].id = id;
  slots_[slot].action = std::move(action);
  heap_.push_back(Entry{at, nextSeq_++, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return id;
}

void Clock::cancel(EventId id) {
  std::uint64_t slot = id & ((EventId{1} << kSlotBits) - 1);
  if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;  // delivered, dropped or never made
  // The slot is not freed yet, because its heap entry still refers to it; dropCancelledTop() frees
  // it.
  slots_[slot].id = 0;
  slots_[slot].action = nullptr;
}

// Takes the top entry off the heap into `top`; its slot is the caller's to free.
void Clock::pop(Entry& top) {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  top = heap_.back();
  heap_.pop_back();
}

void Clock::dropCancelledTop() {
  while (!heap_.empty() && slots_[heap_.front().slot].id == 0) {
    Entry top;
    pop(top);
    freeSlots_.push_back(top.slot);
  }
}

Cycles Clock::nextEventAt() {
  dropCancelledTop();
  return heap_.empty() ? std::numeric_limits<Cycles>::max() : heap_.front().at;
}

bool Clock::hasPendingEvents() { return nextEventAt() != std::numeric_limits<Cycles>::max(); }

void Clock::deliverDue(Cycles upTo) {
  for (;;) {
    dropCancelledTop();
    if (heap_.empty() || heap_.front().at > upTo) return;
    Entry top;
    pop(top);
    // Out of its slot before running: the action may schedule or advance.
    Action action = std::move(slots_[top.slot].action);
    slots_[top.slot].id = 0;
    slots_[top.slot].action = nullptr;
    freeSlots_.push_back(top.slot);
    // An action that advanced the clock itself may have moved now_ past this event, and time must
    // not go back.
    if (top.at > now_) now_ = top.at;
    action();
    if (dispatchHook_) dispatchHook_();
  }
}

void Clock::advance(Cycles delta) {
  Cycles target = now_ + delta;
  deliverDue(target);
  // Nested advances may already have gone beyond target.
  if (target > now_) now_ = target;
}

bool Clock::advanceToNextEvent() {
  Cycles at = nextEventAt();
  if (at == std::numeric_limits<Cycles>::max()) return false;
  if (at > now_) now_ = at;
  deliverDue(now_);
  return true;
}

// nextSerial_ is left running, so ids from before the reset stay stale.
void Clock::reset() {
  heap_.clear();
  slots_.clear();
  freeSlots_.clear();
  now_ = 0;
  nextSeq_ = 0;
}

}  // namespace sim
