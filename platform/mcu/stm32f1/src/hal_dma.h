// DMA services the UART layer starts transfers with.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

namespace stm32f1 {

// Starts a configured channel from peripheral to memory address with its
// completion and error interrupts (and the half-way one when the handle
// has a call-back for it). HAL_BUSY if the channel is already running.
HAL_StatusTypeDef dmaStartIt(DMA_HandleTypeDef* hdma, std::uint32_t peripheral, std::uint32_t memory,
                             std::uint16_t count);

}  // namespace stm32f1
