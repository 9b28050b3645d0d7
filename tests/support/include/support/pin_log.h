// A logic analyser's view of one pin: every level change with its cycle.
#pragma once

#include <memory>
#include <vector>

#include "engine/clock.h"
#include "vboard/wiring.h"

namespace support {

struct PinChange {
  engine::Cycles at;
  bool level;
};

// Records the changes of a pin from listen() on. The log outlives the
// microcontroller's nets (a reset drops their listeners), and listen()
// after such a reset starts it afresh on the new net.
class PinLog {
 public:
  PinLog() = default;
  explicit PinLog(vboard::wiring::Pin p) { listen(p); }
  PinLog(char port, int index) : PinLog(vboard::wiring::Pin{port, index}) {}

  void listen(vboard::wiring::Pin p);
  const std::vector<PinChange>& changes() const { return state_->changes; }

 private:
  struct State {
    std::vector<PinChange> changes;
    unsigned generation = 0;  // a listener of an earlier listen() stays silent
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace support
