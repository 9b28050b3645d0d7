#include "firmware_fixture.h"

#include "board/devices.h"
#include "board/main.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "engine/cost_model.h"
#include "stm32f1xx_hal.h"
#include "tasks/display_mail.h"
#include "tasks/task_clock.h"

// What the board's main() and its units define, for tests that link the
// clock task without the board.
osThreadId clockTaskHandle;
osThreadId defaultTaskHandle;
BME280 bme280(0xEC, gpio{BME_SCL_GPIO_Port, BME_SCL_Pin}, gpio{BME_SDA_GPIO_Port, BME_SDA_Pin});

// The board call-backs the HAL makes; nothing here needs them.
extern "C" {
void HAL_MspInit(void) {}
HAL_StatusTypeDef HAL_InitTick(uint32_t) { return HAL_OK; }
void HAL_UART_MspInit(UART_HandleTypeDef*) {}
void HAL_RTC_MspInit(RTC_HandleTypeDef*) {}
}

namespace timekeeping {
namespace {

void exti4Handler() { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4); }

void initPins(GPIO_TypeDef* port, uint32_t pins, uint32_t mode) {
  GPIO_InitTypeDef init{pins, mode, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH};
  HAL_GPIO_Init(port, &init);
}

// The parts of the board set-up the clock task relies on: the PB5 timing
// output (low), the PC13 LED (high here, so the callback's low shows) and
// the PPS interrupt on PB4 at priority 5.
void boardSetUp() {
  HAL_RCC_GateEnable(RCC_GATE_AFIO);
  HAL_RCC_GateEnable(RCC_GATE_GPIOB);
  HAL_RCC_GateEnable(RCC_GATE_GPIOC);
  HAL_AFIO_RemapSwjNoJtag();
  HAL_GPIO_WritePin(TIMING_GPIO_Port, TIMING_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_SET);
  initPins(TIMING_GPIO_Port, TIMING_Pin, GPIO_MODE_OUTPUT_PP);
  initPins(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_MODE_OUTPUT_PP);
  initPins(GPS_PPS_GPIO_Port, GPS_PPS_Pin, GPIO_MODE_IT_RISING);
  mcu::cpuCore().setHandler(EXTI4_IRQn, exti4Handler);
  HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);
}

std::string text(const char* s, std::size_t size) {
  std::size_t n = 0;
  while (n < size && s[n] != '\0') {
    ++n;
  }
  return std::string(s, n);
}

}  // namespace

void FirmwareTest::SetUp() {
  hostport::resetForTests();
  mcu::resetMcu();
  engine::costModel() = engine::CostModel{};
  bodies().clear();
  pb5.clear();
  pc13.clear();
  console.clear();
  led.clear();
  lcd.clear();
  clockTaskHandle = nullptr;
  defaultTaskHandle = nullptr;
  MAX7219MailHandle = nullptr;
  SC1602MailHandle = nullptr;
  bme280.state = 0;
  bme280.temperature = 0;
  bme280.pressure = 0;
  bme280.humidity = 0;

  mcu::itm().sink = [this](std::uint8_t b) { console.push_back({now(), static_cast<char>(b)}); };
  mcu::pin('B', 5).addListener([this](bool level, engine::Cycles at) { pb5.push_back({at, level}); });
  mcu::pin('C', 13).addListener([this](bool level, engine::Cycles at) { pc13.push_back({at, level}); });
  engine::Net& pps = mcu::pin('B', 4);
  ppsDriver_ = pps.addDriver("gnss");
  pps.drive(ppsDriver_, engine::Drive::Low);
}

void FirmwareTest::TearDown() {
  // Task frames are abandoned, not unwound: drop everything they refer to.
  hostport::resetForTests();
  mcu::resetMcu();
  mcu::itm().sink = nullptr;
}

std::deque<std::function<void()>>& FirmwareTest::bodies() {
  static std::deque<std::function<void()>> list;
  return list;
}

std::function<void()>& FirmwareTest::mainBody() {
  static std::function<void()> body;
  return body;
}

void FirmwareTest::runBody(const void* argument) {
  bodies()[reinterpret_cast<std::size_t>(argument)]();
  for (;;) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
  }
}

void FirmwareTest::boot(std::function<void()> main) {
  mainBody() = std::move(main);
  hostport::startReset([] {
    boardSetUp();
    mainBody()();
    osKernelStart();
  });
}

osThreadId FirmwareTest::createTask(const char* name, osPriority priority, std::function<void()> body) {
  bodies().push_back(std::move(body));
  const osThreadDef_t def{name, &runBody, priority, 0, 256};
  return osThreadCreate(&def, reinterpret_cast<void*>(bodies().size() - 1));
}

void FirmwareTest::createClockTask() {
  const osThreadDef_t def{"clockTask", TaskClock, osPriorityNormal, 0, 512};
  clockTaskHandle = osThreadCreate(&def, nullptr);
}

void FirmwareTest::createLedConsumer() {
  createMax7219Mail();
  createTask("max7219Task", osPriorityBelowNormal, [this] {
    for (;;) {
      const osEvent event = osMailGet(MAX7219MailHandle, osWaitForever);
      if (event.status != osEventMail) {
        continue;
      }
      auto* item = static_cast<MAX7219MailItem*>(event.value.p);
      led.push_back({now(), item->pos, text(item->str, sizeof item->str)});
      osMailFree(MAX7219MailHandle, item);
    }
  });
}

void FirmwareTest::createLcdConsumer(std::uint64_t startAtMs) {
  createSc1602Mail();
  createTask("sc1602Task", osPriorityIdle, [this, startAtMs] {
    if (startAtMs > 0) {
      osDelay(startAtMs);
    }
    for (;;) {
      const osEvent event = osMailGet(SC1602MailHandle, osWaitForever);
      if (event.status == osEventMail) {
        auto* item = static_cast<SC1602MailItem*>(event.value.p);
        lcd.push_back({now(), item->row, item->col, item->cmd, text(item->str, sizeof item->str)});
        osMailFree(SC1602MailHandle, item);
      }
      osDelay(1);
    }
  });
}

void FirmwareTest::runUntilMs(double ms) {
  const auto result = hostport::runUntil(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs));
  ASSERT_EQ(result.reason, hostport::RunResult::Reason::kReachedTime) << hostport::haltMessage();
}

void FirmwareTest::ppsAt(double ms) {
  at(ms, [this] { mcu::pin('B', 4).drive(ppsDriver_, engine::Drive::High); });
  at(ms + 100, [this] { mcu::pin('B', 4).drive(ppsDriver_, engine::Drive::Low); });
}

void FirmwareTest::at(double ms, std::function<void()> action) {
  engine::boardClock().scheduleAt(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs), std::move(action));
}

std::string FirmwareTest::consoleText() const {
  std::string s;
  for (const ConsoleByte& b : console) {
    s.push_back(b.byte == '\0' ? '|' : b.byte);
  }
  return s;
}

}  // namespace timekeeping
