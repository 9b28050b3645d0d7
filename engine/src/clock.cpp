#include "engine/clock.h"

#include <limits>
#include <stdexcept>

namespace engine {

// GCC checks that the board's clock is a constant, initialised before any
// code runs; the constant constructor makes it so for any compiler.
#if defined(__GNUC__) && !defined(__clang__)
#define GPSCLOCK_CONSTINIT __constinit
#elif defined(__clang__)
#define GPSCLOCK_CONSTINIT [[clang::require_constant_initialization]]
#else
#define GPSCLOCK_CONSTINIT
#endif

namespace detail {
GPSCLOCK_CONSTINIT Clock theBoardClock;
}  // namespace detail

Clock::~Clock() {
  clear();
  std::allocator<Entry>().deallocate(queue_, capacity_);
}

void Clock::grow() {
  std::size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
  Entry* fresh = std::allocator<Entry>().allocate(capacity);
  for (std::size_t i = 0; i < size_; ++i) {
    new (&fresh[i]) Entry(std::move(queue_[i]));
    queue_[i].~Entry();
  }
  std::allocator<Entry>().deallocate(queue_, capacity_);
  queue_ = fresh;
  capacity_ = capacity;
}

void Clock::erase(std::size_t index) {
  for (std::size_t i = index; i + 1 < size_; ++i) queue_[i] = std::move(queue_[i + 1]);
  popBack();
}

void Clock::popBack() { queue_[--size_].~Entry(); }

void Clock::clear() {
  while (size_ > 0) popBack();
}

Clock::EventId Clock::insert(Cycles at, Action&& action) {
  if (at < now_) at = now_;
  std::size_t pos = size_;
  if (pos >= kMaxPending) throw std::length_error("more than 16M events pending");
  EventId id = nextId_++;
  if (size_ == capacity_) grow();
  // A new event is usually among the soonest (the next bit of a wire, the
  // next tick): its place is found from the back, past the entries due
  // before it (every entry due in its cycle was scheduled before it).
  while (pos > 0 && queue_[pos - 1].at <= at) --pos;
  if (pos == size_) {
    new (&queue_[size_]) Entry(at, id, std::move(action));
  } else {
    new (&queue_[size_]) Entry(std::move(queue_[size_ - 1]));
    for (std::size_t i = size_ - 1; i > pos; --i) queue_[i] = std::move(queue_[i - 1]);
    queue_[pos] = Entry(at, id, std::move(action));
  }
  ++size_;
  queueChanged();
  return id;
}

// The events to cancel are near their cycle, so among the last entries.
void Clock::cancel(EventId id) {
  if (id == 0) return;
  for (std::size_t i = size_; i-- > 0;) {
    if (queue_[i].id == id) {
      erase(i);
      queueChanged();
      return;
    }
  }
}

void Clock::deliverDue(Cycles upTo) {
  while (nextAt_ <= upTo && size_ != 0) {
    Entry& next = queue_[size_ - 1];
    if (next.at > now_) now_ = next.at;
    {
      // Taken off the queue before it runs: it may schedule, cancel or
      // advance meanwhile, and an action cancelling itself finds nothing.
      Action action = std::move(next.action);
      popBack();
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
  if (size_ == 0) return false;
  Cycles at = nextAt_;
  if (at > now_) now_ = at;
  deliverDue(now_);
  return true;
}

void Clock::setDispatchHook(DispatchHook hook) {
  if (hook) {
    hookFunction_ = std::make_unique<DispatchHook>(std::move(hook));
    setDispatchHook([](void* self) { (*static_cast<Clock*>(self)->hookFunction_)(); }, this);
  } else {
    setDispatchHook(nullptr, nullptr);
    hookFunction_.reset();
  }
}

void Clock::setDispatchHook(RawDispatchHook hook, void* context) {
  hook_ = hook;
  hookContext_ = context;
}

void Clock::reset() {
  clear();
  nextAt_ = ~Cycles{0};
  now_ = 0;
}

}  // namespace engine
