// Host cost of the simulated microcontroller's hot paths: the bit-banged
// buses write pins, the GNSS model feeds the ring, the console writes ITM.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <vector>

#include <unistd.h>

#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "engine/clock.h"
#include "stm32f1xx_hal.h"

extern "C" {
void HAL_MspInit(void) {}
HAL_StatusTypeDef HAL_InitTick(uint32_t) { return HAL_OK; }
void HAL_UART_MspInit(UART_HandleTypeDef*) {}
void HAL_RTC_MspInit(RTC_HandleTypeDef*) {}
void HAL_GPIO_EXTI_Callback(uint16_t) {}
}

namespace {

void powerOn() {
  engine::boardClock().reset();
  mcu::resetMcu();
}

// An open-drain bus line with a device listening, as the I2C models do.
void pinWrite(benchmark::State& state) {
  powerOn();
  HAL_RCC_GateEnable(RCC_GATE_GPIOB);
  GPIO_InitTypeDef init{GPIO_PIN_8, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH};
  HAL_GPIO_Init(GPIOB, &init);
  engine::Net& sda = mcu::pin('B', 8);
  sda.setPullUp(true);
  std::uint64_t edges = 0;
  sda.addListener([&](bool, engine::Cycles) { ++edges; });
  GPIO_PinState level = GPIO_PIN_RESET;
  for (auto _ : state) {
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, level);
    level = level == GPIO_PIN_RESET ? GPIO_PIN_SET : GPIO_PIN_RESET;
  }
  benchmark::DoNotOptimize(edges);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pinWrite);

void pinRead(benchmark::State& state) {
  powerOn();
  HAL_RCC_GateEnable(RCC_GATE_GPIOB);
  GPIO_InitTypeDef init{GPIO_PIN_6, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH};
  HAL_GPIO_Init(GPIOB, &init);
  for (auto _ : state) benchmark::DoNotOptimize(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_6));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(pinRead);

std::array<std::uint8_t, 256> ring;
DMA_HandleTypeDef hdma;
UART_HandleTypeDef huart;
void dmaHandler() { HAL_DMA_IRQHandler(&hdma); }

void byteIntoRing(benchmark::State& state) {
  powerOn();
  for (RCC_GateTypeDef g : {RCC_GATE_DMA1, RCC_GATE_USART2}) HAL_RCC_GateEnable(g);
  mcu::cpuCore().setHandler(DMA1_Channel6_IRQn, dmaHandler);
  HAL_NVIC_EnableIRQ(DMA1_Channel6_IRQn);
  huart = UART_HandleTypeDef{};
  huart.Instance = USART2;
  huart.Init.BaudRate = 9600;
  huart.Init.Mode = UART_MODE_TX_RX;
  hdma = DMA_HandleTypeDef{};
  hdma.Instance = DMA1_Channel6;
  hdma.Init.MemInc = DMA_MINC_ENABLE;
  hdma.Init.Mode = DMA_CIRCULAR;
  HAL_UART_Init(&huart);
  HAL_DMA_Init(&hdma);
  __HAL_LINKDMA(&huart, hdmarx, hdma);
  HAL_UART_Receive_DMA(&huart, ring.data(), 256);
  std::uint8_t b = 0;
  for (auto _ : state) {
    mcu::usart2Receive(b++);
    mcu::cpuCore().dispatch();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(byteIntoRing);

void itmChar(benchmark::State& state) {
  powerOn();
  std::uint64_t bytes = 0;
  mcu::itm().sink = [&](std::uint8_t) { ++bytes; };
  for (auto _ : state) ITM_SendChar('x');
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(itmChar);

// The usual table, and the figure the bit-banged buses live by kept for
// the last line.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a script reads the last line.
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.benchmark_name() == "pinWrite" && r.iterations > 0) pinWriteNs = r.GetAdjustedRealTime();
  }
  double pinWriteNs = 0;  // in the run's time unit, nanoseconds by default
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.pinWriteNs <= 0) return 1;  // filtered out: no figure
  std::printf("pin writes per wall second: %.0f\n", 1e9 / reporter.pinWriteNs);
  return 0;
}
