#include "devices/max7219_model.h"

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

namespace {

// The serial interface's minima, in ns and in whole cycles (rounded up).
constexpr std::uint32_t kClockHighNs = 50, kClockLowNs = 50, kDinSetupNs = 25,
                        kLoadHighNs = 50, kLoadToClockNs = 50;
constexpr Cycles kClockHigh = ViolationLog::cyclesAtLeast(kClockHighNs);
constexpr Cycles kClockLow = ViolationLog::cyclesAtLeast(kClockLowNs);
constexpr Cycles kDinSetup = ViolationLog::cyclesAtLeast(kDinSetupNs);
constexpr Cycles kLoadHigh = ViolationLog::cyclesAtLeast(kLoadHighNs);
constexpr Cycles kLoadToClock = ViolationLog::cyclesAtLeast(kLoadToClockNs);
// The highest clock, 10 MHz (a 100 ns period), is kept by any clock whose
// high and low phases keep their minima: no rise-to-rise check is needed.
constexpr std::uint32_t kClockPeriodNs = 100;
static_assert(kClockHigh + kClockLow >= ViolationLog::cyclesAtLeast(kClockPeriodNs),
              "tCH and tCL at their minima make a clock no faster than 10 MHz");

}  // namespace

Max7219Model::Max7219Model(Net& din, Net& clk, Net& load, std::string name, bool powerOnDisplayTest)
    : din_(din), powerOnDisplayTest_(powerOnDisplayTest), violations_(std::move(name)) {
  reset();
  guard_.listen(din, [this](bool level, Cycles at) {
    if (at != dinChangedAt_) dinBefore_ = !level;
    dinChangedAt_ = at;
    holdRiseUntil(at + kDinSetup);
  });
  guard_.listen(clk, [this](bool level, Cycles at) { onClock(level, at); });
  guard_.listen(load, [this](bool level, Cycles at) { onLoad(level, at); });
}

void Max7219Model::reset() {
  regs_ = {};
  regs_[kDisplayTest] = powerOnDisplayTest_ ? 1 : 0;
  shift_ = 0;
  clocksSinceLatch_ = 0;
  dinBefore_ = false;
  dinChangedAt_ = clkRoseAt_ = clkFellAt_ = loadRoseAt_ = kLongAgo;
  riseAllowedAt_ = 0;
}

// A CLK rising edge before the bound: its bit shifted in (a change of DIN
// in this very cycle, which always comes before the bound, has not reached
// the shift register), then every minimum it ends, each breach counted on
// its own.
[[gnu::cold, gnu::noinline]] void Max7219Model::clockRoseEarly(Cycles at) {
  shiftIn(dinChangedAt_ == at ? dinBefore_ : din_.level());
  if (at - clkFellAt_ < kClockLow) violations_.reportShort("t-cl", "CLK low for", at - clkFellAt_, kClockLowNs);
  if (at - dinChangedAt_ < kDinSetup)
    violations_.reportShort("setup", "DIN set up before CLK rose for", at - dinChangedAt_, kDinSetupNs);
  if (at - loadRoseAt_ < kLoadToClock)
    violations_.reportShort("t-ldck", "LOAD rising edge to CLK rising edge", at - loadRoseAt_, kLoadToClockNs);
}

[[gnu::cold, gnu::noinline]] void Max7219Model::reportFrameLength() {
  violations_.report("frame-length", "LOAD rose after " + std::to_string(clocksSinceLatch_) + " clocks instead of 16");
}

// The reports come last, as tail calls: an edge that breaks nothing sets
// up no frame.
void Max7219Model::onClock(bool level, Cycles at) {
  if (!level) {
    const Cycles high = at - clkRoseAt_;
    clkFellAt_ = at;
    // No minimum that an earlier edge started outlasts this one's.
    static_assert(kDinSetup <= kClockLow && kLoadToClock <= kClockLow);
    riseAllowedAt_ = at + kClockLow;
    if (high < kClockHigh) return violations_.reportShort("t-ch", "CLK high for", high, kClockHighNs);
    return;
  }
  clkRoseAt_ = at;
  static_assert(kDinSetup > 0, "a DIN change in the cycle of the edge must put the bound after it");
  if (at < riseAllowedAt_) return clockRoseEarly(at);
  shiftIn(din_.level());
}

void Max7219Model::onLoad(bool level, Cycles at) {
  if (!level) {
    const Cycles high = at - loadRoseAt_;
    if (high < kLoadHigh) return violations_.reportShort("t-csw", "LOAD high for", high, kLoadHighNs);
    return;
  }
  loadRoseAt_ = at;
  holdRiseUntil(at + kLoadToClock);
  if (clocksSinceLatch_ == 0) {
    // Nothing new shifted in: the same frame is latched again.
  } else if (clocksSinceLatch_ != 16) {
    reportFrameLength();
  }
  const bool shifted = clocksSinceLatch_ != 0;
  if (shifted) ++frames_;
  clocksSinceLatch_ = 0;
  std::uint8_t address = (shift_ >> 8) & 0xF;
  std::uint8_t data = shift_ & 0xFF;
  // 0xD and 0xE are not registers of the chip; the no-op register holds nothing.
  if (address != kNoOp && address != 0xD && address != 0xE) regs_[address] = data;
  if (frameTap_ && shifted) frameTap_(static_cast<std::uint8_t>(shift_ >> 8), data);
}

std::uint8_t Max7219Model::codeB(std::uint8_t value) {
  // 0-9, '-', 'E', 'H', 'L', 'P', blank; bit 7 is the decimal point.
  static constexpr std::uint8_t kFont[16] = {0x7E, 0x30, 0x6D, 0x79, 0x33, 0x5B, 0x5F, 0x70,
                                             0x7F, 0x7B, 0x01, 0x4F, 0x37, 0x0E, 0x67, 0x00};
  return static_cast<std::uint8_t>(kFont[value & 0xF] | (value & 0x80));
}

std::uint8_t Max7219Model::shownDigit(int n) const {
  if (n < 0 || n > 7) return 0;
  if (displayTest()) return 0xFF;
  if (shutdown() || n > scanLimit()) return 0;
  std::uint8_t value = regs_[kDigit0 + n];
  return (decodeMode() >> n) & 1 ? codeB(value) : value;
}

std::array<std::uint8_t, 8> Max7219Model::shownLeftToRight() const {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = shownDigit(7 - i);
  return out;
}

}  // namespace devices
