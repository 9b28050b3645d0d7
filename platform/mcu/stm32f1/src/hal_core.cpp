// HAL core on the chip: start-up, the millisecond count, NVIC priorities
// and enables, the ITM console port.
#include "stm32f1xx_hal.h"

#include "hal_internal.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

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
