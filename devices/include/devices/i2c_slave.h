// Bit-level I2C slave: the part every I2C device model shares.
//
// It watches SCL and SDA, finds START, repeated START and STOP (SDA falling
// or rising while SCL is high), shifts in the address byte and matches the
// 7-bit address, acknowledges by pulling SDA low through the 9th clock, takes
// the bytes of a master write and, for a master read, drives each data bit
// from the falling edge of SCL on, releases SDA for the master's
// acknowledge and stops sending after a NACK. A device model derives from
// it and supplies the bytes.
//
// Each SDA change the device makes for a clock fall (its acknowledge, the
// release after it, its read data bits) comes its output delay after that
// fall, as on a chip, never in the same instant: so a trace read in file
// order shows no START or STOP that did not happen. A START or STOP
// releases SDA at once.
//
// Violations: a START or STOP after two or more clocks of a byte (one clock
// is the normal set-up of a STOP or repeated START) while the device takes
// part in a transfer; a master read that ends after an acknowledged data
// byte (the master must NACK the last byte) or right after the read
// address, with no byte read ("read-no-byte": the device is already
// driving its first data bit, so on a real bus the STOP only gets through
// when that bit is 1), and a read data bit clocked while another driver
// holds SDA low ("read-driven": the master is not receiving, for example
// after a STOP the device did not let through); one of these per read. NACKs are no violation: scans and absent devices produce
// them by design.
//
// Timing: every device on the bus checks the minima of its speed mode
// while the bus is busy (START to STOP): tLOW, tHIGH, tHD;STA (START to the
// first clock fall), tSU;STA (clock rise to a repeated START), tSU;STO,
// tBUF (STOP to the next START), tSU;DAT (a data change while SCL is low to
// the next clock rise), tHD;DAT (clock fall to a data change by the
// master) and the clock period, from one rise to the next ("f-scl": the
// mode's highest clock frequency; tLOW and tHIGH at their minima make a
// faster clock than that). Each breach is counted under its own kind
// ("t-low", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/device_model.h"
#include "devices/listener_guard.h"
#include "devices/violation_log.h"
#include "engine/net.h"

namespace devices {

// Timing minima of an I2C speed mode, in nanoseconds, with the clock
// period of its highest frequency (0: no limit), and the device's output
// delay: clock fall to its own SDA change (0: in the same instant).
struct I2cTiming {
  const char* mode;
  std::uint32_t tLow, tHigh, tSuSta, tHdSta, tSuSto, tBuf, tSuDat, tHdDat, tPeriod, tOutput;
};
// UM10204's modes (100 and 400 kHz). The output delay is the 300 ns of
// internal SDA hold it asks of every device, within its data valid time.
inline constexpr I2cTiming kI2cStandardMode{"standard mode", 4700, 4000, 4700, 4000, 4000, 4700, 250, 0, 10000, 300};
inline constexpr I2cTiming kI2cFastMode{"fast mode", 1300, 600, 600, 600, 600, 1300, 100, 0, 2500, 300};

class I2cSlave : public DeviceModel {
 public:
  I2cSlave(engine::Net& scl, engine::Net& sda, std::uint8_t address7, std::string name,
           const I2cTiming& timing = kI2cStandardMode);
  ~I2cSlave() override;
  I2cSlave(const I2cSlave&) = delete;
  I2cSlave& operator=(const I2cSlave&) = delete;

  std::uint8_t address7() const { return address7_; }
  // An absent device acknowledges nothing and lets go of SDA at once.
  void setPresent(bool present);
  bool present() const { return present_; }

  // Transfers addressed to this device (address acknowledged).
  std::uint64_t transfers() const { return transfers_; }
  const ViolationLog& violations() const { return violations_; }
  ViolationLog& violations() { return violations_; }

  const std::string& name() const override { return violations_.model(); }
  std::vector<const ViolationLog*> violationLogs() const override { return {&violations_}; }
  // The bus interface at power-on: idle until the next START, SDA let go.
  // A chip on it extends this with its registers.
  void reset() override;

  // Called with every data byte the device takes in a master write (for
  // bus logs; the device acts on it as before).
  void tapWrites(std::function<void(std::uint8_t)> tap) { writeTap_ = std::move(tap); }
  const I2cTiming& timing() const { return timing_; }

 protected:
  // The address matched; false leaves it unacknowledged, as from a device
  // that is not there (one still starting up). Called before onAddressed.
  virtual bool answersAddress() { return true; }
  // The address matched; `read` is the R/W bit. Called before the ACK.
  virtual void onAddressed(bool read) { (void)read; }
  // A byte written by the master; return true to acknowledge it.
  virtual bool onWrite(std::uint8_t byte) = 0;
  // The next byte to send to the master.
  virtual std::uint8_t onRead() = 0;
  // The transfer ended by STOP or by a repeated START.
  virtual void onEnd() {}

  ViolationLog violations_;

 private:
  // Ordered so that the edges' short paths test ranges: Idle and Ignore
  // (the device is not part of a transfer) are below Address, Address and
  // Write (the master sends) below Read.
  enum class State : std::uint8_t { Idle, Ignore, Address, Write, Read };

