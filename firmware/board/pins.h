// The clock board's pin map: one name per wire, as the schematic labels it.
#pragma once

#include "stm32f1xx_hal.h"

// USART2 to the GNSS receiver (TX is set up but never driven).
#define GPS_TX_Pin GPIO_PIN_2
#define GPS_TX_GPIO_Port GPIOA
#define GPS_RX_Pin GPIO_PIN_3
#define GPS_RX_GPIO_Port GPIOA

// One pulse per second from the receiver, rising edge on EXTI line 4.
#define GPS_PPS_Pin GPIO_PIN_4
#define GPS_PPS_GPIO_Port GPIOB
// Timing output raised by the clock task around its per-second work.
#define TIMING_Pin GPIO_PIN_5
#define TIMING_GPIO_Port GPIOB

// BME280 bus: SDA open-drain, SCL push-pull (the sensor never stretches).
#define BME_SDA_Pin GPIO_PIN_6
#define BME_SDA_GPIO_Port GPIOB
#define BME_SCL_Pin GPIO_PIN_7
#define BME_SCL_GPIO_Port GPIOB

// LCD bus (PCF8574 backpack), both lines open-drain; the address scan
// uses it first.
#define LCD_SDA_Pin GPIO_PIN_8
#define LCD_SDA_GPIO_Port GPIOB
#define LCD_SCL_Pin GPIO_PIN_9
#define LCD_SCL_GPIO_Port GPIOB

// MAX7219 serial input.
#define LED_DIN_Pin GPIO_PIN_12
#define LED_DIN_GPIO_Port GPIOB
#define LED_LOAD_Pin GPIO_PIN_13
#define LED_LOAD_GPIO_Port GPIOB
#define LED_CLK_Pin GPIO_PIN_14
#define LED_CLK_GPIO_Port GPIOB

// Spare input, read by nothing.
#define SPARE_Pin GPIO_PIN_15
#define SPARE_GPIO_Port GPIOB

// Heartbeat LED.
#define HEARTBEAT_Pin GPIO_PIN_13
#define HEARTBEAT_GPIO_Port GPIOC
