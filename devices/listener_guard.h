// Net listeners that outlive their model harmlessly.
//
// A net cannot drop a listener, and the board's nets may live longer than a
// model attached to them (a test rebuilds its chips, a board leaves one
// out): a model wraps its listeners with its guard, and once the model is
// gone they do nothing.
#pragma once

#include <memory>
#include <utility>

#include "engine/net.h"

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() { *alive_ = false; }

  // The listener and the guard's flag live in a cell the net keeps, and
  // the net calls it directly: models sit on the busiest wires.
  template <class F>
  void listen(Net& net, F f) {
    auto cell = std::make_shared<Cell<F>>(Cell<F>{alive_, std::move(f)});
    Cell<F>* raw = cell.get();
    net.addListener(&Cell<F>::call, raw, std::move(cell));
  }

 private:
  template <class F>
  struct Cell {
    std::shared_ptr<bool> alive;
    F f;
    static void call(void* context, bool level, Cycles at) {
      auto* cell = static_cast<Cell*>(context);
      if (*cell->alive) cell->f(level, at);
    }
  };

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace devices
