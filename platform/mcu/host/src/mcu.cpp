// Misuse reports, the cost of HAL calls, and the reset of the whole chip.
#include <set>
#include <string>

#include "detail.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "sim/cost_model.h"

namespace mcu {
namespace {

std::set<std::string>& reported() {
  static std::set<std::string> seen;
  return seen;
}

// Registers that do not come up as zero get their reset values before main.
struct PowerOn {
  PowerOn() {
    detail::resetTim4();
    detail::resetRtc();
    detail::resetUsart2();
  }
} powerOn;

}  // namespace

namespace detail {

void misuse(const std::string& what) {
  if (reported().insert(what).second) reportMisuse(what);
}

void chargeHal() { charge(sim::costModel().halCall); }

}  // namespace detail

void resetMcuForTests() {
  detail::resetRcc();
  detail::resetGpio();
  detail::resetTim4();
  detail::resetRtc();
  detail::resetUsart2();
  detail::resetItm();
  reported().clear();
  cpuCore().reset();
}

}  // namespace mcu
