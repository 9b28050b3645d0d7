#include "sim/clock.h"

#include <limits>

namespace sim {

Clock& boardClock() {
  static Clock clock;
  return clock;
}

Clock::EventId Clock::scheduleAt(Cycles at, Action action) {
  if (at < now_) at = now_;
  EventId id = nextId_++;
  queue_.push(Event{at, nextSeq_++, id, std::move(action)});
  return id;
}

void Clock::cancel(EventId id) { cancelled_.insert(id); }

void Clock::dropCancelledTop() {
  while (!queue_.empty() && !cancelled_.empty()) {
    auto it = cancelled_.find(queue_.top().id);
    if (it == cancelled_.end()) return;
    cancelled_.erase(it);
    queue_.pop();
  }
}

Cycles Clock::nextEventAt() {
  dropCancelledTop();
  return queue_.empty() ? std::numeric_limits<Cycles>::max() : queue_.top().at;
}

bool Clock::hasPendingEvents() { return nextEventAt() != std::numeric_limits<Cycles>::max(); }

void Clock::deliverDue(Cycles upTo) {
  for (;;) {
    dropCancelledTop();
    if (queue_.empty() || queue_.top().at > upTo) return;
    // Copy out before running: the action may schedule or advance.
    Event ev = queue_.top();
    queue_.pop();
    if (ev.at > now_) now_ = ev.at;
    ev.action();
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
  queue_ = {};
  cancelled_.clear();
  now_ = 0;
  nextSeq_ = 0;
}

}  // namespace sim
