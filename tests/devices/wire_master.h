// Test masters that work the device models' wires directly: every pin
// change costs a few cycles of virtual time, as a bit-banging CPU would.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/clock.h"
#include "engine/net.h"

namespace devtest {

constexpr engine::Cycles kStep = 50;  // cycles between two pin changes

inline void wait(engine::Cycles c) { engine::boardClock().advance(c); }

// First base of every fixture: virtual time restarts at 0 before the models
// (which take their power-on time when built) exist.
struct FreshClock {
  FreshClock() { engine::boardClock().reset(); }
};

// Three push-pull outputs working a MAX7219.
class SerialMaster {
 public:
  SerialMaster(engine::Net& din, engine::Net& clk, engine::Net& load)
      : din_(din), clk_(clk), load_(load), dinD_(din.addDriver("cpu")), clkD_(clk.addDriver("cpu")), loadD_(load.addDriver("cpu")) {
    set(din_, dinD_, false);
    set(clk_, clkD_, false);
    set(load_, loadD_, true);
  }
  void din(bool v) { set(din_, dinD_, v); }
  void clk(bool v) { set(clk_, clkD_, v); }
  void load(bool v) { set(load_, loadD_, v); }
  // The low `bits` bits of `value`, most significant first, then LOAD high.
  void frame(std::uint32_t value, int bits = 16) {
    load(false);
    shift(value, bits);
    load(true);
    clk(false);
  }
  // Clocks the low `bits` bits in without touching LOAD.
  void shift(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      clk(false);
      din((value >> i) & 1);
      clk(true);
    }
  }
  // DIN set in the very cycle CLK rises (no set-up time).
  void clockWithDin(bool v) {
    clk(false);
    din_.drive(dinD_, v ? engine::Drive::High : engine::Drive::Low);
    set(clk_, clkD_, true);
  }
  void write(std::uint8_t reg, std::uint8_t data) { frame(static_cast<std::uint32_t>(reg) << 8 | data); }

 private:
  static void set(engine::Net& n, int d, bool v) {
    n.drive(d, v ? engine::Drive::High : engine::Drive::Low);
    wait(kStep);
  }
  engine::Net &din_, &clk_, &load_;
  int dinD_, clkD_, loadD_;
};

// How long an I2C master holds each phase, in cycles. A data bit: SCL
// falls, the data changes `low - suDat` later, SCL rises `suDat` after that
// and stays high for `high`.
struct I2cPhases {
  engine::Cycles low, high, suSta, hdSta, suSto, buf, suDat;
};
// The least whole cycles at 72 MHz that meet `ns`.
constexpr engine::Cycles nsCycles(std::uint32_t ns) { return (ns * engine::Cycles{72} + 999) / 1000; }
// Every phase exactly at the standard-mode (100 kHz) or fast-mode minimum.
constexpr I2cPhases kStandardModeMinima{nsCycles(4700), nsCycles(4000), nsCycles(4700), nsCycles(4000),
                                        nsCycles(4000), nsCycles(4700), nsCycles(250)};
constexpr I2cPhases kFastModeMinima{nsCycles(1300), nsCycles(600), nsCycles(600), nsCycles(600),
                                    nsCycles(600), nsCycles(1300), nsCycles(100)};
// A standard-mode master with some margin, for tests about other things:
// its clock at 100 kHz, the mode's highest.
constexpr I2cPhases kStandardMode{380, 340, 360, 300, 300, 360, 36};

// An open-drain I2C master on nets with pull-ups. Every operation starts
// with SCL just fallen (or the bus idle) and ends with SCL just fallen,
// except stop().
class I2cMaster {
 public:
  I2cMaster(engine::Net& scl, engine::Net& sda, const I2cPhases& phases = kStandardMode)
      : scl_(scl), sda_(sda), sclD_(scl.addDriver("cpu")), sdaD_(sda.addDriver("cpu")), t_(phases) {}

  void setPhases(const I2cPhases& phases) { t_ = phases; }
  void scl(bool high) { set(scl_, sclD_, high); }
  void sda(bool high) { set(sda_, sdaD_, high); }
  bool sdaLevel() const { return sda_.level(); }

  // START from an idle bus, or a repeated START with SCL low.
  void start() {
    if (!scl_.level()) {
      dataThenClock(true);
      wait(t_.suSta);
    }
    sda(false);
    wait(t_.hdSta);
    scl(false);
  }
  void stop() {
    dataThenClock(false);
    wait(t_.suSto);
    sda(true);
    wait(t_.buf);
  }
  // One clock with SDA at `level`; returns SDA as sampled while SCL is high.
  bool clockBit(bool level) {
    dataThenClock(level);
    wait(t_.high);
    bool sampled = sda_.level();
    scl(false);
    return sampled;
  }
  // The top `n` bits of `value`, most significant first, without acknowledge.
  void bits(std::uint8_t value, int n) {
    for (int i = 0; i < n; ++i) clockBit((value << i) & 0x80);
  }
  // Returns true when the receiver acknowledged.
  bool writeByte(std::uint8_t b) {
    bits(b, 8);
    return !clockBit(true);
  }
  std::uint8_t readByte(bool ack) {
    std::uint8_t v = 0;
    for (int i = 0; i < 8; ++i) v = static_cast<std::uint8_t>(v << 1 | (clockBit(true) ? 1 : 0));
    clockBit(!ack);
    return v;
  }

  // Whole transfers; each returns whether the address was acknowledged.
  bool write(std::uint8_t addr7, const std::vector<std::uint8_t>& bytes) {
    start();
    bool acked = writeByte(static_cast<std::uint8_t>(addr7 << 1));
    if (acked)
      for (std::uint8_t b : bytes) writeByte(b);
    stop();
    return acked;
  }
  bool read(std::uint8_t addr7, std::vector<std::uint8_t>& out, std::size_t n) {
    start();
    bool acked = writeByte(static_cast<std::uint8_t>(addr7 << 1 | 1));
    out.clear();
    if (acked)
      for (std::size_t i = 0; i < n; ++i) out.push_back(readByte(i + 1 < n));
    stop();
    return acked;
  }
  // Register number, repeated START, n bytes.
  std::vector<std::uint8_t> readRegisters(std::uint8_t addr7, std::uint8_t reg, std::size_t n) {
    start();
    writeByte(static_cast<std::uint8_t>(addr7 << 1));
    writeByte(reg);
    start();
    writeByte(static_cast<std::uint8_t>(addr7 << 1 | 1));
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(readByte(i + 1 < n));
    stop();
    return out;
  }

 private:
  // From SCL just fallen: SDA to `level` after the hold, SCL up after the set-up.
  void dataThenClock(bool level) {
    wait(t_.low - t_.suDat);
    sda(level);
    wait(t_.suDat);
    scl(true);
  }
  static void set(engine::Net& n, int d, bool high) { n.drive(d, high ? engine::Drive::Release : engine::Drive::Low); }
  engine::Net &scl_, &sda_;
  int sclD_, sdaD_;
  I2cPhases t_;
};

}  // namespace devtest
