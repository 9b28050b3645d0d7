// What a board needs of every chip model on its wires, whatever the chip:
// its name, the breaches of the data sheet it counted, and its power-on
// reset. A board keeps its models in one list and does each of these for
// all of them alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/violation_log.h"

namespace devices {

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // As its reports name it ("MAX7219"); a module of several chips by what
  // it is ("LCD module").
  virtual const std::string& name() const = 0;
  // The violation log of each of its chips, in order: one for a chip.
  virtual std::vector<const ViolationLog*> violationLogs() const = 0;
  // Back to the data sheet's power-on state at the board clock's cycle:
  // registers, bus decoder and outputs. What it counted (violations,
  // frames, transfers) stays.
  virtual void reset() = 0;
};

// Every violation the model's chips counted.
std::uint64_t violationCount(const DeviceModel& model);

}  // namespace devices
