// The firmware's interrupt and exception handlers, named as the vector
// table expects them. SVCall, PendSV and SysTick belong to the kernel port;
// every other vector goes to the start-up code's Default_Handler.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void EXTI4_IRQHandler(void);
void DMA1_Channel6_IRQHandler(void);
void TIM4_IRQHandler(void);
void USART2_IRQHandler(void);
void Default_Handler(void);

#ifdef __cplusplus
}
#endif
