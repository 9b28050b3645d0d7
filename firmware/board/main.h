// Board-wide globals of the clock firmware: task handles, peripheral
// handles, the start-up steps and the board error hook.
#pragma once

#include "cmsis_os.h"
#include "stm32f1xx_hal.h"

#include "board/pins.h"

// Task handles, null until main() has created the task. The PPS callback
// reads defaultTaskHandle and clockTaskHandle; the address scan reads its
// own handle to end itself.
extern osThreadId defaultTaskHandle;
extern osThreadId testI2cTaskHandle;
extern osThreadId sc1602TaskHandle;
extern osThreadId bme280TaskHandle;
extern osThreadId uartTaskHandle;
extern osThreadId clockTaskHandle;
extern osThreadId max7219TaskHandle;

// Peripheral handles.
extern UART_HandleTypeDef huart2;
extern DMA_HandleTypeDef hdma_usart2_rx;
extern RTC_HandleTypeDef hrtc;
extern TIM_HandleTypeDef htim4;

// Start-up steps, called by main() in this order after HAL_Init().
void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_RTC_Init(void);
void MX_USART2_UART_Init(void);

// One HAL_GPIO_Init call: the pins of `pins` on `port` in one mode.
void initPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode, uint32_t pull, uint32_t speed);

// Heartbeat LED task: PC13 flashes at each PPS pulse and blinks slowly
// when the pulses stay away.
void StartDefaultTask(void const* argument);

// Board error hook; returns at once.
void Error_Handler(void);
