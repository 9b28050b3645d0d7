// Where the register blocks the firmware touches live.
#pragma once

#if defined(__arm__)
// On the chip each name is a typed pointer to a fixed register address, so access through it
// reaches the hardware directly.
#define GPIOA ((GPIO_TypeDef*)0x40010800u)
#define GPIOB ((GPIO_TypeDef*)0x40010C00u)
#define GPIOC ((GPIO_TypeDef*)0x40011000u)
#define GPIOD ((GPIO_TypeDef*)0x40011400u)
#define USART2 ((USART_TypeDef*)0x40004400u)
#define DMA1_Channel6 ((DMA_Channel_TypeDef*)0x4002006Cu)
#define TIM4 ((TIM_TypeDef*)0x40000800u)
#define RTC ((RTC_TypeDef*)0x40002800u)
#else
// The simulated microcontroller owns these blocks.
extern GPIO_TypeDef hostGpioA, hostGpioB, hostGpioC, hostGpioD;
extern USART_TypeDef hostUsart2;
extern DMA_Channel_TypeDef hostDma1Channel6;
extern TIM_TypeDef hostTim4;
extern RTC_TypeDef hostRtc;
// Taking the address gives each name the same pointer type as on the chip, so code using the arrow
// operator compiles unchanged for both targets.
#define GPIOA (&hostGpioA)
#define GPIOB (&hostGpioB)
#define GPIOC (&hostGpioC)
#define GPIOD (&hostGpioD)
#define USART2 (&hostUsart2)
#define DMA1_Channel6 (&hostDma1Channel6)
#define TIM4 (&hostTim4)
#define RTC (&hostRtc)
#endif
