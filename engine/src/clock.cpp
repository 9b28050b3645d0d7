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

Clock::EventId Clock::insert(Cycles at, Action&& action) {
  if (at < now_) at = now_;
  std::size_t pos = queue_.size();
  if (pos >= kMaxPending) throw std::length_error("more than 16M events pending");
  EventId id = nextId_++;
  // A new event is usually among the soonest (the next bit of a wire, the
  // next tick): its place is found from the back, past the entries due
  // before it (every entry due in its cycle was scheduled before it).
  const Entry* queue = queue_.data();
  while (pos > 0 && queue[pos - 1].at <= at) --pos;
  if (pos == queue_.size())
    queue_.emplace_back(at, id, std::move(action));
  else
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(pos), Entry(at, id, std::move(action)));
  queueChanged();
  return id;
}

// The events to cancel are near their cycle, so among the last entries.
void Clock::cancel(EventId id) {
  if (id == 0) return;
  for (std::size_t i = queue_.size(); i-- > 0;) {
    if (queue_[i].id == id) {
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
      queueChanged();
      return;
    }
  }
}

void Clock::deliverDue(Cycles upTo) {
  while (nextAt_ <= upTo && !queue_.empty()) {
    Entry& next = queue_.back();
    if (next.at > now_) now_ = next.at;
    {
      // Taken off the queue before it runs: it may schedule, cancel or
      // advance meanwhile, and an action cancelling itself finds nothing.
      Action action = std::move(next.action);
      queue_.pop_back();
      queueChanged();
      action();
    }
    if (hook_ != nullptr) hook_(hookContext_);
  }
}

void Clock::advance(Cycles delta) {
  Cycles target = now_ + delta;
  deliverDue(target);
  if (target > now_) now_ = target;
}

bool Clock::advanceToNextEvent() {
  if (queue_.empty()) return false;
  Cycles at = nextAt_;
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
  now_ = 0;
}

}  // namespace engine
