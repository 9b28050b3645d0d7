// GPIO ports and the EXTI lines on the chip.
#include "stm32f1xx_hal.h"

#include "stm32f1/registers.h"

using namespace stm32f1;

namespace {

// Fields of GPIO_InitTypeDef::Mode.
constexpr uint32_t kModeOutputBit = 0x1u;  // with kModeAfBit: 1 output, 2 alternate
constexpr uint32_t kModeAfBit = 0x2u;
constexpr uint32_t kModeOpenDrain = 0x10u;
constexpr uint32_t kModeExtiIt = 0x00010000u;
constexpr uint32_t kModeExtiEvt = 0x00020000u;
constexpr uint32_t kModeRising = 0x00100000u;
constexpr uint32_t kModeFalling = 0x00200000u;

// CRL/CRH nibble: CNF[1:0] MODE[1:0].
constexpr uint32_t kCnfAnalog = chip::gpio::kConfigAnalog;
constexpr uint32_t kCnfFloating = chip::gpio::kCnfInputFloating << chip::gpio::kCnfShift;
constexpr uint32_t kCnfPull = chip::gpio::kCnfInputPull << chip::gpio::kCnfShift;
constexpr uint32_t kCnfOpenDrain = chip::gpio::kCnfOutputOpenDrain << chip::gpio::kCnfShift;
constexpr uint32_t kCnfAlternate = chip::gpio::kCnfAltPushPull << chip::gpio::kCnfShift;

uint32_t pinConfig(const GPIO_InitTypeDef& init) {
  const uint32_t mode = init.Mode & 0x3u;
  if (init.Mode == GPIO_MODE_ANALOG) {
    return kCnfAnalog;
  }
  if (mode == kModeOutputBit || mode == kModeAfBit) {
    uint32_t config = init.Speed & 0x3u;
    if ((init.Mode & kModeOpenDrain) != 0u) {
      config |= kCnfOpenDrain;
    }
    if (mode == kModeAfBit) {
      config |= kCnfAlternate;
    }
    return config;
  }
  // Inputs, interrupt lines included.
  return init.Pull == GPIO_NOPULL ? kCnfFloating : kCnfPull;
}

uint32_t portIndex(const GPIO_TypeDef* port) {
  const uintptr_t portA = reinterpret_cast<uintptr_t>(&block<GPIO_TypeDef>(kGpioABase));
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(port) - portA) / kGpioStride);
}

void setOrClear(Reg& reg, uint32_t bit, bool set) {
  if (set) {
    reg |= bit;
  } else {
    reg &= ~bit;
  }
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init) {
  const uint32_t config = pinConfig(*GPIO_Init);
  const bool isInput = (GPIO_Init->Mode & 0x3u) == 0u;
  for (uint32_t pin = 0; pin < 16u; ++pin) {
    const uint32_t bit = 1u << pin;
    if ((GPIO_Init->Pin & bit) == 0u) {
      continue;
    }
    volatile uint32_t& cr = pin < 8u ? GPIOx->CRL : GPIOx->CRH;
    const uint32_t shift = (pin & 7u) * 4u;
    cr = (cr & ~(0xFu << shift)) | (config << shift);
    // An input's pull direction is its output data bit.
    if (isInput && GPIO_Init->Pull == GPIO_PULLUP) {
      GPIOx->BSRR = bit;
    } else if (isInput && GPIO_Init->Pull == GPIO_PULLDOWN) {
      GPIOx->BRR = bit;
    }

    if ((GPIO_Init->Mode & (kModeExtiIt | kModeExtiEvt)) != 0u) {
      // Route line `pin` to this port, then pick its edges.
      HAL_RCC_GateEnable(RCC_GATE_AFIO);
      AfioRegs& afio = afioRegs();
      const uint32_t field = (pin & 3u) * 4u;
      afio.EXTICR[pin >> 2] = (afio.EXTICR[pin >> 2] & ~(0xFu << field)) | (portIndex(GPIOx) << field);
      ExtiRegs& exti = extiRegs();
      setOrClear(exti.IMR, bit, (GPIO_Init->Mode & kModeExtiIt) != 0u);
      setOrClear(exti.EMR, bit, (GPIO_Init->Mode & kModeExtiEvt) != 0u);
      setOrClear(exti.RTSR, bit, (GPIO_Init->Mode & kModeRising) != 0u);
      setOrClear(exti.FTSR, bit, (GPIO_Init->Mode & kModeFalling) != 0u);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// BSRR sets the low half's pins and clears the high half's in one write,
// leaving every other pin of the port alone.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t{GPIO_Pin} : uint32_t{GPIO_Pin} << 16;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  const uint32_t odr = GPIOx->ODR;
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  ExtiRegs& exti = extiRegs();
  if ((exti.PR & GPIO_Pin) != 0u) {
    exti.PR = GPIO_Pin;  // pending bits clear on a written 1
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { (void)GPIO_Pin; }

}  // extern "C"
