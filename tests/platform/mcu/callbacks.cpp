// The board call-backs the HAL makes, recorded for the tests.
#include "mcu_fixture.h"

BoardCallbacks& callbacks() {
  static BoardCallbacks c;
  return c;
}

extern "C" {

void HAL_MspInit(void) { ++callbacks().mspInits; }

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  callbacks().initTickPriorities.push_back(TickPriority);
  return callbacks().initTick ? callbacks().initTick(TickPriority) : HAL_OK;
}

void HAL_UART_MspInit(UART_HandleTypeDef*) { ++callbacks().uartMspInits; }

void HAL_RTC_MspInit(RTC_HandleTypeDef*) { ++callbacks().rtcMspInits; }

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { callbacks().extiPins.push_back(GPIO_Pin); }

}  // extern "C"
