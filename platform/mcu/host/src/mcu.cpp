// The cost of HAL calls and the reset of the whole chip.

#include "detail.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/cost_model.h"

namespace mcu {
namespace {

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

void chargeHal() { charge(engine::costModel().halCall); }

}  // namespace detail

void resetMcu() {
  detail::resetRcc();
  detail::resetGpio();
  detail::resetTim4();
  detail::resetRtc();
  detail::resetUsart2();
  detail::resetItm();
  detail::resetDwt();
  cpuCore().reset();
}

}  // namespace mcu
