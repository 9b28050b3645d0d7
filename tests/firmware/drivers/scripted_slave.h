// An I2C device for tests: acknowledges what it is told to and answers
// reads from a list, so a test can set every byte a driver receives.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "devices/i2c_slave.h"

namespace drivertest {

class ScriptedSlave : public devices::I2cSlave {
 public:
  ScriptedSlave(engine::Net& scl, engine::Net& sda, std::uint8_t address7,
                const devices::I2cTiming& timing = devices::kI2cStandardMode)
      : I2cSlave(scl, sda, address7, "scripted", timing) {}

  // Written bytes (after the address) at these positions of a transfer,
  // counted from 0, are not acknowledged.
  std::set<unsigned> nackAt;
  // Bytes sent for reads, in order over all transfers; 0xFF when used up.
  std::vector<std::uint8_t> replies;
  std::vector<std::uint8_t> written;

 protected:
  void onAddressed(bool) override { index_ = 0; }
  bool onWrite(std::uint8_t byte) override {
    written.push_back(byte);
    return nackAt.count(index_++) == 0;
  }
  std::uint8_t onRead() override {
    if (next_ >= replies.size()) return 0xFF;
    return replies[next_++];
  }

 private:
  unsigned index_ = 0;
  std::size_t next_ = 0;
};

}  // namespace drivertest
