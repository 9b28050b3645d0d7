// Virtual time of the board, counted in cycles of the 72 MHz core.
//
// Everything that happens on the board is an event at a cycle count. Events
// at the same cycle run in the order they were scheduled. Time only moves
// forward, through advance() (a costed operation of the running code) or
// advanceToNextEvent() (the idle path when every task waits).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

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
  using Action = std::function<void()>;
  // Called after every delivered event; the CPU core uses it to take
  // interrupts that the event made pending.
  using DispatchHook = std::function<void()>;

  Cycles now() const { return now_; }

  // Schedules an action at an absolute cycle (clamped to now). Throws
  // std::length_error when 2^24 events are pending already.
  EventId scheduleAt(Cycles at, Action action);
  EventId scheduleIn(Cycles delay, Action action) { return scheduleAt(now_ + delay, std::move(action)); }
  void cancel(EventId id);

  // Moves time forward by delta cycles, delivering every event that falls
  // inside. Re-entrant: an event's action (or an interrupt it causes) may
  // itself advance the clock.
  void advance(Cycles delta);
  // Moves time forward by delta if no event (not even a cancelled one) falls
  // inside, and returns true; otherwise changes nothing and returns false.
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
  Cycles nextEventAt();
  bool hasPendingEvents();

  void setDispatchHook(DispatchHook hook) { dispatchHook_ = std::move(hook); }

  // Drops every event and sets time back to 0 (for tests that reuse a clock).
  void reset();

 private:
  // The queue is a binary heap of small entries; the actions stay in their
  // slots, so reordering the heap never moves one. A cancelled event keeps
  // its entry (and its slot, marked free of any id) until it comes to the
  // top, where it is dropped.
  struct Entry {
    Cycles at;
    std::uint64_t seq;
    std::uint32_t slot;
  };
  static bool earlier(const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; }
  struct Slot {
    EventId id = 0;  // 0 once cancelled
    Action action;
  };
  // An id is a serial number over the slot index, so that cancel() finds
  // the slot at once and an id already delivered or reused never matches.
  static constexpr int kSlotBits = 24;
  void dropCancelledTop();
  void deliverDue(Cycles upTo);
  void push(const Entry& entry);
  Entry pop();

  Cycles now_ = 0;
  Cycles nextAt_ = ~Cycles{0};  // the top entry's cycle (cancelled or not), or never
  std::uint64_t nextSeq_ = 0;
  std::uint64_t nextSerial_ = 1;
  std::vector<Entry> heap_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> freeSlots_;
  DispatchHook dispatchHook_;
};

namespace detail {
extern Clock* builtBoardClock;  // null until the first use (constant-initialised)
Clock& buildBoardClock();
}  // namespace detail

// The one clock of the virtual board, built on first use. Inline: every
// net change asks it the time.
inline Clock& boardClock() {
  Clock* clock = detail::builtBoardClock;
  return clock != nullptr ? *clock : detail::buildBoardClock();
}
// The same, or null while nothing has used it yet, for hot paths that
// would rather not call out to build it.
inline Clock* boardClockIfBuilt() { return detail::builtBoardClock; }

}  // namespace engine
