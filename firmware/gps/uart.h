// The GNSS receive ring (filled by circular DMA from USART2) and the NMEA
// sentence framer that reads it.
#pragma once

#include <cstdint>

#include "stm32f1xx_hal.h"

constexpr uint32_t kRxRingSize = 256;
// Longest sentence handed to the parser, '$' to the second checksum digit.
constexpr uint16_t kMaxSentenceLength = 128;

// DMA target; the write position is derived from the channel's counter.
extern uint8_t rx_dma_circ_buf[kRxRingSize];
// Ring index of the next byte to read, 0..255.
extern uint32_t rd_ptr;
// UART whose receive DMA fills the ring.
extern UART_HandleTypeDef* huart_cobs;

// Starts circular reception into the ring; returns HAL_UART_Receive_DMA's
// status.
HAL_StatusTypeDef initUartRxBuffer(UART_HandleTypeDef* huart);

// Frames every byte in the ring (and any arriving meanwhile), checks each
// sentence's checksum and parses the good ones from a heap copy, each at
// its line end; a sentence with anything between its checksum digits and
// the line end is refused.
void checkUartRxData(void);
