#include "devices/i2c_slave.h"

#include <cstdio>

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

I2cSlave::I2cSlave(Net& scl, Net& sda, std::uint8_t address7, std::string name, const I2cTiming& timing)
    : violations_(name),
      scl_(scl),
      sda_(sda),
      needed_{ViolationLog::cyclesAtLeast(timing.tLow),   ViolationLog::cyclesAtLeast(timing.tHigh),
              ViolationLog::cyclesAtLeast(timing.tSuSta), ViolationLog::cyclesAtLeast(timing.tHdSta),
              ViolationLog::cyclesAtLeast(timing.tSuSto), ViolationLog::cyclesAtLeast(timing.tBuf),
              ViolationLog::cyclesAtLeast(timing.tSuDat), ViolationLog::cyclesAtLeast(timing.tHdDat),
              ViolationLog::cyclesAtLeast(timing.tPeriod), ViolationLog::cyclesAtLeast(timing.tOutput)},
      sdaDriver_(sda.addDriver(std::move(name))),
      address7_(address7),
      timing_(timing) {
  guard_.listen(scl, [this](bool level, Cycles at) { onScl(level, at); });
  guard_.listen(sda, [this](bool level, Cycles at) { onSda(level, at); });
}

I2cSlave::~I2cSlave() { boardClock().cancel(pendingSda_); }

[[gnu::cold, gnu::noinline]] void I2cSlave::reportShort(const char* kind, const char* what, Cycles elapsed,
                                                        std::uint32_t minimumNs) {
  char detail[160];
  std::snprintf(detail, sizeof detail, "%s %.3f us, %s needs %.3f us", what,
                static_cast<double>(elapsed) * 1e6 / static_cast<double>(kCoreHz), timing_.mode, minimumNs / 1000.0);
  violations_.report(kind, detail);
}

void I2cSlave::setPresent(bool present) {
  present_ = present;
  if (present) return;
  driveSda(false);
  if (state_ == State::Write || state_ == State::Read) state_ = State::Ignore;
}

void I2cSlave::reset() {
  driveSda(false);
  state_ = State::Idle;
  bits_ = shift_ = sending_ = 0;
  busBusy_ = firstClockPending_ = false;
  earliestRise_ = earliestFall_ = periodEndsAt_ = 0;
  sclRoseAt_ = sclFellAt_ = sdaChangedAt_ = startAt_ = stopAt_ = kNever;
  addressed_ = addressedRead_ = masterAcked_ = readBroken_ = drivenBitPending_ = false;
  bytesSent_ = 0;
}

bool I2cSlave::othersDriveSdaLow() const {
  for (int d = 0; d < sda_.driverCount(); ++d)
    if (d != sdaDriver_ && sda_.driveOf(d) == Drive::Low) return true;
  return false;
}

void I2cSlave::driveSda(bool low) {
  if (pendingSda_ != 0) {
    boardClock().cancel(pendingSda_);
    pendingSda_ = 0;
  }
  selfDriving_ = true;
  sda_.drive(sdaDriver_, low ? Drive::Low : Drive::Release);
  selfDriving_ = false;
}

void I2cSlave::driveSdaAfterFall(bool low) {
  if (pendingSda_ != 0) {
    boardClock().cancel(pendingSda_);
    pendingSda_ = 0;
  }
  if (sda_.driveOf(sdaDriver_) == (low ? Drive::Low : Drive::Release)) return;
  if (needed_.tOutput == 0) return driveSda(low);
  pendingSda_ = boardClock().scheduleIn(needed_.tOutput, [this, low] {
    pendingSda_ = 0;
    driveSda(low);
  });
}

// The reports, apart: building their text needs a stack frame that the
// edges that report nothing, nearly all of them, should not pay for.
[[gnu::cold, gnu::noinline]] void I2cSlave::reportEnd(const char* condition) {
  bool inTransfer = state_ == State::Address || state_ == State::Write || state_ == State::Read;
  if (inTransfer && bits_ >= 2) {
    violations_.report(std::string(condition) + "-in-byte",
                       std::string(condition) + " after " + std::to_string(bits_) + " clocks of a byte");
  } else if (state_ == State::Read && bytesSent_ == 1) {
    violations_.report("read-no-byte", std::string(condition) + " right after the read address: no byte read and NACKed");
  } else if (state_ == State::Read && bytesSent_ > 1) {
    violations_.report("read-not-nacked", std::string(condition) + " after an acknowledged read byte");
  }
}

[[gnu::cold, gnu::noinline]] void I2cSlave::reportReadDriven() {
  violations_.report("read-driven", "SDA held low by another driver during data bit " + std::to_string(8 - bits_) +
                                        " of byte " + std::to_string(bytesSent_) + " of a read");
}

void I2cSlave::endTransfer(const char* condition) {
  bool inTransfer = state_ == State::Address || state_ == State::Write || state_ == State::Read;
  if ((inTransfer && bits_ >= 2) || (state_ == State::Read && bytesSent_ >= 1 && !readBroken_)) reportEnd(condition);
  drivenBitPending_ = false;
  if (addressed_) onEnd();
  addressed_ = false;
  driveSda(false);
  bits_ = 0;
  shift_ = 0;
}

