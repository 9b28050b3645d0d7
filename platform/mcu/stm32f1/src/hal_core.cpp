// HAL core on the chip: start-up, the millisecond count, NVIC priorities
// and enables, the ITM console port.
#include "stm32f1xx_hal.h"

#include "hal_internal.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

// The API header is C, so it cannot read chip/: its interrupt numbers and
// register blocks are held to the chip's here, where the chip build uses them.
static_assert(NonMaskableInt_IRQn == chip::exception::kNmi - 16 && HardFault_IRQn == chip::exception::kHardFault - 16 &&
                  SVCall_IRQn == chip::exception::kSvCall - 16 && PendSV_IRQn == chip::exception::kPendSv - 16 &&
                  SysTick_IRQn == chip::exception::kSysTick - 16,
              "system exceptions");
static_assert(RTC_IRQn == chip::irq::kRtc && EXTI0_IRQn == chip::irq::kExti0 && EXTI4_IRQn == chip::irq::kExti4 &&
                  DMA1_Channel1_IRQn == chip::irq::kDma1Channel1 && DMA1_Channel6_IRQn == chip::irq::kDma1Channel6 &&
                  EXTI9_5_IRQn == chip::irq::kExti9_5 && TIM2_IRQn == chip::irq::kTim2 &&
                  TIM4_IRQn == chip::irq::kTim4 && USART1_IRQn == chip::irq::kUsart1 &&
                  USART2_IRQn == chip::irq::kUsart2 && EXTI15_10_IRQn == chip::irq::kExti15_10 &&
                  RTC_Alarm_IRQn == chip::irq::kRtcAlarm && USBWakeUp_IRQn == chip::irq::kCount - 1,
              "device interrupts");
static_assert(offsetof(GPIO_TypeDef, IDR) == chip::gpio::kIdr && offsetof(GPIO_TypeDef, LCKR) == chip::gpio::kLckr,
              "GPIO layout");
static_assert(offsetof(USART_TypeDef, CR1) == chip::usart::kCr1 && offsetof(USART_TypeDef, GTPR) == chip::usart::kGtpr,
              "USART layout");
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == chip::dma::kCmar, "DMA channel layout");
static_assert(offsetof(TIM_TypeDef, CNT) == chip::tim::kCnt && offsetof(TIM_TypeDef, ARR) == chip::tim::kArr &&
                  offsetof(TIM_TypeDef, DMAR) == chip::tim::kDmar,
              "TIM layout");
static_assert(offsetof(RTC_TypeDef, CRL) == chip::rtc::kCrl && offsetof(RTC_TypeDef, ALRL) == chip::rtc::kAlrl,
              "RTC layout");
static_assert(USART_CR1_UE == chip::usart::kCr1Ue && USART_CR1_RXNEIE == chip::usart::kCr1RxneIe &&
                  USART_CR1_PEIE == chip::usart::kCr1PeIe && USART_CR1_TE == chip::usart::kCr1Te &&
                  USART_CR1_RE == chip::usart::kCr1Re && USART_CR3_EIE == chip::usart::kCr3Eie &&
                  USART_CR3_DMAR == chip::usart::kCr3Dmar && TIM_SR_UIF == chip::tim::kSrUif &&
                  TIM_DIER_UIE == chip::tim::kDierUie,
              "register bits");

__IO uint32_t uwTick;

namespace stm32f1 {

bool waitBits(const volatile uint32_t& reg, uint32_t mask, uint32_t expected, uint32_t timeoutMs) {
  const uint32_t start = HAL_GetTick();
  while ((reg & mask) != expected) {
    pollTurn();
    if (HAL_GetTick() - start > timeoutMs) {
      return (reg & mask) == expected;
    }
  }
  return true;
}

}  // namespace stm32f1

extern "C" {

HAL_StatusTypeDef HAL_Init(void) {
  flashRegs().ACR |= flash::kAcrPrefetchEnable;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_InitTick(kTickPriority);
  HAL_MspInit();
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

// Without a board time base there is no tick; the HAL's timeouts then never
// expire, as on a chip whose timer was never started.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  (void)TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + 1u; }

uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  ScbRegs& scb = scbRegs();
  const uint32_t aircr = scb.AIRCR & ~(0xFFFFu << 16) & ~scb::kAircrPriGroupMask;
  scb.AIRCR = aircr | scb::kAircrVectKey | ((PriorityGroup & 7u) << scb::kAircrPriGroupShift);
}

// Splits the implemented priority bits into pre-emption and sub-priority
// by the grouping in force, as the core compares them.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t group = (scbRegs().AIRCR & scb::kAircrPriGroupMask) >> scb::kAircrPriGroupShift;
  const uint32_t preemptBits = (7u - group) > kNvicPriorityBits ? kNvicPriorityBits : 7u - group;
  const uint32_t subBits = (group + kNvicPriorityBits) < 7u ? 0u : group + kNvicPriorityBits - 7u;
  const uint32_t value = ((PreemptPriority & ((1u << preemptBits) - 1u)) << subBits) |
                         (SubPriority & ((1u << subBits) - 1u));
  const uint8_t byte = static_cast<uint8_t>(value << (8u - kNvicPriorityBits));
  const int irq = static_cast<int>(IRQn);
  if (irq >= 0) {
    nvic().IPR[irq] = byte;
  } else {
    scbRegs().SHPR[scb::shprIndex(static_cast<unsigned>(irq + 16))] = byte;
  }
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  const uint32_t irq = static_cast<uint32_t>(IRQn);
  if (static_cast<int>(IRQn) >= 0) {
    nvic().ISER[irq >> 5] = 1u << (irq & 31u);
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  const uint32_t irq = static_cast<uint32_t>(IRQn);
  if (static_cast<int>(IRQn) >= 0) {
    nvic().ICER[irq >> 5] = 1u << (irq & 31u);
    dataBarrier();
  }
}

uint32_t ITM_SendChar(uint32_t ch) {
  ItmRegs& itm = itmRegs();
  if ((itm.TCR & itm::kTcrItmEna) != 0u && (itm.TER & 1u) != 0u) {
    while (itm.PORT[0] == 0u) {
      pollTurn();
    }
    *reinterpret_cast<volatile uint8_t*>(&itm.PORT[0]) = static_cast<uint8_t>(ch);
  }
  return ch;
}

void __NOP(void) { cpuNop(); }

void DWT_EnableCycleCounter(void) {
  coreDebugRegs().DEMCR |= coredebug::kDemcrTrcEna;
  dwtRegs().CTRL |= dwt::kCtrlCycCntEna;
}

uint32_t DWT_GetCycleCount(void) { return dwtRegs().CYCCNT; }

// Unsigned difference, so a wrap of the counter inside the wait is harmless.
void DWT_DelayCycles(uint32_t cycles) {
  DwtRegs& dwt = dwtRegs();
  const uint32_t start = dwt.CYCCNT;
  while (dwt.CYCCNT - start < cycles) {
    pollTurn();
  }
}

}  // extern "C"
