// MAX7219 8-digit LED display driver, seen from its three input pins.
//
// DIN is shifted into a 16-bit register on every rising edge of CLK, most
// significant bit first, whatever the level of LOAD; a rising edge of LOAD
// latches the last 16 bits: bits 11..8 the register address, 7..0 the data.
// The chip powers up in shutdown (display blank) with scan limit 0 (one
// digit), no decode, intensity 0 and display test off; some modules' chips
// power up in display test instead (all segments on, shutdown or not),
// which `powerOnDisplayTest` models. Digit RAM starts at 0 here.
//
// Violations: a LOAD rising edge after a number of clocks other than 16 (the
// last 16 bits are latched all the same), and the serial timing minima of
// the data sheet: CLK high and low 50 ns each ("t-ch", "t-cl"; the 100 ns
// period of its highest clock, 10 MHz, follows from them), DIN set-up before a CLK rising edge 25 ns
// ("setup"; a change in the very cycle of the edge shifts in the level
// before it), LOAD high 50 ns ("t-csw") and LOAD rising edge to the next CLK
// rising edge 50 ns ("t-ldck"). The hold times (DIN after CLK, CLK to LOAD)
// are 0 and cannot be broken. A LOAD pulse without any clock re-latches the
// frame still in the shift register, which the chip does harmlessly, and is
// not counted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/device_model.h"
#include "devices/listener_guard.h"
#include "engine/net.h"

namespace devices {

class Max7219Model : public DeviceModel {
 public:
  enum Register : std::uint8_t {
    kNoOp = 0x0,
    kDigit0 = 0x1,  // .. kDigit0 + 7 = Digit 7
    kDecodeMode = 0x9,
    kIntensity = 0xA,
    kScanLimit = 0xB,
    kShutdown = 0xC,
    kDisplayTest = 0xF,
  };

  Max7219Model(engine::Net& din, engine::Net& clk, engine::Net& load, std::string name = "MAX7219",
               bool powerOnDisplayTest = false);
  Max7219Model(const Max7219Model&) = delete;
  Max7219Model& operator=(const Max7219Model&) = delete;

  // Segments shown by chip digit n (0..7) in no-decode form (bit 7 DP,
  // 6 A, 5 B, 4 C, 3 D, 2 E, 1 F, 0 G): all on in display test, blank in
  // shutdown and beyond the scan limit, code-B decoded where decode is set.
  std::uint8_t shownDigit(int n) const;
  // The eight digits left to right as on the usual 8-digit module, where
  // Digit 7 is the leftmost.
  std::array<std::uint8_t, 8> shownLeftToRight() const;

  // Raw register file, addresses 0x0..0xF, as last latched.
  std::uint8_t reg(std::uint8_t address) const { return regs_[address & 0xF]; }
  bool shutdown() const { return (regs_[kShutdown] & 1) == 0; }
  bool displayTest() const { return (regs_[kDisplayTest] & 1) != 0; }
  std::uint8_t intensity() const { return regs_[kIntensity] & 0xF; }
  std::uint8_t scanLimit() const { return regs_[kScanLimit] & 0x7; }
  std::uint8_t decodeMode() const { return regs_[kDecodeMode]; }

  // Frames latched (LOAD rising edges with at least one clock before).
  std::uint64_t frames() const { return frames_; }
  // Called with the two bytes of every frame latched, the address byte
  // (upper four bits unused by the chip) and the data (for bus logs).
  void tapFrames(std::function<void(std::uint8_t addressByte, std::uint8_t data)> tap) { frameTap_ = std::move(tap); }
  const ViolationLog& violations() const { return violations_; }
  ViolationLog& violations() { return violations_; }

  const std::string& name() const override { return violations_.model(); }
  std::vector<const ViolationLog*> violationLogs() const override { return {&violations_}; }
  // The power-on state: registers as at power-up, an empty shift register,
  // no minimum counted from before.
  void reset() override;

  // Code-B font: the no-decode segments for a digit register value.
  static std::uint8_t codeB(std::uint8_t value);

 private:
  void onClock(bool level, engine::Cycles at);
  void onLoad(bool level, engine::Cycles at);
  void shiftIn(bool bit) {
    shift_ = static_cast<std::uint16_t>((shift_ << 1) | (bit ? 1 : 0));
    ++clocksSinceLatch_;
  }
  void clockRoseEarly(engine::Cycles at);
  void reportFrameLength();

  engine::Net& din_;
  bool powerOnDisplayTest_;
  std::array<std::uint8_t, 16> regs_{};
  std::uint16_t shift_ = 0;
  unsigned clocksSinceLatch_ = 0;
  std::uint64_t frames_ = 0;
  std::function<void(std::uint8_t, std::uint8_t)> frameTap_;
  bool dinBefore_ = false;  // DIN level before its last change
  // When each line last moved; far enough in the past at power-on that
  // no minimum counts from it.
  static constexpr engine::Cycles kLongAgo = ~engine::Cycles{0} - 0xFFFF;
  engine::Cycles dinChangedAt_ = kLongAgo;
  engine::Cycles clkRoseAt_ = kLongAgo;
  engine::Cycles clkFellAt_ = kLongAgo;
  engine::Cycles loadRoseAt_ = kLongAgo;
  // The first cycle at which a CLK rising edge breaks no minimum, kept
  // by the edges that start one: a rising edge needs one compare.
  engine::Cycles riseAllowedAt_ = 0;
  void holdRiseUntil(engine::Cycles at) { riseAllowedAt_ = at > riseAllowedAt_ ? at : riseAllowedAt_; }
  ViolationLog violations_;
  ListenerGuard guard_;  // last: the listeners stop first
};

}  // namespace devices
