// A powered-on simulated microcontroller per test, with the board call-backs
// the HAL makes recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "engine/clock.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"

// What the HAL called back, and how the test's HAL_InitTick behaves.
struct BoardCallbacks {
  std::vector<std::uint32_t> initTickPriorities;
  int mspInits = 0;
  int uartMspInits = 0;
  int rtcMspInits = 0;
  std::vector<std::uint16_t> extiPins;
  std::function<HAL_StatusTypeDef(std::uint32_t)> initTick;  // empty: only recorded
};
BoardCallbacks& callbacks();

class McuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::boardClock().reset();
    mcu::resetMcu();
    engine::costModel() = engine::CostModel{};
    callbacks() = BoardCallbacks{};
    misusesAtStart_ = mcu::misuseCount();
  }

  // The ordinary flows of a test must not look like misuse to the model.
  void TearDown() override {
    if (!expectMisuse_) {
      EXPECT_EQ(mcu::misuseCount(), misusesAtStart_) << "unexpected misuse report";
    }
  }

  static void gatesOn(std::initializer_list<RCC_GateTypeDef> gates) {
    for (RCC_GateTypeDef g : gates) HAL_RCC_GateEnable(g);
  }

  static void initPins(GPIO_TypeDef* port, std::uint32_t pins, std::uint32_t mode, std::uint32_t pull = GPIO_NOPULL) {
    GPIO_InitTypeDef init{pins, mode, pull, GPIO_SPEED_FREQ_HIGH};
    HAL_GPIO_Init(port, &init);
  }

  // The board's clock tree: 72 MHz from HSE x 9, APB1 / 2, RTC on LSE.
  static void clockTo72MHz() {
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_LSE;
    osc.HSEState = RCC_HSE_ON;
    osc.LSEState = RCC_LSE_ON;
    osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL9};
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2,
                           RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV2, RCC_HCLK_DIV1};
    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
    RCC_PeriphCLKInitTypeDef periph{RCC_PERIPHCLK_RTC, RCC_RTCCLKSOURCE_LSE, 0};
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&periph), HAL_OK);
  }

  // Runs every interrupt that became pending outside a clock event.
  static void takeInterrupts() { mcu::cpuCore().dispatch(); }

  static engine::Cycles now() { return engine::boardClock().now(); }

  bool expectMisuse_ = false;
  std::uint64_t misusesAtStart_ = 0;
};
