// One GPIO line: the HAL port and a 16-bit pin mask.
#pragma once

#include <stdint.h>

#include "stm32f1xx_hal.h"

struct gpio {
  GPIO_TypeDef* port;
  uint16_t pin;
};
