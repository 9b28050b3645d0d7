#include "engine/clock.h"

#include <limits>
#include <stdexcept>

namespace engine {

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
    if (slots_.size() >= (std::size_t{1} << kSlotBits)) throw std::length_error("more than 16M events pending");
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  EventId id = nextSerial_++ << kSlotBits | slot;
  slots_[slot].id = id;
  slots_[slot].action = std::move(action);
  push(Entry{at, nextSeq_++, slot});
  return id;
}

// The heap, by hand: a hole moves instead of entries swapping.
void Clock::push(const Entry& entry) {
  std::size_t hole = heap_.size();
  heap_.push_back(entry);
  while (hole > 0) {
    std::size_t parent = (hole - 1) / 2;
    if (!earlier(entry, heap_[parent])) break;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  heap_[hole] = entry;
  nextAt_ = heap_.front().at;
}

// Takes the top entry off the heap; its slot is the caller's to free.
Clock::Entry Clock::pop() {
  Entry top = heap_.front();
  Entry last = heap_.back();
  heap_.pop_back();
  std::size_t size = heap_.size();
  if (size > 0) {
    std::size_t hole = 0;
    for (;;) {
      std::size_t child = 2 * hole + 1;
      if (child >= size) break;
      if (child + 1 < size && earlier(heap_[child + 1], heap_[child])) ++child;
      if (!earlier(heap_[child], last)) break;
      heap_[hole] = heap_[child];
      hole = child;
    }
    heap_[hole] = last;
  }
  nextAt_ = size > 0 ? heap_.front().at : ~Cycles{0};
  return top;
}

// Inline in its callers: it runs before every delivery and time query.
[[gnu::always_inline]] inline void Clock::dropCancelledTop() {
  while (!heap_.empty() && slots_[heap_.front().slot].id == 0) {
    freeSlots_.push_back(pop().slot);
  }
}

void Clock::cancel(EventId id) {
  std::uint64_t slot = id & ((EventId{1} << kSlotBits) - 1);
  if (id == 0 || slot >= slots_.size() || slots_[slot].id != id) return;  // delivered, dropped or never made
  slots_[slot].id = 0;
  slots_[slot].action = nullptr;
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
    Entry top = pop();
    // Out of its slot before running: the action may schedule or advance.
    Action action = std::move(slots_[top.slot].action);
    slots_[top.slot].id = 0;
    slots_[top.slot].action = nullptr;
    freeSlots_.push_back(top.slot);
    if (top.at > now_) now_ = top.at;
    action();
    if (dispatchHook_) dispatchHook_();
  }
}

void Clock::advance(Cycles delta) {
  Cycles target = now_ + delta;
  deliverDue(target);
  if (target > now_) now_ = target;
}

bool Clock::advanceToNextEvent() {
  Cycles at = nextEventAt();
  if (at == std::numeric_limits<Cycles>::max()) return false;
  if (at > now_) now_ = at;
  deliverDue(now_);
  return true;
}

void Clock::reset() {
  heap_.clear();
  nextAt_ = ~Cycles{0};
  slots_.clear();
  freeSlots_.clear();
  now_ = 0;
  nextSeq_ = 0;
}

}  // namespace engine
