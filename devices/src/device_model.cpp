#include "devices/device_model.h"

namespace devices {

std::uint64_t violationCount(const DeviceModel& model) {
  std::uint64_t n = 0;
  for (const ViolationLog* log : model.violationLogs()) n += log->count();
  return n;
}

}  // namespace devices
