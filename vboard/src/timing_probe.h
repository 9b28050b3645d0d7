// Collects a TimingReport from the board's wires and the kernel's task
// switches, from a given cycle on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "engine/net.h"
#include "vboard/timing.h"

namespace vboard {

class TimingProbe {
 public:
  struct I2cWires {
    const char* bus;
    engine::Net* scl;
    engine::Net* sda;
  };
  TimingProbe(engine::Cycles from, const std::vector<I2cWires>& buses, engine::Net& ledLoad, engine::Net& pps);
  // A net cannot drop a listener: once the probe is gone its listeners do
  // nothing.
  ~TimingProbe() { *alive_ = false; }
  TimingProbe(const TimingProbe&) = delete;
  TimingProbe& operator=(const TimingProbe&) = delete;
  // A switch to task `name` at cycle `at`.
  void switchedTo(engine::Cycles at, const std::string& name);
  TimingReport report(engine::Cycles now) const;

 private:
  struct I2c {
    std::string bus;
    bool scl = true, sda = true, inTransfer = false, skipPhase = false;
    engine::Cycles sclSince = 0;
    std::vector<engine::Cycles> lows, highs;
  };
  void onScl(I2c& b, bool level, engine::Cycles at);
  void onSda(I2c& b, bool level);
  void onLoad(bool level, engine::Cycles at);
  void onPps(bool level, engine::Cycles at);

  template <class F>
  void listen(engine::Net& net, F f) {
    net.addListener([alive = alive_, f](bool level, engine::Cycles at) {
      if (*alive) f(level, at);
    });
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  engine::Cycles from_;
  std::vector<std::unique_ptr<I2c>> buses_;
  engine::Cycles loadFellAt_ = 0;
  std::vector<engine::Cycles> frames_;
  bool waitingLatch_ = false;
  engine::Cycles ppsAt_ = 0;
  int framesSincePps_ = -1;  // -1: no update begun since the edge
  std::vector<engine::Cycles> latches_;
  std::uint64_t ppsEdges_ = 0;
  std::string task_;
  engine::Cycles taskSince_ = 0;
  std::map<std::string, engine::Cycles> taskCycles_;
  engine::Cycles heaviestClockPass_ = 0;
};

}  // namespace vboard
