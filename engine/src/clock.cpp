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
  for (std::uint32_t i = 0; i < slotCount_; ++i) slots_[i].~Slot();
  std::allocator<Slot>().deallocate(slots_, slotCapacity_);
  std::allocator<Key>().deallocate(keys_, keyCapacity_);
}

void Clock::growSlots() {
  std::uint32_t capacity = slotCapacity_ == 0 ? 16 : 2 * slotCapacity_;
  Slot* fresh = std::allocator<Slot>().allocate(capacity);
  for (std::uint32_t i = 0; i < slotCount_; ++i) {
    new (&fresh[i]) Slot(std::move(slots_[i]));
    slots_[i].~Slot();
  }
  std::allocator<Slot>().deallocate(slots_, slotCapacity_);
  slots_ = fresh;
  slotCapacity_ = capacity;
}

void Clock::growKeys() {
  std::size_t capacity = keyCapacity_ == 0 ? 16 : 2 * keyCapacity_;
  Key* fresh = std::allocator<Key>().allocate(capacity);
  for (std::size_t i = 0; i < keyCount_; ++i) fresh[i] = keys_[i];
  std::allocator<Key>().deallocate(keys_, keyCapacity_);
  keys_ = fresh;
  keyCapacity_ = capacity;
}

std::uint32_t Clock::takeSlot() {
  if (freeSlot_ != kNoSlot) {
    std::uint32_t index = freeSlot_;
    freeSlot_ = slots_[index].nextFree;
    return index;
  }
  if (slotCount_ > kSlotMask) throw std::length_error("more than 16M events pending");
  if (slotCount_ == slotCapacity_) growSlots();
  new (&slots_[slotCount_]) Slot();
  return slotCount_++;
}

void Clock::freeSlot(std::uint32_t index) {
  slots_[index].id = 0;
  slots_[index].nextFree = freeSlot_;
  freeSlot_ = index;
}

Clock::EventId Clock::claimSlow() {
  if (nextSeq_ >> kSeqBits != 0) throw std::length_error("2^40 events scheduled on one clock");
  // Room for the key first: once the action is made, placing it cannot fail.
  if (keyCount_ == keyCapacity_) growKeys();
  std::uint32_t index = takeSlot();
  EventId id = nextSeq_++ << kSlotBits | index;
  slots_[index].id = id;
  return id;
}

// The events cancelled are near their cycle, so their keys among the last.
void Clock::cancel(EventId id) {
  std::uint32_t index = static_cast<std::uint32_t>(id & kSlotMask);
  if (id == 0 || index >= slotCount_ || slots_[index].id != id) return;  // never made, delivered or running
  // The queue is put right before the action is dropped: its destructor
  // may cancel or schedule too.
  Action dropped = std::move(slots_[index].action);
  freeSlot(index);
  std::size_t i = keyCount_;
  while (keys_[i - 1].id != id) --i;
  for (; i < keyCount_; ++i) keys_[i - 1] = keys_[i];
  --keyCount_;
  keysChanged();
}

void Clock::deliverDue(Cycles upTo) {
  while (nextAt_ <= upTo && keyCount_ != 0) {
    Key next = keys_[--keyCount_];
    keysChanged();
    if (next.at > now_) now_ = next.at;
    {
      std::uint32_t index = static_cast<std::uint32_t>(next.id & kSlotMask);
      Action action = std::move(slots_[index].action);
      freeSlot(index);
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
  if (keyCount_ == 0) return false;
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

// Every waiting action is dropped and its slot freed.
void Clock::clear() {
  while (keyCount_ > 0) {
    std::uint32_t index = static_cast<std::uint32_t>(keys_[--keyCount_].id & kSlotMask);
    keysChanged();
    Action dropped = std::move(slots_[index].action);
    freeSlot(index);
  }
}

void Clock::reset() {
  clear();
  now_ = 0;
}

}  // namespace engine
