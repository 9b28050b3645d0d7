// The Cortex-M3 core calls: the ITM console port and __NOP.

#include "detail.h"
#include "mcu/charge.h"
#include "mcu/peripherals.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"

namespace mcu {

Itm& itm() {
  static Itm i;
  return i;
}

namespace detail {

void resetItm() { itm() = Itm{}; }

}  // namespace detail
}  // namespace mcu

extern "C" {

uint32_t ITM_SendChar(uint32_t ch) {
  mcu::Itm& itm = mcu::itm();
  // Without a debugger collecting, the byte is dropped at once: no wait.
  if (!itm.enabled || !itm.port0Enabled) {
    ++itm.dropped;
    return ch;
  }
  mcu::charge(engine::costModel().consoleByte);
  ++itm.sent;
  if (itm.sink) itm.sink(static_cast<std::uint8_t>(ch));
  return ch;
}

void __NOP(void) { mcu::charge(1); }

}  // extern "C"
