// A wire of the board: the resolved level of everything that drives it.
//
// Each party that can drive the wire (the MCU pin, a device model) owns a
// driver slot. Any Low wins (wired-AND); otherwise any High; otherwise the
// pull-up (if any) gives High, then a weak pull (a chip's internal pull-up
// or pull-down, weaker than any resistor on the board) gives its level, and
// a floating wire keeps its last level.
// A High against a Low at the same time is a contention and is counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/clock.h"

namespace engine {

enum class Drive : std::uint8_t { Release, Low, High };

class Net {
 public:
  using Listener = std::function<void(bool level, Cycles at)>;

  explicit Net(std::string name, bool pullUp = false, bool initialLevel = false);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& name() const { return name_; }
  bool level() const { return level_; }
  bool pullUp() const { return pullUp_; }
  void setPullUp(bool on);
  // Weak pull inside a chip: Release (none), High (pull-up) or Low (pull-down).
  Drive weakPull() const { return weakPull_; }
  void setWeakPull(Drive pull);

  // Returns a driver slot for `owner` (released at first).
  int addDriver(std::string owner);
  // Inline: most writes of a bit-banged bus find the line already there.
  void drive(int driver, Drive d) {
    Drive& current = drives_[driver];
    if (current != d) change(current, d);
  }
  // The same for a driver that knows `d` is a change of its slot. Inline
  // on the path of a wire of one driver, the usual case (the pins' writes
  // call it), which needs no counting: its drive gives the level, and
  // there is no one to contend with.
  void driveChanged(int driver, Drive d) {
    if (soloNext_ == 0) return change(drives_[driver], d);
    drives_[driver] = d;
    changeSolo(d);
  }
  // A wire of one driver whose drive `d` gives a level of its own, whatever
  // the last one (soloLevel(d) is 0 or 1): the same as driveChanged(0, d)
  // for a caller that knows that level.
  void soloDriveChanged(Drive d, bool level) {
    drives_[0] = d;
    if (level != level_) setLevel(level);
  }
  // With one driver slot, the level drive `d` gives the wire: 0 or 1, or
  // -1 if it keeps the last one (released without pulls) or the wire has
  // other drivers.
  int soloLevel(Drive d) const;
  // Whoever keeps soloLevel() answers hears of every change of the drivers
  // and pulls that may change them (one watcher per net).
  using MakeUpWatcher = void (*)();
  void watchMakeUp(MakeUpWatcher watcher) { watcher_ = watcher; }

  Drive driveOf(int driver) const { return drives_[driver]; }
  int driverCount() const { return static_cast<int>(drives_.size()); }
  const std::string& driverName(int driver) const { return owners_[driver]; }

  // Listeners are called, in the order added, with the new level and the
  // cycle of the change, each time the resolved level changes.
  void addListener(Listener listener);
  // The same as a plain function and its context, for the hot paths (the
  // pins' own bookkeeping, the models' bus decoders): the context must stay
  // valid as long as the net holds it; `keepAlive`, if given, is held with
  // it so that it does.
  using RawListener = void (*)(void* context, bool level, Cycles at);
  void addListener(RawListener listener, void* context, std::shared_ptr<void> keepAlive = nullptr);

  // Keeps the bits `bit` of `*word` equal to the level, updated before any
  // listener hears of a change: a register that mirrors the wire (a pin's
  // input data bit) without a call per change.
  // The bits are set to the level here; from then on each change flips
  // them, so nothing else may write them.
  void mirrorLevel(volatile std::uint32_t* word, std::uint32_t bit) {
    mirror_ = word != nullptr ? word : &noMirror_;
    mirrorBit_ = word != nullptr ? bit : 0;
    *mirror_ = (*mirror_ & ~mirrorBit_) | (level_ ? mirrorBit_ : 0);
  }

  std::uint64_t contentions() const { return contentions_; }

 private:
  void change(Drive& current, Drive d);
  // The level a wire of one driver takes now that it drives `d`.
  [[gnu::always_inline]] void changeSolo(Drive d) {
    unsigned bit = 2u * static_cast<unsigned>(d) + static_cast<unsigned>(level_);
    bool level = (soloNext_ >> bit) & 1u;
    if (level != level_) setLevel(level);
  }
  void resolve();
  // After the one branch on a change of level: a change costs no call of
  // its own, and the usual wire, with one chip listening, a jump to it.
  // The loop of several listeners is apart.
  [[gnu::always_inline]] void setLevel(bool level) {
    level_ = level;
    *mirror_ = *mirror_ ^ mirrorBit_;  // a change: the mirror held the old level
    if (sole_ != nullptr) return sole_(soleContext_, level, boardClock().now());
    notify();
  }
  void pullsChanged();
  void notify();

  std::string name_;
  bool pullUp_;
  Drive weakPull_ = Drive::Release;
  // The pulls, worked out for resolving: undriven, the wire is High, or
  // keeps its last level (floating), or else is Low.
  bool undrivenHigh_ = false;
  bool undrivenKeeps_ = true;
  // With one driver slot: bit 2 * drive + last level (drive 0 Release,
  // 1 Low, 2 High) is the level the wire takes; otherwise 0.
  std::uint8_t soloNext_ = 0;
  bool level_;
  // Per driver slot: what it drives (packed, read on every write) and who owns it.
  std::vector<Drive> drives_;
  std::vector<std::string> owners_;
  // How many driver slots drive Low (low half) and High (high half), kept
  // with every drive so resolving does not look at each slot; a wire of
  // one driver leaves it, and it is counted afresh when the pulls or the
  // drivers change.
  std::uint32_t drivingCounts_ = 0;
  // Every listener as a plain function and context, packed for the loop
  // of each change; a std::function listener is called through one that
  // runs it. What they need kept alive is held apart.
  struct ListenerSlot {
    RawListener raw;
    void* context;
  };
  std::vector<ListenerSlot> listeners_;
  std::vector<std::shared_ptr<void>> keepAlive_;
  // The only listener while there is just one.
  RawListener sole_ = nullptr;
  void* soleContext_ = nullptr;
  // Without a mirror the writes go to a word of the net's own, so a
  // change need not test for one.
  std::uint32_t noMirror_ = 0;
  volatile std::uint32_t* mirror_ = &noMirror_;
  std::uint32_t mirrorBit_ = 0;
  std::uint64_t contentions_ = 0;
  MakeUpWatcher watcher_ = nullptr;
};

}  // namespace engine
