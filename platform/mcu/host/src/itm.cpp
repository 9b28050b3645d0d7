// The Cortex-M3 core calls: the ITM console port, __NOP and counted waits.
#include <algorithm>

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

void platformBusyWait(uint32_t iterations) {
  const engine::CostModel& cost = engine::costModel();
  std::uint64_t cycles = cost.waitCallOverhead + static_cast<std::uint64_t>(iterations) * cost.waitIteration;
  // The bit-banged buses wait a few hundred cycles at a time: one charge.
  if (cycles <= UINT32_MAX) return mcu::charge(static_cast<std::uint32_t>(cycles));
  while (cycles > 0) {
    auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, UINT32_MAX));
    mcu::charge(step);
    cycles -= step;
  }
}

}  // extern "C"
