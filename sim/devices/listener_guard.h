// Net listeners that outlive their model harmlessly.
//
// A net cannot drop a listener, and the board's nets may live longer than a
// model attached to them (a test rebuilds its chips, a board leaves one
// out): a model wraps its listeners with its guard, and once the model is
// gone they do nothing.
#pragma once

#include <memory>
#include <utility>

#include "sim/net.h"

namespace sim::devices {

class ListenerGuard {
 public:
  ListenerGuard() = default;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard() { *alive_ = false; }

  template <class F>
  void listen(Net& net, F f) {
    net.addListener([alive = alive_, f = std::move(f)](bool level, Cycles at) {
      if (*alive) f(level, at);
    });
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim::devices
