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

Clock::Slot& Clock::slot(std::uint32_t index) {
  return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)];
}

std::uint32_t Clock::takeSlot() {
  if (!freeSlots_.empty()) {
    std::uint32_t index = freeSlots_.back();
    freeSlots_.pop_back();
    return index;
  }
  if (slotCount_ >= (std::uint32_t{1} << kSlotBits)) throw std::length_error("more than 16M events pending");
  if ((slotCount_ >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Slot[]>(std::size_t{1} << kChunkBits));
  return slotCount_++;
}

Clock::EventId Clock::scheduleAt(Cycles at, Action action) {
  if (at < now_) at = now_;
  if (nextSeq_ >> kSeqBits != 0) throw std::length_error("2^40 events scheduled on one clock");
  std::uint32_t index = takeSlot();
  EventId id = nextSerial_++ << kSlotBits | index;
  Slot& s = slot(index);
  s.id = id;
  s.action = std::move(action);
  push(Entry{at, nextSeq_++ << kSlotBits | index});
  return id;
}

// The queue is sorted latest first, so the next event is the last entry.
// A new event is usually among the soonest (the next bit of a wire, the
// next tick): it goes in from the back, moving up the few entries due
// before it, in one pass.
void Clock::push(Entry entry) {
  queue_.push_back(entry);
  Entry* queue = queue_.data();
  std::size_t at = queue_.size() - 1;
  for (; at > 0 && earlier(queue[at - 1], entry); --at) queue[at] = queue[at - 1];
  queue[at] = entry;
  nextAt_ = queue_.back().at;
}

// Takes the next entry off the queue; its slot is the caller's to free.
Clock::Entry Clock::pop() {
  Entry top = queue_.back();
  queue_.pop_back();
  nextAt_ = queue_.empty() ? ~Cycles{0} : queue_.back().at;
  return top;
}

// Inline in its callers: it runs before every delivery and time query.
[[gnu::always_inline]] inline void Clock::dropCancelledTop() {
  while (!queue_.empty() && slot(queue_.back().slot()).id == 0) {
    freeSlots_.push_back(pop().slot());
  }
}

void Clock::cancel(EventId id) {
  std::uint64_t index = id & ((EventId{1} << kSlotBits) - 1);
  if (id == 0 || index >= slotCount_) return;  // never made
  Slot& s = slot(static_cast<std::uint32_t>(index));
  if (s.id != id) return;  // delivered, dropped or running
  s.id = 0;
  s.action = nullptr;
}

Cycles Clock::nextEventAt() {
  dropCancelledTop();
  return queue_.empty() ? std::numeric_limits<Cycles>::max() : queue_.back().at;
}

bool Clock::hasPendingEvents() { return nextEventAt() != std::numeric_limits<Cycles>::max(); }

void Clock::deliverDue(Cycles upTo) {
  for (;;) {
    dropCancelledTop();
    if (queue_.empty() || queue_.back().at > upTo) return;
    Entry top = pop();
    // The action runs in its slot, which stays taken (and its id spent)
    // until it returns: it may schedule, cancel or advance meanwhile.
    std::uint32_t index = top.slot();
    Slot& s = slot(index);
    s.id = 0;
    if (top.at > now_) now_ = top.at;
    s.action();
    s.action = nullptr;
    freeSlots_.push_back(index);
    if (hook_ != nullptr) hook_(hookContext_);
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

void Clock::setDispatchHook(DispatchHook hook) {
  hookFunction_ = std::move(hook);
  if (hookFunction_) {
    setDispatchHook([](void* self) { static_cast<Clock*>(self)->hookFunction_(); }, this);
  } else {
    setDispatchHook(nullptr, nullptr);
  }
}

void Clock::setDispatchHook(RawDispatchHook hook, void* context) {
  hook_ = hook;
  hookContext_ = context;
}

void Clock::reset() {
  queue_.clear();
  nextAt_ = ~Cycles{0};
  chunks_.clear();
  slotCount_ = 0;
  freeSlots_.clear();
  now_ = 0;
  nextSeq_ = 0;
}

}  // namespace engine
