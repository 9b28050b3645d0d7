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

// An open-drain I2C master on nets with pull-ups.
class I2cMaster {
 public:
  I2cMaster(engine::Net& scl, engine::Net& sda) : scl_(scl), sda_(sda), sclD_(scl.addDriver("cpu")), sdaD_(sda.addDriver("cpu")) {}

  void scl(bool high) { set(scl_, sclD_, high); }
  void sda(bool high) { set(sda_, sdaD_, high); }
  bool sdaLevel() const { return sda_.level(); }

  void start() {
    sda(true);
    scl(true);
    sda(false);
    scl(false);
  }
  void stop() {
    sda(false);
    scl(true);
    sda(true);
  }
  // The top `n` bits of `value`, most significant first, without acknowledge.
  void bits(std::uint8_t value, int n) {
    for (int i = 0; i < n; ++i) {
      sda((value << i) & 0x80);
      scl(true);
      scl(false);
    }
  }
  // Returns true when the receiver acknowledged.
  bool writeByte(std::uint8_t b) {
    bits(b, 8);
    sda(true);
    scl(true);
    bool ack = !sda_.level();
    scl(false);
    return ack;
  }
  std::uint8_t readByte(bool ack) {
    sda(true);
    std::uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      scl(true);
      v = static_cast<std::uint8_t>(v << 1 | (sda_.level() ? 1 : 0));
      scl(false);
    }
    sda(!ack);
    scl(true);
    scl(false);
    sda(true);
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
  static void set(engine::Net& n, int d, bool high) {
    n.drive(d, high ? engine::Drive::Release : engine::Drive::Low);
    wait(kStep);
  }
  engine::Net &scl_, &sda_;
  int sclD_, sdaD_;
};

}  // namespace devtest
