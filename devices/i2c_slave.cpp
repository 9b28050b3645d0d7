#include "i2c_slave.h"

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

I2cSlave::I2cSlave(Net& scl, Net& sda, std::uint8_t address7, std::string name)
    : violations_(name), scl_(scl), sda_(sda), sdaDriver_(sda.addDriver(std::move(name))), address7_(address7) {
  guard_.listen(scl, [this](bool level, Cycles) { onScl(level); });
  guard_.listen(sda, [this](bool level, Cycles) { onSda(level); });
}

void I2cSlave::setPresent(bool present) {
  present_ = present;
  if (present) return;
  driveSda(false);
  if (state_ == State::Write || state_ == State::Read) state_ = State::Ignore;
}

void I2cSlave::driveSda(bool low) { sda_.drive(sdaDriver_, low ? Drive::Low : Drive::Release); }

void I2cSlave::endTransfer(const char* condition) {
  bool inTransfer = state_ == State::Address || state_ == State::Write || state_ == State::Read;
  if (inTransfer && bits_ >= 2) {
    violations_.report(std::string(condition) + "-in-byte",
                       std::string(condition) + " after " + std::to_string(bits_) + " clocks of a byte");
  } else if (state_ == State::Read && bytesSent_ > 1) {
    violations_.report("read-not-nacked", std::string(condition) + " after an acknowledged read byte");
  }
  if (addressed_) onEnd();
  addressed_ = false;
  driveSda(false);
  bits_ = 0;
  shift_ = 0;
}

void I2cSlave::onSda(bool level) {
  if (!scl_.level()) return;  // data change while the clock is low
  if (!level) {
    endTransfer("start");
    state_ = State::Address;
  } else {
    endTransfer("stop");
    state_ = State::Idle;
  }
}

void I2cSlave::onScl(bool level) {
  if (state_ == State::Idle || state_ == State::Ignore) return;
  if (level) {
    if (bits_ < 8 && state_ != State::Read) shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda_.level() ? 1 : 0));
    if (bits_ == 8 && state_ == State::Read) masterAcked_ = !sda_.level();
    if (bits_ < 9) ++bits_;
    return;
  }
  auto sendNext = [this] {
    sending_ = onRead();
    ++bytesSent_;
    bits_ = 0;
    driveSda((sending_ & 0x80) == 0);
  };
  switch (state_) {
    case State::Address:
      if (bits_ == 8) {
        if (present_ && (shift_ >> 1) == address7_) {
          addressedRead_ = (shift_ & 1) != 0;
          ++transfers_;
          addressed_ = true;
          onAddressed(addressedRead_);
          driveSda(true);
        } else {
          state_ = State::Ignore;
        }
      } else if (bits_ == 9) {
        if (addressedRead_) {
          state_ = State::Read;
          bytesSent_ = 0;
          sendNext();
        } else {
          driveSda(false);
          state_ = State::Write;
          bits_ = 0;
          shift_ = 0;
        }
      }
      break;
    case State::Write:
      if (bits_ == 8) {
        if (writeTap_) writeTap_(shift_);
        if (onWrite(shift_)) driveSda(true);
      } else if (bits_ == 9) {
        driveSda(false);
        bits_ = 0;
        shift_ = 0;
      }
      break;
    case State::Read:
      if (bits_ >= 1 && bits_ <= 7) {
        driveSda(((sending_ << bits_) & 0x80) == 0);
      } else if (bits_ == 8) {
        driveSda(false);  // the master acknowledges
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
