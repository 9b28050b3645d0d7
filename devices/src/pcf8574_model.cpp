#include "devices/pcf8574_model.h"

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

Pcf8574Model::Pcf8574Model(Net& scl, Net& sda, const std::array<Net*, 8>& port, std::uint8_t address7,
                           std::string name)
    : I2cSlave(scl, sda, address7, name, kPcf8574Timing), port_(port) {
  for (int i = 0; i < 8; ++i) {
    port_[i]->setPullUp(true);
    drivers_[i] = port_[i]->addDriver(name + ".P" + std::to_string(i));
  }
}

std::uint8_t Pcf8574Model::pinLevels() const {
  std::uint8_t levels = 0;
  for (int i = 0; i < 8; ++i) levels |= static_cast<std::uint8_t>((port_[i]->level() ? 1 : 0) << i);
  return levels;
}

bool Pcf8574Model::onWrite(std::uint8_t byte) {
  setLatch(byte);
  ++portWrites_;
  return true;
}

void Pcf8574Model::reset() {
  I2cSlave::reset();
  setLatch(0xFF);
}

void Pcf8574Model::setLatch(std::uint8_t byte) {
  // Each pin drives what its latch bit says, so only the bits that differ
  // change a drive: the loop visits those alone, not a branch on each.
  unsigned changed = static_cast<unsigned>(latch_ ^ byte);
  latch_ = byte;
  // All eight pins change in the same cycle; listeners see them P0 first.
  for (; changed != 0; changed &= changed - 1) {
    int i = __builtin_ctz(changed);
    port_[i]->driveChanged(drivers_[i], (byte >> i) & 1 ? Drive::Release : Drive::Low);
  }
}

}  // namespace devices
