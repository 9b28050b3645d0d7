// DMA1 channels on the chip: set-up, start and the interrupt service.
#include "stm32f1xx_hal.h"

#include "hal_dma.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

namespace {

// Programs DMA1 channels through their registers and turns their interrupts into call-backs on the
// handle. HAL_DMA_Init writes the configuration and makes the handle ready, dmaStartIt claims it
// and starts a transfer, and HAL_DMA_IRQHandler gives it back when a normal transfer completes or
// an error occurs. A circular transfer stays busy throughout. The handle's state guards against a
// second start, while flagShift finds the channel's flags in the registers all channels share.
constexpr uint32_t kErrorTransfer = 0x1u;

// Bit position of a channel's four flags in ISR/IFCR.
uint32_t flagShift(const DMA_HandleTypeDef* hdma) {
  // Channel 6 lies 100 bytes after channel 1: 100 / 20 = 5, times 4 flags gives a shift of 20.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(hdma->Instance) -
                           reinterpret_cast<uintptr_t>(&block<DMA_Channel_TypeDef>(dma::kChannel1Base));
  return static_cast<uint32_t>(offset / dma::kChannelStride) * 4u;
}

}  // namespace

namespace stm32f1 {

HAL_StatusTypeDef dmaStartIt(DMA_HandleTypeDef* hdma, uint32_t peripheral, uint32_t memory, uint16_t count) {
  if (hdma->State != HAL_DMA_STATE_READY) {
    return HAL_BUSY;
  }
  hdma->State = HAL_DMA_STATE_BUSY;
  hdma->ErrorCode = 0;
  DMA_Channel_TypeDef* ch = hdma->Instance;
  // The count and address registers accept writes only while the channel is disabled.
  ch->CCR &= ~dma::kCcrEn;
  // Flags left from an earlier transfer would otherwise interrupt as soon as the enables go on.
  dma1Regs().IFCR = (dma::kFlagGlobal | dma::kFlagComplete | dma::kFlagHalf | dma::kFlagError) << flagShift(hdma);
  ch->CNDTR = count;
  ch->CPAR = peripheral;
  ch->CMAR = memory;
  uint32_t interrupts = dma::kCcrTcie | dma::kCcrTeie;
  if (hdma->XferHalfCpltCallback != nullptr) {
    interrupts |= dma::kCcrHtie;
  }
  // Drops a half-way enable left by an earlier start whose call-back has since been removed.
  ch->CCR = (ch->CCR & ~dma::kCcrHtie) | interrupts;
  ch->CCR |= dma::kCcrEn;
  return HAL_OK;
}

}  // namespace stm32f1

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  if (hdma == nullptr || hdma->Instance == nullptr) {
    return HAL_ERROR;
  }
  constexpr uint32_t kConfigBits = dma::kCcrWritable & ~(dma::kCcrEn | dma::kCcrTcie | dma::kCcrHtie | dma::kCcrTeie);
  const DMA_InitTypeDef& init = hdma->Init;
  const uint32_t config = init.Direction | init.PeriphInc | init.MemInc | init.PeriphDataAlignment |
                          init.MemDataAlignment | init.Mode | init.Priority;
  hdma->Instance->CCR = (hdma->Instance->CCR & ~kConfigBits) | (config & kConfigBits);
  hdma->ErrorCode = 0;
  hdma->Lock = HAL_UNLOCKED;
  hdma->State = HAL_DMA_STATE_READY;
  return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  DmaRegs& dma1 = dma1Regs();
  DMA_Channel_TypeDef* ch = hdma->Instance;
  const uint32_t shift = flagShift(hdma);
  const uint32_t flags = dma1.ISR >> shift;
  const uint32_t ccr = ch->CCR;
  const bool circular = (ccr & dma::kCcrCirc) != 0u;

  // One flag is served per entry, half first. If completion is also set, the request stays up and
  // the handler is entered again.
  if ((flags & dma::kFlagHalf) != 0u && (ccr & dma::kCcrHtie) != 0u) {
    if (!circular) {
      ch->CCR &= ~dma::kCcrHtie;
    }
    dma1.IFCR = dma::kFlagHalf << shift;
    if (hdma->XferHalfCpltCallback != nullptr) {
      hdma->XferHalfCpltCallback(hdma);
    }
  } else if ((flags & dma::kFlagComplete) != 0u && (ccr & dma::kCcrTcie) != 0u) {
    if (!circular) {
      ch->CCR &= ~(dma::kCcrTcie | dma::kCcrTeie);
      // Ready before the call-back runs, so the call-back may start the next transfer with
      // dmaStartIt.
      hdma->State = HAL_DMA_STATE_READY;
    }
    dma1.IFCR = dma::kFlagComplete << shift;
    if (hdma->XferCpltCallback != nullptr) {
      hdma->XferCpltCallback(hdma);
    }
  } else if ((flags & dma::kFlagError) != 0u && (ccr & dma::kCcrTeie) != 0u) {
    // The hardware has already stopped the channel; stop its interrupts too.
    ch->CCR &= ~(dma::kCcrTcie | dma::kCcrHtie | dma::kCcrTeie);
    // Clears all four flags, so a half or complete flag set along with the error is dropped rather
    // than reported.
    dma1.IFCR = (dma::kFlagGlobal | dma::kFlagComplete | dma::kFlagHalf | dma::kFlagError) << shift;
    hdma->ErrorCode = kErrorTransfer;
    hdma->State = HAL_DMA_STATE_READY;
    if (hdma->XferErrorCallback != nullptr) {
      hdma->XferErrorCallback(hdma);
    }
  }
}

}  // extern "C"
