// Net listeners that outlive their model harmlessly.
//
// A net cannot drop a listener, and the board's nets may live longer than a
// model attached to them (a test rebuilds its chips, a board leaves one
// out): a model wraps its listeners with its guard, and once the model is
// gone they do nothing.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/net.h"

namespace devices {

class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() {
    for (const std::shared_ptr<bool>& alive : alive_) *alive = false;
  }

  // Stops (or resumes) every listener of this guard, as an unpowered chip
  // takes nothing from its wires; it costs the listeners nothing more.
  void mute(bool muted) {
    for (const std::shared_ptr<bool>& alive : alive_) *alive = !muted;
  }

  // The listener and its flag live in a cell the net keeps, and the net
  // calls it directly: models sit on the busiest wires, so the flag is
  // read from the cell itself, next to the listener. The guard keeps each
  // cell too, so that it can clear the flag whichever goes first.
  template <class F>
  void listen(engine::Net& net, F f) {
    auto cell = std::make_shared<Cell<F>>(Cell<F>{true, std::move(f)});
    Cell<F>* raw = cell.get();
    alive_.push_back(std::shared_ptr<bool>(cell, &raw->alive));
    net.addListener(&Cell<F>::call, raw, std::move(cell));
  }

 private:
  template <class F>
  struct Cell {
    bool alive;
    F f;
    static void call(void* context, bool level, engine::Cycles at) {
      auto* cell = static_cast<Cell*>(context);
      if (cell->alive) cell->f(level, at);
    }
  };

  // Each cell's flag, holding its cell.
  std::vector<std::shared_ptr<bool>> alive_;
};

}  // namespace devices
