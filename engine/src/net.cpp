#include "engine/net.h"

namespace engine {

Net::Net(std::string name, bool pullUp, bool initialLevel)
    : name_(std::move(name)), pullUp_(pullUp), level_(pullUp ? true : initialLevel) {}

// Inline in each caller: every change of a drive comes through here.
[[gnu::always_inline]] inline void Net::resolve() {
  bool anyLow = (drivingCounts_ & 0xFFFFu) != 0, anyHigh = (drivingCounts_ >> 16) != 0;
  if (anyLow && anyHigh) ++contentions_;
  bool level = anyLow                        ? false
               : anyHigh || pullUp_          ? true
               : weakPull_ != Drive::Release ? weakPull_ == Drive::High
                                             : level_;
  if (level != level_) setLevel(level);
}

void Net::setPullUp(bool on) {
  pullUp_ = on;
  resolve();
}

void Net::setWeakPull(Drive pull) {
  weakPull_ = pull;
  resolve();
}

int Net::addDriver(std::string owner) {
  drives_.push_back(Drive::Release);
  owners_.push_back(std::move(owner));
  return static_cast<int>(drives_.size()) - 1;
}

void Net::change(Drive& current, Drive d) {
  // What one slot adds to drivingCounts_ for each drive.
  static constexpr std::uint32_t kWeight[] = {0, 1, 0x10000};
  drivingCounts_ += kWeight[static_cast<int>(d)] - kWeight[static_cast<int>(current)];
  current = d;
  resolve();
}

void Net::addListener(Listener listener) {
  listeners_.push_back(ListenerSlot{nullptr, nullptr, std::move(listener), nullptr});
  sole_ = nullptr;
}

void Net::addListener(RawListener listener, void* context, std::shared_ptr<void> keepAlive) {
  listeners_.push_back(ListenerSlot{listener, context, nullptr, std::move(keepAlive)});
  sole_ = listeners_.size() == 1 ? listener : nullptr;
  soleContext_ = context;
}

// Apart from resolve(), so that a drive that leaves the level alone returns
// without setting up the listeners' loop; and the loop apart from this, so
// that the usual wire, with one chip listening, costs a jump.
[[gnu::noinline]] void Net::setLevel(bool level) {
  level_ = level;
  if (mirror_ != nullptr) *mirror_ = level ? (*mirror_ | mirrorBit_) : (*mirror_ & ~mirrorBit_);
  Clock* clock = boardClockIfBuilt();
  if (sole_ != nullptr && clock != nullptr) return sole_(soleContext_, level, clock->now());
  notify();
}

[[gnu::noinline]] void Net::notify() {
  Cycles at = boardClock().now();
  for (const ListenerSlot& l : listeners_) {
    if (l.raw != nullptr)
      l.raw(l.context, level_, at);
    else
      l.function(level_, at);
  }
}

}  // namespace engine
