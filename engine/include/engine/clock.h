// Virtual time of the board, counted in cycles of the 72 MHz core.
//
// Everything that happens on the board is an event at a cycle count. Events
// at the same cycle run in the order they were scheduled. Time only moves
// forward, through advance() (a costed operation of the running code) or
// advanceToNextEvent() (the idle path when every task waits).
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace engine {

using Cycles = std::uint64_t;

constexpr Cycles kCoreHz = 72'000'000;
constexpr Cycles kCyclesPerMs = kCoreHz / 1000;
constexpr Cycles kCyclesPerUs = kCoreHz / 1'000'000;

constexpr Cycles msToCycles(std::uint64_t ms) { return ms * kCyclesPerMs; }
constexpr Cycles usToCycles(std::uint64_t us) { return us * kCyclesPerUs; }
// One UART frame (start bit, 8 data bits, stop bit) at 9600 baud:
// 7 500 cycles a bit, 75 000 cycles (about 1.04 ms) a byte, 960 bytes/s.
constexpr Cycles kUartBitCycles9600 = kCoreHz / 9600;
constexpr Cycles kUartByteCycles9600 = 10 * kUartBitCycles9600;
// Nanoseconds from cycles (1 cycle = 13.888... ns), rounded down.
constexpr std::uint64_t cyclesToNs(Cycles c) { return c * 1000 / 72; }

class Clock {
 public:
  using EventId = std::uint64_t;
  class Action;
  // Called after every delivered event; the CPU core uses it to take
  // interrupts that the event made pending.
  using DispatchHook = std::function<void()>;
  using RawDispatchHook = void (*)(void* context);

  Cycles now() const { return now_; }

  // Schedules an action at an absolute cycle (clamped to now). Throws
  // std::length_error when 2^24 events are pending already (or after 2^40
  // events scheduled in all). A callable is made into its action where the
  // action waits, so its captures are written once.
  EventId scheduleAt(Cycles at, Action action);
  EventId scheduleIn(Cycles delay, Action action);
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  EventId scheduleAt(Cycles at, F&& f);
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  EventId scheduleIn(Cycles delay, F&& f) {
    return scheduleAt(now_ + delay, std::forward<F>(f));
  }
  void cancel(EventId id);

  // Moves time forward by delta cycles, delivering every event that falls
  // inside. Re-entrant: an event's action (or an interrupt it causes) may
  // itself advance the clock.
  void advance(Cycles delta);
  // Moves time forward by delta if no event falls inside, and returns true;
  // otherwise changes nothing and returns false.
  // Inline because every costed operation of the running code takes it.
  bool advanceIfQuiet(Cycles delta) {
    if (now_ + delta >= nextAt_) return false;
    now_ += delta;
    return true;
  }
  // Jumps to the next pending event and delivers everything due then.
  // Returns false if no event is pending.
  bool advanceToNextEvent();
  // Cycle of the earliest pending event, or UINT64_MAX if none.
  Cycles nextEventAt() const { return nextAt_; }
  bool hasPendingEvents() const;

  void setDispatchHook(DispatchHook hook);
  // The same as a plain function and its context (the CPU core's, taken
  // after every event).
  void setDispatchHook(RawDispatchHook hook, void* context);

  // Drops every event and sets time back to 0 (for tests that reuse a clock).
  void reset();

  // Constant: the board's clock is a global that start-up code of other
  // files may use before any constructor of theirs runs.
  constexpr Clock() = default;
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

 private:
  // The queue is an array of 16-byte keys sorted latest first (the cycle,
  // then the id), so the next event is the last key and a new one, usually
  // among the soonest, goes in from the back past a key or two. The
  // actions wait in slots of their own, which keys name by index; a
  // callable is made in its slot, and an action is moved out of it when
  // due, so it runs off the queue and may schedule (even grow the slots),
  // cancel or advance. An id is the scheduling sequence number
  // over the slot index: it orders events of the same cycle, finds the
  // slot at once, and is never reused (not even across reset()), so a
  // stale id matches nothing. A cancelled event leaves the queue at once,
  // so the last key is always due. The storage is plain arrays (a
  // std::vector has no constant constructor in C++17).
  static constexpr int kSlotBits = 24;
  static constexpr int kSeqBits = 64 - kSlotBits;
  static constexpr std::uint32_t kSlotMask = (std::uint32_t{1} << kSlotBits) - 1;
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  struct Key {
    Cycles at;
    EventId id;
  };
  struct Slot;
  // Scheduling is in two steps, so that an action can be made in its
  // slot between them: an id and its slot, then the key in its place.
  // Both inline: every schedule takes them, and the usual case (a free
  // slot and room for the key) is a few loads and stores; the rest is
  // claimSlow().
  EventId claim();
  EventId claimSlow();
  void place(Cycles at, EventId id);
  void deliverDue(Cycles upTo);
  std::uint32_t takeSlot();
  void freeSlot(std::uint32_t index);
  void growSlots();
  void growKeys();
  void keysChanged() { nextAt_ = keyCount_ == 0 ? ~Cycles{0} : keys_[keyCount_ - 1].at; }
  void clear();

  Cycles now_ = 0;
  Cycles nextAt_ = ~Cycles{0};  // the next event's cycle, or never
  std::uint64_t nextSeq_ = 1;   // from 1: no id is 0
  Key* keys_ = nullptr;         // latest first
  std::size_t keyCount_ = 0;
  std::size_t keyCapacity_ = 0;
  Slot* slots_ = nullptr;
  std::uint32_t slotCount_ = 0;  // slots made (taken or free)
  std::uint32_t slotCapacity_ = 0;
  std::uint32_t freeSlot_ = kNoSlot;  // head of the free slots' list
  RawDispatchHook hook_ = nullptr;
  void* hookContext_ = nullptr;
  std::unique_ptr<DispatchHook> hookFunction_;
};

// What an event runs: any callable taking nothing. Small ones (a few
// pointers of captures) are held in place, so scheduling one allocates
// nothing; larger ones go to the heap.
class Clock::Action {
 public:
  Action() = default;
  Action(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Action> &&
                                              !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  Action(F&& f) {
    emplace(std::forward<F>(f));
  }
  // Makes `f` the action of this one, which must be empty.
  template <class F>
  void emplace(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<Fn>) {
      new (storage_) Fn(std::forward<F>(f));
      ops_ = &kInlineOps<Fn>;
    } else {
      *reinterpret_cast<Fn**>(storage_) = new Fn(std::forward<F>(f));
      ops_ = &kHeapOps<Fn>;
    }
  }
  Action(Action&& other) noexcept { take(other); }
  Action& operator=(Action&& other) noexcept {
    if (this != &other) {
      clear();
      take(other);
    }
    return *this;
  }
  Action& operator=(std::nullptr_t) {
    clear();
    return *this;
  }
  ~Action() { clear(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() const { ops_->call(const_cast<unsigned char*>(storage_)); }

 private:
  static constexpr std::size_t kInline = 40;
  // `move` and `destroy` are null where copying the bytes does (captures
  // of pointers and numbers, the usual case, and the heap's pointer).
  struct Ops {
    void (*call)(void* storage);
    void (*move)(void* from, void* to);  // move-construct at `to`, destroy `from`
    void (*destroy)(void* storage);
  };
  template <class Fn>
  static constexpr bool kTrivial = std::is_trivially_copyable_v<Fn> && std::is_trivially_destructible_v<Fn>;
  template <class Fn>
  static void moveInline(void* from, void* to) {
    new (to) Fn(std::move(*static_cast<Fn*>(from)));
    static_cast<Fn*>(from)->~Fn();
  }
  template <class Fn>
  static void destroyInline(void* s) {
    static_cast<Fn*>(s)->~Fn();
  }
  template <class Fn>
  static constexpr Ops kInlineOps = {
      [](void* s) { (*static_cast<Fn*>(s))(); },
      kTrivial<Fn> ? nullptr : &moveInline<Fn>,
      kTrivial<Fn> ? nullptr : &destroyInline<Fn>,
  };
  template <class Fn>
  static constexpr Ops kHeapOps = {
      [](void* s) { (**static_cast<Fn**>(s))(); },
      nullptr,
      [](void* s) { delete *static_cast<Fn**>(s); },
  };
  void take(Action& other) {
    ops_ = other.ops_;
    if (ops_ == nullptr) return;
    if (ops_->move != nullptr)
      ops_->move(other.storage_, storage_);
    else
      std::memcpy(storage_, other.storage_, kInline);
    other.ops_ = nullptr;
  }
  void clear() {
    if (ops_ != nullptr && ops_->destroy != nullptr) ops_->destroy(storage_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kInline] = {};
  const Ops* ops_ = nullptr;
};

struct Clock::Slot {
  EventId id = 0;  // 0 while free
  std::uint32_t nextFree = kNoSlot;
  Action action;
};

inline bool Clock::hasPendingEvents() const { return keyCount_ != 0; }

inline Clock::EventId Clock::claim() {
  std::uint32_t index = freeSlot_;
  if (__builtin_expect(index == kNoSlot || keyCount_ == keyCapacity_ || nextSeq_ >> kSeqBits != 0, 0)) {
    return claimSlow();
  }
  freeSlot_ = slots_[index].nextFree;
  EventId id = nextSeq_++ << kSlotBits | index;
  slots_[index].id = id;
  return id;
}

inline void Clock::place(Cycles at, EventId id) {
  if (at < now_) at = now_;
  // Every key due in the same cycle was scheduled before this one.
  std::size_t pos = keyCount_;
  for (; pos > 0 && keys_[pos - 1].at <= at; --pos) keys_[pos] = keys_[pos - 1];
  keys_[pos] = Key{at, id};
  ++keyCount_;
  keysChanged();
}

inline Clock::EventId Clock::scheduleAt(Cycles at, Action action) {
  EventId id = claim();
  slots_[id & kSlotMask].action = std::move(action);
  place(at, id);
  return id;
}
inline Clock::EventId Clock::scheduleIn(Cycles delay, Action action) { return scheduleAt(now_ + delay, std::move(action)); }

template <class F, class>
Clock::EventId Clock::scheduleAt(Cycles at, F&& f) {
  EventId id = claim();
  Slot& slot = slots_[id & kSlotMask];
  try {
    slot.action.emplace(std::forward<F>(f));
  } catch (...) {
    freeSlot(static_cast<std::uint32_t>(id & kSlotMask));
    throw;
  }
  place(at, id);
  return id;
}

namespace detail {
extern Clock theBoardClock;  // constant-initialised
}  // namespace detail

// The one clock of the virtual board. Inline, at a fixed address: every
// costed call and net change asks it the time.
inline Clock& boardClock() { return detail::theBoardClock; }

}  // namespace engine
