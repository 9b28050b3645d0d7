// One event of the board clock owned by a peripheral: rescheduling cancels
// the previous one, and so does the owner's destruction.
#pragma once

#include "engine/clock.h"

namespace cpu {

class OwnedEvent {
 public:
  OwnedEvent() = default;
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
  ~OwnedEvent() { cancel(); }
  void at(engine::Cycles when, engine::Clock::Action action);
  void cancel();
  bool pending() const { return id_ != 0; }

 private:
  engine::Clock::EventId id_ = 0;
};

}  // namespace cpu
