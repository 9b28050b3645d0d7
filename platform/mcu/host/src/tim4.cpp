// TIM4, the HAL's time base: an up-counter whose update events come at
// input clock / (PSC + 1) / (ARR + 1).
//
// The counter is not stepped; the cycle of each update is computed exactly
// from the input-clock ticks since an anchor, so the rate does not drift. A
// change of the input clock re-anchors at the tick count reached.
#include <cstring>
#include <string>

#include "detail.h"
#include "mcu/cpu_core.h"
#include "engine/clock.h"
#include "stm32f1xx_hal.h"

TIM_TypeDef hostTim4;

namespace mcu {
namespace {

constexpr std::uint32_t kCen = 1u << 0;
constexpr std::uint32_t kTimStateReset = 0, kTimStateReady = 1, kTimStateBusy = 2;

struct Tim4 {
  bool counting = false;
  engine::Cycles anchorCycle = 0;
  std::uint64_t anchorTicks = 0;  // input-clock ticks counted at the anchor
  std::uint32_t inputHz = 0;
  std::uint64_t nextUpdateTick = 0;
  engine::Clock::EventId event = 0;
  bool scheduled = false;
};

Tim4& tim4() {
  static Tim4 t;
  return t;
}

// Input-clock ticks from one update to the next; 0 when ARR is 0, which
// stops the counter.
std::uint64_t periodTicks() {
  std::uint64_t arr = hostTim4.ARR & 0xFFFFu;
  return arr == 0 ? 0 : ((hostTim4.PSC & 0xFFFFu) + 1ull) * (arr + 1);
}

std::uint64_t ticksAt(const Tim4& t, engine::Cycles at) {
  unsigned __int128 elapsed = static_cast<unsigned __int128>(at - t.anchorCycle) * t.inputHz / engine::kCoreHz;
  return t.anchorTicks + static_cast<std::uint64_t>(elapsed);
}

void unschedule(Tim4& t) {
  if (t.scheduled) engine::boardClock().cancel(t.event);
  t.scheduled = false;
}

void update();

void schedule(Tim4& t) {
  unschedule(t);
  if (!t.counting || t.inputHz == 0 || periodTicks() == 0) return;
  std::uint64_t ticks = t.nextUpdateTick - t.anchorTicks;
  // At the board's own 72 MHz (the usual timer clock) a tick is a cycle:
  // no 128-bit division at every update.
  engine::Cycles cycles = ticks;
  if (t.inputHz != engine::kCoreHz) {
    unsigned __int128 scaled = (static_cast<unsigned __int128>(ticks) * engine::kCoreHz + t.inputHz - 1) / t.inputHz;
    cycles = static_cast<engine::Cycles>(scaled);
  }
  t.event = engine::boardClock().scheduleAt(t.anchorCycle + cycles, update);
  t.scheduled = true;
}

void update() {
  Tim4& t = tim4();
  t.scheduled = false;
  if (!(hostTim4.CR1 & kCen)) {  // the firmware stopped the counter
    t.counting = false;
    return;
  }
  if (detail::gateOn(RCC_GATE_TIM4)) {
    hostTim4.SR = hostTim4.SR | TIM_SR_UIF;
    if (hostTim4.DIER & TIM_DIER_UIE) cpuCore().setPending(TIM4_IRQn);
  }
  t.nextUpdateTick += periodTicks();
  schedule(t);
}

// Counter and prescaler back to 0 now (the update generation of an init).
void restartCount(Tim4& t) {
  t.anchorCycle = engine::boardClock().now();
  t.anchorTicks = 0;
  t.inputHz = detail::apb1TimerHz();
  t.nextUpdateTick = periodTicks();
  schedule(t);
}

bool checkHandle(const char* call, TIM_HandleTypeDef* htim) {
  if (!htim) return false;
  if (htim->Instance != &hostTim4) {
    reportMisuse(std::string(call) + " on a timer other than TIM4, which is not modelled");
    return false;
  }
  return true;
}

}  // namespace

namespace detail {

void tim4InputClockChanged() {
  Tim4& t = tim4();
  engine::Cycles now = engine::boardClock().now();
  t.anchorTicks = ticksAt(t, now);
  t.anchorCycle = now;
  t.inputHz = apb1TimerHz();
  schedule(t);
}

void resetTim4() {
  unschedule(tim4());
  tim4() = Tim4{};
  std::memset(&hostTim4, 0, sizeof hostTim4);
  hostTim4.ARR = 0xFFFF;
}

}  // namespace detail
}  // namespace mcu

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  mcu::detail::chargeHal();
  if (!mcu::checkHandle("HAL_TIM_Base_Init", htim)) return HAL_ERROR;
  const TIM_Base_InitTypeDef& init = htim->Init;
  if (init.Prescaler > 0xFFFFu || init.Period > 0xFFFFu) {
    mcu::reportMisuse("HAL_TIM_Base_Init: prescaler and period are 16-bit values");
    return HAL_ERROR;
  }
  if (htim->State == mcu::kTimStateReset) htim->Lock = HAL_UNLOCKED;
  htim->State = mcu::kTimStateBusy;
  if (!mcu::detail::gateOn(RCC_GATE_TIM4)) {
    mcu::reportMisuse("HAL_TIM_Base_Init on TIM4 while its clock is off");
  } else {
    hostTim4.CR1 = (hostTim4.CR1 & ~0x3F0u) | init.CounterMode | init.ClockDivision | init.AutoReloadPreload;
    hostTim4.ARR = init.Period;
    hostTim4.PSC = init.Prescaler;
    hostTim4.CNT = 0;
    mcu::restartCount(mcu::tim4());
  }
  htim->State = mcu::kTimStateReady;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  mcu::detail::chargeHal();
  if (!mcu::checkHandle("HAL_TIM_Base_Start_IT", htim)) return HAL_ERROR;
  if (htim->State != mcu::kTimStateReady) return HAL_ERROR;
  htim->State = mcu::kTimStateBusy;
  if (!mcu::detail::gateOn(RCC_GATE_TIM4)) {
    mcu::reportMisuse("HAL_TIM_Base_Start_IT on TIM4 while its clock is off");
    return HAL_OK;
  }
  hostTim4.DIER = hostTim4.DIER | TIM_DIER_UIE;
  bool wasCounting = (hostTim4.CR1 & mcu::kCen) && mcu::tim4().counting;
  hostTim4.CR1 = hostTim4.CR1 | mcu::kCen;
  if (!wasCounting) {
    mcu::tim4().counting = true;
    mcu::restartCount(mcu::tim4());
  }
  return HAL_OK;
}

}  // extern "C"
