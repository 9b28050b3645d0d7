// USART2 reception and DMA1 channel 6, which moves each received byte from
// the data register into memory.
//
// The channel's memory address register is 32 bits wide and cannot hold a
// host pointer, so the model keeps the buffer pointer itself; CMAR and CPAR
// get the low bits for show.
#include <cstdlib>
#include <cstring>
#include <string>

#include "detail.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "stm32f1xx_hal.h"

// Models the USART2 receiver and the DMA channel behind it in host memory, together with the HAL
// calls that program them. A byte enters through usart2Receive, which checks clock gate, enable
// bits and baud rate, then either hands it to dmaTransfer or leaves it in DR with RXNE set. Both
// register blocks and the record behind state() are shared by the line side and the HAL side. DMA
// flags pend the channel's interrupt, whose handler clears them and runs the handle's call-backs.
// HAL_DMA_Init and HAL_UART_Init must come before HAL_UART_Receive_DMA, which accepts only handles
// in the ready state.
USART_TypeDef hostUsart2;
DMA_Channel_TypeDef hostDma1Channel6;

namespace mcu {
namespace {

// USART status register.
constexpr std::uint32_t kSrPe = 1u << 0, kSrFe = 1u << 1, kSrNe = 1u << 2, kSrOre = 1u << 3, kSrRxne = 1u << 5,
                        kSrTc = 1u << 6, kSrTxe = 1u << 7;
constexpr std::uint32_t kSrErrors = kSrPe | kSrFe | kSrNe | kSrOre;
constexpr std::uint32_t kCr1UartBits = 0x160Cu;  // M, PCE, PS, TE, RE
// DMA channel configuration register.
constexpr std::uint32_t kCcrEn = 1u << 0, kCcrTcie = 1u << 1, kCcrHtie = 1u << 2, kCcrTeie = 1u << 3,
                        kCcrDir = 1u << 4, kCcrCirc = 1u << 5, kCcrMinc = 1u << 7;
// DMA interrupt flags of the channel.
constexpr std::uint32_t kTcif = 1u << 1, kHtif = 1u << 2;

// Fraction of the line rate: at 115200 baud the receiver may be off by up to 3456 baud before the
// byte is refused.
constexpr double kBaudTolerance = 0.03;

// What the two register blocks cannot hold. The lost count covers each byte that did not go
// through dmaTransfer, even one left in DR with RXNE set.
struct Usart2Dma {
  std::uint8_t* buffer = nullptr;
  // CNDTR counts down, so the buffer index and the circular restart both need the starting value
  // kept here.
  std::uint16_t reload = 0;  // the programmed transfer count
  std::uint32_t dmaFlags = 0;
  std::uint64_t lost = 0;
};

// Built on first use, so callers do not depend on the order in which static objects are
// constructed.
Usart2Dma& state() {
  static Usart2Dma s;
  return s;
}

// Drops the upper half of a 64-bit pointer; the result must not be turned back into an address.
std::uint32_t low32(const volatile void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// A normal-mode channel that has finished still has EN set, so the CNDTR test is what keeps
// dmaTransfer from counting below zero and writing past the buffer. DIR must be clear, meaning
// peripheral to memory.
bool channelRunning() {
  return detail::gateOn(RCC_GATE_DMA1) && (hostDma1Channel6.CCR & kCcrEn) && !(hostDma1Channel6.CCR & kCcrDir) &&
         state().buffer && hostDma1Channel6.CNDTR != 0;
}

// Flags whose enable bit is off stay recorded but silent. TEIE is not consulted because the model
// sets no transfer error flag.
void raiseDmaIrqIfDue() {
  std::uint32_t ccr = hostDma1Channel6.CCR;
  std::uint32_t f = state().dmaFlags;
  if (((f & kHtif) && (ccr & kCcrHtie)) || ((f & kTcif) && (ccr & kCcrTcie)))
    cpuCore().setPending(DMA1_Channel6_IRQn);
}

// Needs channelRunning() to hold. With a count of 8, the first byte goes to index 8 - 8 = 0 and
// the last to 8 - 1 = 7; without MINC each byte overwrites index 0.
void dmaTransfer(std::uint8_t byte) {
  Usart2Dma& s = state();
  std::uint32_t remaining = hostDma1Channel6.CNDTR;
  std::uint32_t index = (hostDma1Channel6.CCR & kCcrMinc) ? s.reload - remaining : 0;
  s.buffer[index] = byte;
  --remaining;
  // A count of 8 sets the half flag after the fourth byte, a count of 5 after the second. A count
  // of 1 sets none, since 1 / 2 is 0 and one byte has already moved.
  if (s.reload - remaining == s.reload / 2u) s.dmaFlags |= kHtif;
  if (remaining == 0) {
    s.dmaFlags |= kTcif;
    // Reloaded before CNDTR is written back, so a circular channel never shows 0 and
    // channelRunning() stays true.
    if (hostDma1Channel6.CCR & kCcrCirc) remaining = s.reload;
  }
  hostDma1Channel6.CNDTR = remaining;
  raiseDmaIrqIfDue();
}

// Mode, direction and increment bits survive, so the next reception can start without another
// HAL_DMA_Init. Clearing the flags leaves an interrupt that is already pending with nothing to
// serve.
void stopChannel(DMA_HandleTypeDef* hdma) {
  hostDma1Channel6.CCR = hostDma1Channel6.CCR & ~(kCcrEn | kCcrTcie | kCcrHtie | kCcrTeie);
  state().dmaFlags = 0;
  if (hdma) hdma->State = HAL_DMA_STATE_READY;
}

// Reception ends: request and error interrupts off, the channel stopped.
void endReception(UART_HandleTypeDef* huart) {
  hostUsart2.CR1 = hostUsart2.CR1 & ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  hostUsart2.CR3 = hostUsart2.CR3 & ~(USART_CR3_EIE | USART_CR3_DMAR);
  stopChannel(huart->hdmarx);
  huart->RxState = HAL_UART_STATE_READY;
}

// The receive-complete step the UART puts on its DMA handle: a normal-mode
// transfer that has filled the buffer ends reception; a circular one runs on.
void uartDmaReceiveComplete(DMA_HandleTypeDef* hdma) {
  // Parent must point at the UART handle that owns this DMA handle; a null one makes the call-back
  // do nothing.
  auto* huart = static_cast<UART_HandleTypeDef*>(hdma->Parent);
  if (huart && !(hostDma1Channel6.CCR & kCcrCirc)) endReception(huart);
}

bool isUsart2(const char* call, UART_HandleTypeDef* huart) {
  if (huart->Instance == &hostUsart2) return true;
  reportMisuse(std::string(call) + " on a UART other than USART2, which is not modelled");
  return false;
}

bool isChannel6(const char* call, DMA_HandleTypeDef* hdma) {
  if (hdma->Instance == &hostDma1Channel6) return true;
  reportMisuse(std::string(call) + " on a DMA channel other than DMA1 channel 6, which is not modelled");
  return false;
}

}  // namespace

// The order of the checks decides what a bad byte does: a receiver that is off only counts it, a
// wrong rate adds a framing error, and an overrun keeps the older byte in DR.
void usart2Receive(std::uint8_t byte, std::uint32_t lineBaud) {
  Usart2Dma& s = state();
  std::uint32_t cr1 = hostUsart2.CR1;
  if (!detail::gateOn(RCC_GATE_USART2) || !(cr1 & USART_CR1_UE) || !(cr1 & USART_CR1_RE)) {
    ++s.lost;
    return;
  }
  std::uint32_t baud = usart2BaudRate();
  // The zero test catches a BRR that was never set. With BRR 313, a PCLK1 of 36 MHz gives 115015
  // baud and passes against 115200, while 8 MHz gives 25559 and fails.
  if (baud == 0 || std::abs(static_cast<double>(baud) - lineBaud) > kBaudTolerance * lineBaud) {
    reportMisuse("USART2 receives at " + std::to_string(baud) + " baud but the line runs at " +
                   std::to_string(lineBaud) + " (BRR set for another PCLK1?)");
    ++s.lost;
    // With EIE on, this pends the interrupt through which HAL_UART_IRQHandler ends a DMA
    // reception.
    usart2LineError();
    return;
  }
  if (hostUsart2.SR & kSrRxne) {  // the previous byte was never taken
    // Returns before DR is written, so the byte that is lost is the new one.
    hostUsart2.SR = hostUsart2.SR | kSrOre;
    ++s.lost;
    if ((cr1 & USART_CR1_RXNEIE) || (hostUsart2.CR3 & USART_CR3_EIE)) cpuCore().setPending(USART2_IRQn);
    return;
  }
  hostUsart2.DR = byte;
  // Once the channel has run out, bytes fall through to the RXNE path, and the one after that is
  // an overrun.
  if ((hostUsart2.CR3 & USART_CR3_DMAR) && channelRunning()) {
    dmaTransfer(byte);  // the DMA read of DR leaves RXNE clear
    return;
  }
  hostUsart2.SR = hostUsart2.SR | kSrRxne;
  ++s.lost;
  if (cr1 & USART_CR1_RXNEIE) cpuCore().setPending(USART2_IRQn);
}

void usart2LineError() {
  hostUsart2.SR = hostUsart2.SR | kSrFe;
  if (hostUsart2.CR3 & USART_CR3_EIE) cpuCore().setPending(USART2_IRQn);
}

std::uint64_t usart2LostBytes() { return state().lost; }

// BRR holds PCLK1 divided by the baud rate, so one division recovers the rate, rounded down. Zero
// means no rate is set and avoids dividing by zero.
std::uint32_t usart2BaudRate() {
  std::uint32_t brr = hostUsart2.BRR & 0xFFFFu;
  return brr == 0 ? 0 : HAL_RCC_GetPCLK1Freq() / brr;
}

namespace detail {

void resetUsart2() {
  state() = Usart2Dma{};
  std::memset(&hostUsart2, 0, sizeof hostUsart2);
  // An idle transmitter reports itself empty and complete, hence TC and TXE are set from the
  // start.
  hostUsart2.SR = kSrTc | kSrTxe;
  std::memset(&hostDma1Channel6, 0, sizeof hostDma1Channel6);
}

}  // namespace detail
}  // namespace mcu

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  mcu::detail::chargeHal();
  if (!hdma || !mcu::isChannel6("HAL_DMA_Init", hdma)) return HAL_ERROR;
  if (!mcu::detail::gateOn(RCC_GATE_DMA1)) mcu::reportMisuse("HAL_DMA_Init on DMA1 while its clock is off");
  const DMA_InitTypeDef& i = hdma->Init;
  // Replaces the whole register, so EN and the interrupt enables go off. The Init values must
  // already sit at their CCR bit positions.
  hostDma1Channel6.CCR =
      i.Direction | i.PeriphInc | i.MemInc | i.PeriphDataAlignment | i.MemDataAlignment | i.Mode | i.Priority;
  hdma->ErrorCode = 0;
  hdma->State = HAL_DMA_STATE_READY;
  hdma->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

// Serves one flag per call, half before complete. If the buffer fills before the handler runs, the
// first call serves the half flag and the closing raiseDmaIrqIfDue() pends a second call for
// completion.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  mcu::detail::chargeHal();
  if (!hdma || !mcu::isChannel6("HAL_DMA_IRQHandler", hdma)) return;
  mcu::Usart2Dma& s = mcu::state();
  std::uint32_t ccr = hostDma1Channel6.CCR;
  bool circular = ccr & mcu::kCcrCirc;
  if ((s.dmaFlags & mcu::kHtif) && (ccr & mcu::kCcrHtie)) {
    if (!circular) hostDma1Channel6.CCR = ccr & ~mcu::kCcrHtie;
    s.dmaFlags &= ~mcu::kHtif;
    if (hdma->XferHalfCpltCallback) hdma->XferHalfCpltCallback(hdma);
  } else if ((s.dmaFlags & mcu::kTcif) && (ccr & mcu::kCcrTcie)) {
    if (!circular) {
      hostDma1Channel6.CCR = ccr & ~(mcu::kCcrTcie | mcu::kCcrTeie);
      hdma->State = HAL_DMA_STATE_READY;
    }
    // Cleared ahead of the call-back, so flags of a transfer started from there are not wiped.
    s.dmaFlags &= ~mcu::kTcif;
    if (hdma->XferCpltCallback) hdma->XferCpltCallback(hdma);
  }
  // The channel's request stays up while another enabled flag is set.
  mcu::raiseDmaIrqIfDue();
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  mcu::detail::chargeHal();
  if (!huart || !mcu::isUsart2("HAL_UART_Init", huart) || huart->Init.BaudRate == 0) return HAL_ERROR;
  // The MSP hook runs only for a handle in the reset state, and ahead of the gate test so that a
  // clock it turns on is seen.
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  // With the clock off the registers keep their old values, yet the handle still becomes ready and
  // the call returns HAL_OK.
  if (!mcu::detail::gateOn(RCC_GATE_USART2)) {
    mcu::reportMisuse("HAL_UART_Init on USART2 while its clock is off");
  } else {
    const UART_InitTypeDef& i = huart->Init;
    hostUsart2.CR1 = 0;
    hostUsart2.CR2 = i.StopBits;
    hostUsart2.CR3 = i.HwFlowCtl;
    std::uint32_t pclk1 = HAL_RCC_GetPCLK1Freq();
    // Adding half the divisor rounds to nearest: 36 MHz at 115200 is 312.5, which becomes 313.
    hostUsart2.BRR = (pclk1 + i.BaudRate / 2) / i.BaudRate;  // 16x oversampling: USARTDIV x 16
    hostUsart2.CR1 = USART_CR1_UE | ((i.WordLength | i.Parity | i.Mode) & mcu::kCr1UartBits);
  }
  huart->ErrorCode = 0;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// The buffer stays the caller's and must outlive the reception, since each arriving byte is
// written straight into it.
HAL_StatusTypeDef HAL_UART_Receive_DMA(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size) {
  mcu::detail::chargeHal();
  if (!huart) return HAL_ERROR;
  if (huart->RxState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (!pData || Size == 0) return HAL_ERROR;
  if (!mcu::isUsart2("HAL_UART_Receive_DMA", huart)) return HAL_ERROR;
  DMA_HandleTypeDef* hdma = huart->hdmarx;
  if (!hdma || !mcu::isChannel6("HAL_UART_Receive_DMA", hdma)) {
    mcu::reportMisuse("HAL_UART_Receive_DMA without DMA1 channel 6 linked as the receive DMA");
    return HAL_ERROR;
  }
  if (hdma->State != HAL_DMA_STATE_READY) return HAL_BUSY;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->ErrorCode = 0;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  hdma->XferCpltCallback = mcu::uartDmaReceiveComplete;
  hdma->State = HAL_DMA_STATE_BUSY;

  mcu::Usart2Dma& s = mcu::state();
  s.buffer = pData;
  s.reload = Size;
  s.dmaFlags = 0;
  // Must equal s.reload at the start, because dmaTransfer takes their difference as the index.
  hostDma1Channel6.CNDTR = Size;
  hostDma1Channel6.CPAR = mcu::low32(&hostUsart2.DR);
  hostDma1Channel6.CMAR = mcu::low32(pData);
  hostDma1Channel6.CCR = hostDma1Channel6.CCR | mcu::kCcrTcie | mcu::kCcrHtie | mcu::kCcrTeie | mcu::kCcrEn;
  // Reading SR then DR drops a stale byte and the overrun flag before the
  // DMA request goes on.
  hostUsart2.SR = hostUsart2.SR & ~(mcu::kSrOre | mcu::kSrRxne);
  hostUsart2.CR1 = hostUsart2.CR1 | USART_CR1_PEIE;
  // DMAR goes on after RXNE is cleared; a stale RXNE would turn the first new byte into an
  // overrun.
  hostUsart2.CR3 = hostUsart2.CR3 | USART_CR3_EIE | USART_CR3_DMAR;
  return HAL_OK;
}

// Serves errors only; a plain received byte with RXNE set is left as it is.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  mcu::detail::chargeHal();
  if (!huart || !mcu::isUsart2("HAL_UART_IRQHandler", huart)) return;
  std::uint32_t sr = hostUsart2.SR, cr1 = hostUsart2.CR1, cr3 = hostUsart2.CR3;
  std::uint32_t errors = sr & mcu::kSrErrors;
  if (!errors) return;
  // The error code swaps noise and framing compared with SR: an SR of 0x0A (FE and ORE) with EIE
  // on gives 4 + 8 = 0x0C.
  std::uint32_t code = 0;
  if ((sr & mcu::kSrPe) && (cr1 & USART_CR1_PEIE)) code |= 1u << 0;
  if ((sr & mcu::kSrNe) && (cr3 & USART_CR3_EIE)) code |= 1u << 1;
  if ((sr & mcu::kSrFe) && (cr3 & USART_CR3_EIE)) code |= 1u << 2;
  if ((sr & mcu::kSrOre) && ((cr1 & USART_CR1_RXNEIE) || (cr3 & USART_CR3_EIE))) code |= 1u << 3;
  if (!code) return;  // no error source enabled: nothing to serve
  // Reading SR then DR acknowledges the error flags.
  hostUsart2.SR = hostUsart2.SR & ~(mcu::kSrErrors | mcu::kSrRxne);
  huart->ErrorCode |= code;
  // In DMA reception every error is blocking: reception ends.
  if (cr3 & USART_CR3_DMAR) mcu::endReception(huart);
}

}  // extern "C"