  // The listeners: on the edges of a data bit inside a byte the master
  // sends, and on every edge of a transfer the device takes no part in,
  // they only keep the bus timing; any other edge, and any that might
  // break a minimum, goes to the full handlers below.
  void onScl(bool level, engine::Cycles at) {
    const bool quiet = state_ <= State::Ignore;
    if (level) {
      // The acknowledge clock's rise shifts its bit in as well: the byte
      // was taken at the fall before, and the shift register is cleared
      // or unused from the next fall on.
      if (!(quiet || (state_ <= State::Write && bits_ <= 8)) || at < earliestRise_) return sclEdge(true, at);
      clockRose(at);
      if (!quiet) {
        shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda_.level() ? 1 : 0));
        ++bits_;
      }
      return;
    }
    if (!(quiet || (state_ <= State::Write && bits_ < 8)) || at < earliestFall_) return sclEdge(false, at);
    clockFell(at);
  }
  void onSda(bool level, engine::Cycles at) {
    // The device's own delayed change lands after the clock has risen only
    // when the master cut the low phase short (counted as such).
    if (scl_.level() && !selfDriving_) return startOrStop(level, at);
    if (at < sclFellAt_ + needed_.tHdDat) return sdaChangedEarly(at);
    dataChanged(at);
  }
  void clockFell(engine::Cycles at) {
    sclFellAt_ = at;
    earliestRise_ = at + needed_.tLow;
    if (periodEndsAt_ > earliestRise_) earliestRise_ = periodEndsAt_;
    firstClockPending_ = false;
  }
  void clockRose(engine::Cycles at) {
    sclRoseAt_ = at;
    earliestFall_ = at + needed_.tHigh;
    periodEndsAt_ = at + needed_.tPeriod;
  }
  void dataChanged(engine::Cycles at) {
    sdaChangedAt_ = at;
    const engine::Cycles setUpEnds = at + needed_.tSuDat;
    if (setUpEnds > earliestRise_) earliestRise_ = setUpEnds;
  }
  void sclEdge(bool level, engine::Cycles at);
  void checkClockMinima(bool level, engine::Cycles at);
  void startOrStop(bool level, engine::Cycles at);
  void sdaChangedEarly(engine::Cycles at);
  void endTransfer(const char* condition);
  void reportEnd(const char* condition);
  void reportReadDriven();
  void driveSda(bool low);
  // The same for a clock fall: after the output delay.
  void driveSdaAfterFall(bool low);
  bool othersDriveSdaLow() const;
  // Counts a breach when `from`..`to` is shorter than `needed` cycles (the
  // minimum `minimumNs`, rounded up).
  void checkMinimum(const char* kind, const char* what, engine::Cycles from, engine::Cycles to, engine::Cycles needed,
                    std::uint32_t minimumNs) {
    if (to - from < needed && to >= from && from != kNever) reportShort(kind, what, to - from, minimumNs);
  }
  void reportShort(const char* kind, const char* what, engine::Cycles elapsed, std::uint32_t minimumNs);

  static constexpr engine::Cycles kNever = ~engine::Cycles{0};

  // What every edge reads, together.
  State state_ = State::Idle;
  std::uint8_t bits_ = 0;  // SCL rising edges in the current byte frame, 0..9
  std::uint8_t shift_ = 0;
  bool busBusy_ = false;            // between a START and a STOP
  bool firstClockPending_ = false;  // a START whose clock has not fallen yet
  bool selfDriving_ = false;        // SDA changes made by this device
  // For each clock edge, a cycle from which on it keeps every minimum that
  // applies to it while the bus is busy (tLOW and tSU;DAT for a rise, tHIGH
  // or tHD;STA for a fall): the first such cycle or a later one. An edge
  // before it is checked minimum by minimum, and so is a data change while
  // the clock is low that comes less than tHD;DAT after the fall.
  engine::Cycles earliestRise_ = 0, earliestFall_ = 0;
  engine::Cycles sclRoseAt_ = kNever, sclFellAt_ = kNever, sdaChangedAt_ = kNever;
  engine::Cycles periodEndsAt_ = 0;  // the last rise plus the shortest clock period
  engine::Net& scl_;
  engine::Net& sda_;
  // The minima of timing_ in whole cycles, worked out once.
  struct Needed {
    engine::Cycles tLow, tHigh, tSuSta, tHdSta, tSuSto, tBuf, tSuDat, tHdDat, tPeriod, tOutput;
  } needed_;
  engine::Clock::EventId pendingSda_ = 0;  // a delayed SDA change not made yet

  int sdaDriver_;
  std::uint8_t address7_;
  bool present_ = true;
  bool addressed_ = false;  // between the address acknowledge and the end
  bool addressedRead_ = false;
  std::uint8_t sending_ = 0;
  bool masterAcked_ = false;
  std::uint64_t bytesSent_ = 0;    // in the current read
  bool readBroken_ = false;        // the current read has been counted already
  bool drivenBitPending_ = false;  // this data bit was driven low by another
  std::uint64_t transfers_ = 0;
  std::function<void(std::uint8_t)> writeTap_;

  // Bus timing, as every device on the bus sees it.
  I2cTiming timing_;
  engine::Cycles startAt_ = kNever, stopAt_ = kNever;
  ListenerGuard guard_;
};

}  // namespace devices
