#include "firmware_fixture.h"

#include "board/devices.h"
#include "board/main.h"
#include "board/pins.h"
#include "mcu/cpu_core.h"
#include "stm32f1xx_hal.h"
#include "tasks/display_mail.h"
#include "tasks/task_clock.h"

namespace timekeeping {
namespace {

namespace wiring = vboard::wiring;

void exti4Handler() { HAL_GPIO_EXTI_IRQHandler(GPS_PPS_Pin); }

// Where the LCD consumer records: a plain function's reach.
std::vector<LcdMail>* lcdLog;

std::string text(const char* s, std::size_t size) {
  std::size_t n = 0;
  while (n < size && s[n] != '\0') {
    ++n;
  }
  return std::string(s, n);
}

}  // namespace

void FirmwareTest::setUpPins() {
  HAL_RCC_GateEnable(RCC_GATE_AFIO);
  HAL_RCC_GateEnable(RCC_GATE_GPIOB);
  HAL_RCC_GateEnable(RCC_GATE_GPIOC);
  HAL_AFIO_RemapSwjNoJtag();
  HAL_GPIO_WritePin(TIMING_GPIO_Port, TIMING_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_SET);
  initPins(TIMING_GPIO_Port, TIMING_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  initPins(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  initPins(GPS_PPS_GPIO_Port, GPS_PPS_Pin, GPIO_MODE_IT_RISING, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  mcu::cpuCore().setHandler(EXTI4_IRQn, exti4Handler);
  HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);
}

void FirmwareTest::SetUp() {
  support::BoardFixture::SetUp();
  led.clear();
  lcd.clear();
  timing_.listen(wiring::kTiming);
  heartbeat_.listen(wiring::kHeartbeat);
  engine::Net& pps = pin(wiring::kPps);
  ppsDriver_ = pps.addDriver("gnss");
  pps.drive(ppsDriver_, engine::Drive::Low);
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
  lcdLog = &lcd;
  createTask("sc1602Task", osPriorityIdle, [startAtMs] {
    if (startAtMs > 0) {
      osDelay(startAtMs);
    }
    // The LCD task's own step, which also tells the senders when it takes
    // texts.
    for (;;) {
      takeSc1602Mail([](const SC1602MailItem& item) {
        lcdLog->push_back({now(), item.row, item.col, item.cmd, text(item.str, sizeof item.str)});
      });
    }
  });
}

void FirmwareTest::runUntilMs(double ms) {
  const auto result = runToMs(ms);
  ASSERT_EQ(result.reason, hostport::RunResult::Reason::kReachedTime) << hostport::haltMessage();
}

void FirmwareTest::ppsAt(double ms) {
  at(ms, [this] { pin(wiring::kPps).drive(ppsDriver_, engine::Drive::High); });
  at(ms + 100, [this] { pin(wiring::kPps).drive(ppsDriver_, engine::Drive::Low); });
}

std::string FirmwareTest::consoleText() const { return BoardFixture::console; }

}  // namespace timekeeping
