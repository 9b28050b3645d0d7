// What an I2C bus analyser would show of the traffic on two nets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/net.h"

namespace drivertest {

class I2cMonitor {
 public:
  struct Byte {
    std::uint8_t value;
    bool acked;  // SDA low on the ninth clock
  };
  struct Transfer {
    std::vector<Byte> bytes;  // address byte(s) included, in bus order
    bool repeatedStart = false;  // begun by a repeated START
  };

  I2cMonitor(engine::Net& scl, engine::Net& sda);

  // "S", "Sr", "P" and one "XX+" (acknowledged) or "XX-" per byte, joined
  // by spaces: "S EC+ F4+ 93+ P".
  std::string text() const;
  // SDA at each rising SCL edge inside transfers, ninth bits included.
  const std::vector<bool>& bits() const { return bits_; }
  // Transfers begun by START or repeated START, finished or not.
  const std::vector<Transfer>& transfers() const { return transfers_; }
  // The data bytes of every write transfer to `address8` (address byte
  // dropped), one list per transfer.
  std::vector<std::vector<std::uint8_t>> writesTo(std::uint8_t address8) const;
  void clear();

 private:
  void onScl(bool level);
  void onSda(bool level);

  engine::Net& scl_;
  engine::Net& sda_;
  bool inTransfer_ = false;
  unsigned bit_ = 0;
  std::uint8_t shift_ = 0;
  std::vector<std::string> tokens_;
  std::vector<bool> bits_;
  std::vector<Transfer> transfers_;
};

// The shortest of each I2C timing interval seen on two nets, in
// nanoseconds, as a logic analyser measures them at the pins (edges are
// instantaneous here; the firmware's margins for rise times are its own).
// A field stays at kNever while its interval has not occurred.
class I2cTimingMonitor {
 public:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  struct Minima {
    std::uint64_t low = kNever;         // SCL low
    std::uint64_t high = kNever;        // SCL high
    std::uint64_t startSetup = kNever;  // SCL rise to START
    std::uint64_t startHold = kNever;   // START to SCL fall
    std::uint64_t stopSetup = kNever;   // SCL rise to STOP
    std::uint64_t busFree = kNever;     // STOP to the next START
    std::uint64_t dataSetup = kNever;   // SDA change to SCL rise
    std::uint64_t clockPeriod = kNever; // SCL rise to the next SCL rise
  };

  I2cTimingMonitor(engine::Net& scl, engine::Net& sda);
  const Minima& minima() const { return minima_; }

 private:
  void onScl(bool level, engine::Cycles at);
  void onSda(bool level, engine::Cycles at);

  engine::Net& scl_;
  engine::Net& sda_;
  Minima minima_;
  engine::Cycles sclRose_ = 0, sclFell_ = 0, sdaChanged_ = 0, started_ = 0, stopped_ = 0;
  bool seenSclRise_ = false, seenSclFall_ = false, seenSdaChange_ = false, seenStart_ = false, seenStop_ = false;
};

// "08 3C 38" for a list of bytes.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace drivertest
