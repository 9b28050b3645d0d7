// General-purpose timers on the chip as plain up-counting time bases.
#include "stm32f1xx_hal.h"

#include "stm32f1/registers.h"

using namespace stm32f1;

namespace {
constexpr uint32_t kStateReady = 1, kStateBusy = 2;
}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim) {
  if (htim == nullptr || htim->Instance == nullptr) {
    return HAL_ERROR;
  }
  TIM_TypeDef* t = htim->Instance;
  const TIM_Base_InitTypeDef& init = htim->Init;
  const uint32_t cr1 = t->CR1 & ~(tim::kCr1Dir | tim::kCr1CmsMask | tim::kCr1CkdMask | tim::kCr1Arpe);
  t->CR1 = cr1 | (init.CounterMode & (tim::kCr1Dir | tim::kCr1CmsMask)) | (init.ClockDivision & tim::kCr1CkdMask) |
           (init.AutoReloadPreload & tim::kCr1Arpe);
  t->ARR = init.Period;
  t->PSC = init.Prescaler;
  // The prescaler takes effect at the next update: force one now, and drop
  // the update flag it raises so the first interrupt comes a period later.
  t->EGR = tim::kEgrUg;
  t->SR = ~TIM_SR_UIF;
  htim->State = kStateReady;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim) {
  if (htim->State != kStateReady) {
    return HAL_ERROR;
  }
  htim->State = kStateBusy;
  htim->Instance->DIER |= TIM_DIER_UIE;
  htim->Instance->CR1 |= tim::kCr1Cen;
  return HAL_OK;
}

}  // extern "C"
