// Virtual time of the board, counted in cycles of the 72 MHz core.
//
// Everything that happens on the board is an event at a cycle count. Events
// at the same cycle run in the order they were scheduled. Time only moves
// forward, through advance() (a costed operation of the running code) or
// advanceToNextEvent() (the idle path when every task waits).
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

namespace sim {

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

  // Schedules an action at an absolute cycle (clamped to now).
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
    if (!cancelled_.empty() || (!queue_.empty() && queue_.top().at <= now_ + delta)) return false;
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
  struct Event {
    Cycles at;
    std::uint64_t seq;
    EventId id;
    Action action;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  void dropCancelledTop();
  void deliverDue(Cycles upTo);

  Cycles now_ = 0;
  std::uint64_t nextSeq_ = 0;
  EventId nextId_ = 1;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::unordered_set<EventId> cancelled_;
  DispatchHook dispatchHook_;
};

// The one clock of the virtual board.
Clock& boardClock();

}  // namespace sim
