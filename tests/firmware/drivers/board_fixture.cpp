#include "board_fixture.h"

#include <deque>
#include <memory>
#include <vector>

#include "board/devices.h"
#include "board/main.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"
#include "tasks/display_mail.h"
#include "vboard/wiring.h"

namespace drivertest {

namespace {

std::function<void()>& mainBody() {
  static std::function<void()> body;
  return body;
}

// A deque, so a body stays in place while tasks create others. Task stacks
// are dropped without unwinding at the end of a test, so a body runs from
// here, not from a copy on its stack.
std::deque<std::function<void()>>& bodies() {
  static std::deque<std::function<void()>> list;
  return list;
}

void runBody(const void* argument) {
  bodies()[reinterpret_cast<std::size_t>(argument)]();
  for (;;) osDelay(osWaitForever);
}

}  // namespace

void setUpBusPins() {
  // The bus drivers time their phases with the cycle counter, which the
  // board's clock set-up starts.
  DWT_EnableCycleCounter();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_6 | GPIO_PIN_7 | GPIO_PIN_8 | GPIO_PIN_9 | GPIO_PIN_12, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_13 | GPIO_PIN_14, GPIO_PIN_RESET);
  GPIO_InitTypeDef init{GPIO_PIN_7 | GPIO_PIN_12 | GPIO_PIN_13 | GPIO_PIN_14, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
                        GPIO_SPEED_FREQ_HIGH};
  HAL_GPIO_Init(GPIOB, &init);
  init.Pin = GPIO_PIN_6 | GPIO_PIN_8 | GPIO_PIN_9;
  init.Mode = GPIO_MODE_OUTPUT_OD;
  HAL_GPIO_Init(GPIOB, &init);
}

void BoardTest::SetUp() {
  hostport::resetForTests();
  mcu::resetMcu();
  engine::boardClock().reset();
  engine::costModel() = engine::CostModel{};
  // The board's pull-up resistors on the open-drain lines.
  for (const vboard::wiring::McuWire& w : vboard::wiring::kMcuWires) {
    if (w.pullUp) mcu::pin(w.pin.port, w.pin.index).setPullUp(true);
  }
  mcu::itm().sink = [this](std::uint8_t b) { console += static_cast<char>(b); };
  mainBody() = nullptr;
  bodies().clear();
  // Firmware statics outlive a test: back to their state before main.
  bme280 = BME280(0xEC, gpio{GPIOB, GPIO_PIN_7}, gpio{GPIOB, GPIO_PIN_6});
  max7219 = MAX7219(gpio{GPIOB, GPIO_PIN_13}, gpio{GPIOB, GPIO_PIN_14}, gpio{GPIOB, GPIO_PIN_12});
  sc1602 = SC1602_I2C(0x4E, gpio{GPIOB, GPIO_PIN_9}, gpio{GPIOB, GPIO_PIN_8}, 1);
  MAX7219MailHandle = nullptr;
  SC1602MailHandle = nullptr;
  testI2cTaskHandle = nullptr;
  misusesAtStart_ = mcu::misuseCount();
}

void BoardTest::TearDown() {
  if (!expectMisuse) {
    EXPECT_EQ(mcu::misuseCount(), misusesAtStart_) << "the microcontroller saw a misuse";
  }
  EXPECT_FALSE(hostport::halted()) << hostport::haltMessage();
  hostport::resetForTests();
  mcu::itm().sink = nullptr;
  engine::costModel() = engine::CostModel{};
}

void BoardTest::boot(std::function<void()> inMain) {
  mainBody() = std::move(inMain);
  hostport::startReset([] {
    setUpBusPins();
    if (mainBody()) mainBody()();
    osKernelStart();
  });
}

osThreadId BoardTest::create(const TaskSpec& spec) {
  bodies().push_back(spec.body);
  const osThreadDef_t def{spec.name, &runBody, spec.priority, 0, spec.stackWords};
  return osThreadCreate(&def, reinterpret_cast<void*>(bodies().size() - 1));
}

hostport::RunResult BoardTest::runMs(double ms) {
  return hostport::runUntil(engine::boardClock().now() + static_cast<engine::Cycles>(ms * engine::kCyclesPerMs));
}

hostport::RunResult BoardTest::runToMs(double ms) {
  return hostport::runUntil(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs));
}

bool BoardTest::runWhile(const bool& done, double maxMs) {
  const double until = nowMs() + maxMs;
  while (!done && nowMs() < until && !hostport::halted()) runMs(0.1);
  return done;
}

bool BoardTest::runInMain(std::function<void()> body, double maxMs) {
  auto done = std::make_shared<bool>(false);
  boot([body, done] {
    body();
    *done = true;
  });
  return runWhile(*done, maxMs);
}

bool BoardTest::runInTask(std::function<void()> body, double maxMs) {
  auto done = std::make_shared<bool>(false);
  boot([body, done] {
    create({"test", osPriorityNormal, [body, done] {
              body();
              *done = true;
            }});
  });
  return runWhile(*done, maxMs);
}

}  // namespace drivertest
