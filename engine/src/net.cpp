#include "engine/net.h"

namespace engine {
namespace {

// What one slot adds to drivingCounts_ for each drive.
constexpr std::uint32_t kWeight[] = {0, 1, 0x10000};

}  // namespace

Net::Net(std::string name, bool pullUp, bool initialLevel)
    : name_(std::move(name)), pullUp_(pullUp), level_(pullUp ? true : initialLevel) {
  pullsChanged();
}

void Net::pullsChanged() {
  undrivenHigh_ = pullUp_ || weakPull_ == Drive::High;
  undrivenKeeps_ = !pullUp_ && weakPull_ == Drive::Release;
  // Counted afresh: a wire of one driver does not keep the count.
  drivingCounts_ = 0;
  for (Drive d : drives_) drivingCounts_ += kWeight[static_cast<int>(d)];
  // Two bits per drive (Release, Low, High), for a last level of Low and
  // of High: High gives High, Low Low, Release the pulls' level or the
  // last one. Never 0: High always gives High.
  if (drives_.size() == 1) {
    bool releasedLowHigh = undrivenHigh_;
    bool releasedHighHigh = undrivenHigh_ || undrivenKeeps_;
    soloNext_ = static_cast<std::uint8_t>(0x30u | (releasedLowHigh ? 1u : 0u) | (releasedHighHigh ? 2u : 0u));
  } else {
    soloNext_ = 0;
  }
  if (watcher_ != nullptr) watcher_();
}

int Net::soloLevel(Drive d) const {
  if (soloNext_ == 0) return -1;
  unsigned bit = 2u * static_cast<unsigned>(d);
  bool fromLow = (soloNext_ >> bit) & 1u, fromHigh = (soloNext_ >> (bit + 1)) & 1u;
  return fromLow == fromHigh ? static_cast<int>(fromLow) : -1;
}

// Inline in each caller: every change of a drive comes through here.
// Without branches but the one on a change of level: on a data wire the
// drive follows the data, which no predictor guesses.
[[gnu::always_inline]] inline void Net::resolve() {
  bool anyLow = (drivingCounts_ & 0xFFFFu) != 0, anyHigh = (drivingCounts_ >> 16) != 0;
  contentions_ += anyLow & anyHigh;
  bool level = (anyLow ^ true) & (anyHigh | undrivenHigh_ | (undrivenKeeps_ & level_));
  if (level != level_) setLevel(level);
}

void Net::setPullUp(bool on) {
  pullUp_ = on;
  pullsChanged();
  resolve();
}

void Net::setWeakPull(Drive pull) {
  weakPull_ = pull;
  pullsChanged();
  resolve();
}

int Net::addDriver(std::string owner) {
  drives_.push_back(Drive::Release);
  owners_.push_back(std::move(owner));
  pullsChanged();
  return static_cast<int>(drives_.size()) - 1;
}

void Net::change(Drive& current, Drive d) {
  // A wire of one driver, the usual case, needs no counting: its drive
  // gives the level, and there is no one to contend with. (Whatever
  // resolves from the count counts afresh first.)
  if (soloNext_ != 0) {
    current = d;
    return changeSolo(d);
  }
  drivingCounts_ += kWeight[static_cast<int>(d)] - kWeight[static_cast<int>(current)];
  current = d;
  resolve();
}

void Net::addListener(Listener listener) {
  auto held = std::make_shared<Listener>(std::move(listener));
  Listener* raw = held.get();
  addListener([](void* f, bool level, Cycles at) { (*static_cast<Listener*>(f))(level, at); }, raw, std::move(held));
}

void Net::addListener(RawListener listener, void* context, std::shared_ptr<void> keepAlive) {
  listeners_.push_back(ListenerSlot{listener, context});
  if (keepAlive) keepAlive_.push_back(std::move(keepAlive));
  sole_ = listeners_.size() == 1 ? listener : nullptr;
  soleContext_ = context;
}

[[gnu::noinline]] void Net::notify() {
  Cycles at = boardClock().now();
  // By index: a listener may add another. The level is read for each: one
  // may have changed it, and the next hears the newest.
  for (std::size_t i = 0; i < listeners_.size(); ++i) listeners_[i].raw(listeners_[i].context, level_, at);
}

}  // namespace engine