// The full handlers, apart from the listeners' short paths: they run on a
// small share of the edges and need a stack frame the others do without.
[[gnu::noinline]] void I2cSlave::sdaChangedEarly(Cycles at) {
  if (busBusy_ && !selfDriving_) checkMinimum("t-hd-dat", "data hold", sclFellAt_, at, needed_.tHdDat, timing_.tHdDat);
  dataChanged(at);
}

[[gnu::noinline]] void I2cSlave::startOrStop(bool level, Cycles at) {
  if (!level) {
    if (busBusy_)
      checkMinimum("t-su-sta", "repeated START set-up", sclRoseAt_, at, needed_.tSuSta, timing_.tSuSta);
    else
      checkMinimum("t-buf", "bus free time", stopAt_, at, needed_.tBuf, timing_.tBuf);
    busBusy_ = true;
    firstClockPending_ = true;
    startAt_ = at;
    earliestFall_ = at + needed_.tHdSta;
    endTransfer("start");
    state_ = State::Address;
  } else {
    if (busBusy_) checkMinimum("t-su-sto", "STOP set-up", sclRoseAt_, at, needed_.tSuSto, timing_.tSuSto);
    busBusy_ = false;
    stopAt_ = at;
    endTransfer("stop");
    state_ = State::Idle;
  }
}

[[gnu::cold, gnu::noinline]] void I2cSlave::checkClockMinima(bool level, Cycles at) {
  if (busBusy_) {
    if (level) {
      checkMinimum("t-low", "SCL low", sclFellAt_, at, needed_.tLow, timing_.tLow);
      checkMinimum("f-scl", "SCL rise to rise", sclRoseAt_, at, needed_.tPeriod, timing_.tPeriod);
      const bool changedWhileLow = sdaChangedAt_ != kNever && sclFellAt_ != kNever && sdaChangedAt_ >= sclFellAt_;
      if (changedWhileLow) checkMinimum("t-su-dat", "data set-up", sdaChangedAt_, at, needed_.tSuDat, timing_.tSuDat);
    } else if (firstClockPending_) {
      checkMinimum("t-hd-sta", "START hold", startAt_, at, needed_.tHdSta, timing_.tHdSta);
    } else {
      checkMinimum("t-high", "SCL high", sclRoseAt_, at, needed_.tHigh, timing_.tHigh);
    }
  }
}

[[gnu::noinline]] void I2cSlave::sclEdge(bool level, Cycles at) {
  if (busBusy_ && at < (level ? earliestRise_ : earliestFall_)) checkClockMinima(level, at);
  if (level) {
    clockRose(at);
  } else {
    clockFell(at);
  }
  if (state_ == State::Idle || state_ == State::Ignore) return;
  if (level) {
    // Counted when the clock falls: a STOP or START in between ends the
    // read and is counted as such.
    drivenBitPending_ = bits_ < 8 && state_ == State::Read && !readBroken_ && othersDriveSdaLow();
    if (bits_ < 8 && state_ != State::Read) shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda_.level() ? 1 : 0));
    if (bits_ == 8 && state_ == State::Read) masterAcked_ = !sda_.level();
    if (bits_ < 9) ++bits_;
    return;
  }
  if (drivenBitPending_) {
    drivenBitPending_ = false;
    readBroken_ = true;
    reportReadDriven();
  }
  auto sendNext = [this] {
    sending_ = onRead();
    ++bytesSent_;
    bits_ = 0;
    driveSdaAfterFall((sending_ & 0x80) == 0);
  };
  switch (state_) {
    case State::Address:
      if (bits_ == 8) {
        if (present_ && (shift_ >> 1) == address7_ && answersAddress()) {
          addressedRead_ = (shift_ & 1) != 0;
          ++transfers_;
          addressed_ = true;
          onAddressed(addressedRead_);
          driveSdaAfterFall(true);
        } else {
          state_ = State::Ignore;
        }
      } else if (bits_ == 9) {
        if (addressedRead_) {
          state_ = State::Read;
          bytesSent_ = 0;
          readBroken_ = false;
          sendNext();
        } else {
          driveSdaAfterFall(false);
          state_ = State::Write;
          bits_ = 0;
          shift_ = 0;
        }
      }
      break;
    case State::Write:
      if (bits_ == 8) {
        if (writeTap_) writeTap_(shift_);
        if (onWrite(shift_)) driveSdaAfterFall(true);
      } else if (bits_ == 9) {
        driveSdaAfterFall(false);
        bits_ = 0;
        shift_ = 0;
      }
      break;
    case State::Read:
      if (bits_ >= 1 && bits_ <= 7) {
        driveSdaAfterFall(((sending_ << bits_) & 0x80) == 0);
      } else if (bits_ == 8) {
        driveSdaAfterFall(false);  // the master acknowledges
      } else if (bits_ == 9) {
        if (masterAcked_) {
          sendNext();
        } else {
          state_ = State::Ignore;  // NACK: nothing more to send
        }
      }
      break;
    case State::Idle:
    case State::Ignore:
      break;
  }
}

}  // namespace devices
