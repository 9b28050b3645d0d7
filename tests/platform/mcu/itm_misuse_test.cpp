// The console port (what it passes on and what that costs), and the misuse
// reports that go to the simulator's log rather than the firmware's console.
#include <functional>
#include <string>

#include "mcu_fixture.h"

namespace {

class ConsoleTest : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    console_.clear();
    mcu::itm().sink = [this](std::uint8_t b) { console_.push_back(static_cast<char>(b)); };
  }
  std::string console_;
};

TEST_F(ConsoleTest, ItmSendsOnlyWhileItAndPortZeroAreEnabled) {
  struct Case {
    bool enabled, port0;
    bool delivered;
  };
  for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(std::string("ITM ") + (c.enabled ? "on" : "off") + ", port 0 " + (c.port0 ? "on" : "off"));
    SetUp();
    mcu::itm().enabled = c.enabled;
    mcu::itm().port0Enabled = c.port0;
    engine::Cycles before = now();
    EXPECT_EQ(ITM_SendChar('o'), static_cast<std::uint32_t>('o'));
    ITM_SendChar('k');
    EXPECT_EQ(console_, c.delivered ? "ok" : "");
    // A dropped byte costs nothing: no debugger, no wait.
    EXPECT_EQ(now() - before, c.delivered ? 2u * engine::costModel().consoleByte : 0u);
    EXPECT_EQ(mcu::itm().dropped, c.delivered ? 0u : 2u);
  }
}

struct MisuseCase {
  const char* name;
  std::function<void()> act;
  const char* logged;
};

TEST_F(ConsoleTest, MisusesAreLoggedNotPrintedOnTheConsole) {
  GPIO_InitTypeDef input{GPIO_PIN_15, GPIO_MODE_INPUT, GPIO_NOPULL, 0};
  GPIO_InitTypeDef pps{GPIO_PIN_4, GPIO_MODE_IT_RISING, GPIO_NOPULL, 0};
  const MisuseCase cases[] = {
      {"pin before its port clock", [] { HAL_GPIO_WritePin(GPIOB, GPIO_PIN_5, GPIO_PIN_SET); },
       "HAL_GPIO_WritePin on GPIOB while its clock is off"},
      {"write to an input",
       [&] {
         HAL_RCC_GateEnable(RCC_GATE_GPIOB);
         HAL_GPIO_Init(GPIOB, &input);
         HAL_GPIO_WritePin(GPIOB, GPIO_PIN_15, GPIO_PIN_SET);
       },
       "HAL_GPIO_WritePin on PB15, an input"},
      {"PB4 before the JTAG remap",
       [&] {
         HAL_RCC_GateEnable(RCC_GATE_GPIOB);
         HAL_GPIO_Init(GPIOB, &pps);
       },
       "HAL_GPIO_Init on PB4, still a JTAG pin"},
      {"interrupt enabled without a handler", [] { HAL_NVIC_EnableIRQ(USART2_IRQn); },
       "HAL_NVIC_EnableIRQ on USART2_IRQn, which has no handler"},
      {"peripheral before its clock",
       [] {
         UART_HandleTypeDef uart{};
         uart.Instance = USART2;
         uart.Init.BaudRate = 9600;
         HAL_UART_Init(&uart);
       },
       "HAL_UART_Init on USART2 while its clock is off"},
      {"RTC clock enabled while the backup domain is locked", [] { HAL_RCC_GateEnable(RCC_GATE_RTC); },
       "__HAL_RCC_RTC_ENABLE while the backup domain is write-protected"},
  };
  expectMisuse_ = true;
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::uint64_t before = mcu::misuseCount();
    testing::internal::CaptureStderr();
    c.act();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(mcu::misuseCount(), before + 1);
    EXPECT_EQ(console_, "");
  }
}

TEST_F(McuTest, MisusedOperationsLeaveThePinsAlone) {
  expectMisuse_ = true;
  engine::Net& led = mcu::pin('C', 13);
  GPIO_InitTypeDef out{GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOC, &out);  // GPIOC still unclocked: the chip ignores it
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_13, GPIO_PIN_SET);
  EXPECT_EQ(mcu::pinMode('C', 13), mcu::PinMode::Reset);
  EXPECT_FALSE(led.level());

  HAL_RCC_GateEnable(RCC_GATE_GPIOA);
  GPIO_InitTypeDef jtdi{GPIO_PIN_15, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH};
  HAL_GPIO_Init(GPIOA, &jtdi);  // JTAG still holds PA15
  EXPECT_EQ(mcu::pinMode('A', 15), mcu::PinMode::Reset);
  HAL_RCC_GateEnable(RCC_GATE_AFIO);
  HAL_AFIO_RemapSwjNoJtag();
  HAL_GPIO_Init(GPIOA, &jtdi);
  EXPECT_EQ(mcu::pinMode('A', 15), mcu::PinMode::OutputPushPull);
}

}  // namespace
