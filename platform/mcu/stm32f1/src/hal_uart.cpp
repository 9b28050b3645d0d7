// USART on the chip: set-up from the handle, circular DMA reception, and
// the interrupt service (error flags only; the program never transmits).
#include "stm32f1xx_hal.h"

#include "hal_dma.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

namespace {

constexpr uintptr_t kUsart1Base = chip::base::kUsart1;  // the one USART on APB2

constexpr uint32_t kErrorParity = 0x1u, kErrorNoise = 0x2u, kErrorFraming = 0x4u, kErrorOverrun = 0x8u,
                   kErrorDma = 0x10u;

// Half- and full-ring events need no work: the ring is read by position.
void rxRingEvent(DMA_HandleTypeDef*) {}

// A DMA transfer error ends reception for good; the receiver stops
// raising interrupts for it.
void rxDmaError(DMA_HandleTypeDef* hdma) {
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  USART_TypeDef* u = huart->Instance;
  u->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  u->CR3 &= ~(USART_CR3_EIE | USART_CR3_DMAR);
  huart->RxState = HAL_UART_STATE_READY;
  huart->ErrorCode |= kErrorDma;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr || huart->Instance == nullptr || huart->Init.BaudRate == 0u) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;

  USART_TypeDef* u = huart->Instance;
  const UART_InitTypeDef& init = huart->Init;
  u->CR1 &= ~USART_CR1_UE;
  u->CR2 = (u->CR2 & ~(usart::kCr2StopMask | usart::kCr2LinEn | usart::kCr2ClkEn)) |
           (init.StopBits & usart::kCr2StopMask);
  constexpr uint32_t kFrameBits = usart::kCr1M | usart::kCr1Pce | usart::kCr1Ps | USART_CR1_TE | USART_CR1_RE;
  u->CR1 = (u->CR1 & ~kFrameBits) | ((init.WordLength | init.Parity | init.Mode) & kFrameBits);
  constexpr uint32_t kCr3Modes = usart::kCr3Rtse | usart::kCr3Ctse | usart::kCr3ScEn | usart::kCr3HdSel |
                                 usart::kCr3Iren;
  u->CR3 = (u->CR3 & ~kCr3Modes) | (init.HwFlowCtl & (usart::kCr3Rtse | usart::kCr3Ctse));

  // 16-times oversampling: BRR holds f/baud as mantissa.fraction in 1/16.
  const uint32_t pclk = u == &block<USART_TypeDef>(kUsart1Base) ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
  u->BRR = (pclk + init.BaudRate / 2u) / init.BaudRate;
  u->CR1 |= USART_CR1_UE;

  huart->ErrorCode = 0;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef* huart) { (void)huart; }

HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0u) {
    return HAL_ERROR;
  }
  if (huart->Lock == HAL_LOCKED || huart->hdmarx == nullptr) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = 0;
  huart->RxState = HAL_UART_STATE_BUSY_RX;

  DMA_HandleTypeDef* dma = huart->hdmarx;
  dma->XferCpltCallback = rxRingEvent;
  dma->XferHalfCpltCallback = rxRingEvent;
  dma->XferErrorCallback = rxDmaError;
  USART_TypeDef* u = huart->Instance;
  dmaStartIt(dma, reinterpret_cast<uintptr_t>(&u->DR), reinterpret_cast<uintptr_t>(pData), Size);

  // A stale overrun would otherwise raise the error interrupt at once.
  (void)u->SR;
  (void)u->DR;
  huart->Lock = HAL_UNLOCKED;

  u->CR1 |= USART_CR1_PEIE;
  u->CR3 |= USART_CR3_EIE | USART_CR3_DMAR;
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* u = huart->Instance;
  const uint32_t sr = u->SR;
  const uint32_t cr1 = u->CR1;
  const uint32_t cr3 = u->CR3;
  const bool errorIrq = (cr3 & USART_CR3_EIE) != 0u;

  uint32_t errors = 0;
  if ((sr & usart::kSrPe) != 0u && (cr1 & USART_CR1_PEIE) != 0u) {
    errors |= kErrorParity;
  }
  if ((sr & usart::kSrFe) != 0u && errorIrq) {
    errors |= kErrorFraming;
  }
  if ((sr & usart::kSrNe) != 0u && errorIrq) {
    errors |= kErrorNoise;
  }
  if ((sr & usart::kSrOre) != 0u && (errorIrq || (cr1 & USART_CR1_RXNEIE) != 0u)) {
    errors |= kErrorOverrun;
  }
  // Error flags clear by reading SR then DR; reception by DMA runs on.
  if (errors != 0u || ((sr & usart::kSrRxne) != 0u && (cr1 & USART_CR1_RXNEIE) != 0u)) {
    (void)u->DR;
  }
  huart->ErrorCode |= errors;
  // Nothing is ever sent: a transmit interrupt left on is switched off.
  if ((cr1 & (usart::kCr1TxeIe | usart::kCr1TcIe | usart::kCr1IdleIe)) != 0u) {
    u->CR1 &= ~(usart::kCr1TxeIe | usart::kCr1TcIe | usart::kCr1IdleIe);
  }
}

}  // extern "C"
