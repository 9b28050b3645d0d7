// Which pins a GPIO call may touch while the debug port and the oscillators
// hold some of them, under every mix of those claims. (PB4 is left to the
// misuse log test, which wants its report printed first.)
#include <functional>
#include <utility>

#include "mcu_fixture.h"

namespace {

struct ClaimCase {
  const char* name;
  bool remap, hse, lse;
  GPIO_TypeDef* port;
  char portName;
  std::uint16_t pins;
  std::uint16_t usable;  // of `pins`, the ones the calls touch; each other one is a misuse
};

TEST_F(McuTest, PinsHeldByTheDebugPortOrTheOscillatorsStayUntouched) {
  const ClaimCase cases[] = {
      {"debug port out of reset", false, false, false, GPIOA, 'A', 0xE001, 0x0001},
      {"JTAG pins out of reset", false, false, false, GPIOB, 'B', 0x0028, 0x0020},
      {"JTAG pins after the remap", true, false, false, GPIOB, 'B', 0x0028, 0x0028},
      {"PA15 after the remap", true, true, true, GPIOA, 'A', 0xE000, 0x8000},
      {"unbonded port C pins", true, false, false, GPIOC, 'C', 0x3001, 0x2000},
      {"unbonded port D pins", true, false, false, GPIOD, 'D', 0x0007, 0x0003},
      {"HSE pins with HSE on", false, true, false, GPIOD, 'D', 0x0003, 0x0000},
      {"LSE pins with HSE on", false, true, false, GPIOC, 'C', 0xE000, 0xE000},
      {"LSE pins with LSE on", false, false, true, GPIOC, 'C', 0xE000, 0x2000},
      {"HSE pins with LSE on", true, false, true, GPIOD, 'D', 0x0003, 0x0003},
      {"every claim at once", true, true, true, GPIOC, 'C', 0xE000, 0x2000},
  };
  expectMisuse_ = true;
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    gatesOn({RCC_GATE_GPIOA, RCC_GATE_GPIOB, RCC_GATE_GPIOC, RCC_GATE_GPIOD, RCC_GATE_AFIO});
    if (c.remap) HAL_AFIO_RemapSwjNoJtag();
    RCC_OscInitTypeDef osc{};
    osc.OscillatorType = (c.hse ? RCC_OSCILLATORTYPE_HSE : 0u) | (c.lse ? RCC_OSCILLATORTYPE_LSE : 0u);
    osc.HSEState = RCC_HSE_ON;
    osc.LSEState = RCC_LSE_ON;
    ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
    std::uint64_t before = mcu::misuseCount();
    testing::internal::CaptureStderr();  // the reports' texts are the misuse tests' concern
    initPins(c.port, c.pins, GPIO_MODE_OUTPUT_PP);
    HAL_GPIO_WritePin(c.port, c.pins, GPIO_PIN_SET);
    testing::internal::GetCapturedStderr();
    int taken = 0;
    for (int i = 0; i < 16; ++i) {
      if (!(c.pins & (1u << i))) continue;
      bool usable = (c.usable >> i) & 1u;
      taken += usable ? 0 : 1;
      EXPECT_EQ(mcu::pinMode(c.portName, i) == mcu::PinMode::OutputPushPull, usable) << "P" << c.portName << i;
      if (usable) {
        EXPECT_TRUE(mcu::pin(c.portName, i).level()) << "P" << c.portName << i;
      }
    }
    // Both calls report each taken pin.
    EXPECT_EQ(mcu::misuseCount(), before + 2 * taken);
  }
}

// A change of the configuration, then an access of one pin.
struct ConfigStep {
  const char* name;
  std::function<void()> change;
  GPIO_TypeDef* port;
  char portName;
  int index;
  bool misuse;  // the access is reported (a write's level stays as it was)
  GPIO_PinState read = GPIO_PIN_RESET;  // what a read gives
};

RCC_OscInitTypeDef hseOn() {
  RCC_OscInitTypeDef hse{};
  hse.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  hse.HSEState = RCC_HSE_ON;
  return hse;
}

}  // namespace

// A write checks the chip as it is at that moment: every change of a port
// clock, a claim or a pin's mode between two writes shows in the second.
// (GPIOB's clock and PB15 are left to the misuse log test, as PB4 above.)
TEST_F(McuTest, EachWriteSeesTheConfigurationAsItIsThen) {
  RCC_OscInitTypeDef hse = hseOn();
  const ConfigStep steps[] = {
      {"output", [] { initPins(GPIOD, GPIO_PIN_1, GPIO_MODE_OUTPUT_PP); }, GPIOD, 'D', 1, false},
      {"port clock off", [] { HAL_RCC_GateDisable(RCC_GATE_GPIOD); }, GPIOD, 'D', 1, true},
      {"port clock on again", [] { HAL_RCC_GateEnable(RCC_GATE_GPIOD); }, GPIOD, 'D', 1, false},
      {"PB5 an output", [] { initPins(GPIOB, GPIO_PIN_5, GPIO_MODE_OUTPUT_PP); }, GPIOB, 'B', 5, false},
      {"another pin an input", [] { initPins(GPIOB, GPIO_PIN_6, GPIO_MODE_INPUT); }, GPIOB, 'B', 5, false},
      {"the pin an input", [] { initPins(GPIOB, GPIO_PIN_5, GPIO_MODE_INPUT); }, GPIOB, 'B', 5, true},
      {"the pin an output again", [] { initPins(GPIOB, GPIO_PIN_5, GPIO_MODE_OUTPUT_OD); }, GPIOB, 'B', 5, false},
      {"PD0 an output", [] { initPins(GPIOD, GPIO_PIN_0, GPIO_MODE_OUTPUT_PP); }, GPIOD, 'D', 0, false},
      {"HSE on", [&] { ASSERT_EQ(HAL_RCC_OscConfig(&hse), HAL_OK); }, GPIOD, 'D', 0, true},
      {"after a reset", [] { mcu::resetMcu(); }, GPIOD, 'D', 1, true},
  };
  expectMisuse_ = true;
  gatesOn({RCC_GATE_GPIOB, RCC_GATE_GPIOD});
  mcu::pin('B', 5).setPullUp(true);
  GPIO_PinState level = GPIO_PIN_RESET;
  for (const ConfigStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    engine::Net& net = mcu::pin(s.portName, s.index);
    bool before = net.level();
    level = level == GPIO_PIN_RESET ? GPIO_PIN_SET : GPIO_PIN_RESET;
    testing::internal::CaptureStderr();
    std::uint64_t misuses = mcu::misuseCount();
    HAL_GPIO_WritePin(s.port, static_cast<std::uint16_t>(1u << s.index), level);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mcu::misuseCount() - misuses, s.misuse ? 1u : 0u);
    if (s.misuse) {
      EXPECT_EQ(net.level(), before);
    } else {
      EXPECT_EQ(net.level(), level == GPIO_PIN_SET);
    }
  }
}

// An analog pin's input stage is off: it reads 0 whatever its wire does,
// and reads the wire again once it is an input.
TEST_F(McuTest, AnalogPinsReadZeroUntilTheyAreInputsAgain) {
  gatesOn({RCC_GATE_GPIOA});
  engine::Net& wire = mcu::pin('A', 1);
  wire.drive(wire.addDriver("sensor"), engine::Drive::High);
  initPins(GPIOA, GPIO_PIN_0 | GPIO_PIN_1, GPIO_MODE_INPUT);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_1), GPIO_PIN_SET);
  initPins(GPIOA, GPIO_PIN_1, GPIO_MODE_ANALOG);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_1), GPIO_PIN_RESET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0 | GPIO_PIN_1), GPIO_PIN_RESET);
  initPins(GPIOA, GPIO_PIN_1, GPIO_MODE_INPUT);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_1), GPIO_PIN_SET);
}

// A read likewise: it takes the wire's level at once where the chip lets
// it, and is reported, as the configuration is at that moment, where it
// does not (a port without its clock reads 0; a held pin still shows its
// wire).
TEST_F(McuTest, EachReadSeesTheConfigurationAsItIsThen) {
  RCC_OscInitTypeDef hse = hseOn();
  const ConfigStep steps[] = {
      {"port clock off", [] {}, GPIOD, 'D', 1, true, GPIO_PIN_RESET},
      {"port clock on", [] { HAL_RCC_GateEnable(RCC_GATE_GPIOD); }, GPIOD, 'D', 1, false, GPIO_PIN_SET},
      {"port clock off again", [] { HAL_RCC_GateDisable(RCC_GATE_GPIOD); }, GPIOD, 'D', 1, true, GPIO_PIN_RESET},
      {"a JTAG pin", [] { HAL_RCC_GateEnable(RCC_GATE_GPIOA); }, GPIOA, 'A', 15, true, GPIO_PIN_SET},
      {"the JTAG pin after the remap", [] { HAL_AFIO_RemapSwjNoJtag(); }, GPIOA, 'A', 15, false, GPIO_PIN_SET},
      {"a serial-wire pin", [] {}, GPIOA, 'A', 13, true, GPIO_PIN_SET},
      {"PD0", [] { HAL_RCC_GateEnable(RCC_GATE_GPIOD); }, GPIOD, 'D', 0, false, GPIO_PIN_SET},
      {"PD0 with HSE on", [&] { ASSERT_EQ(HAL_RCC_OscConfig(&hse), HAL_OK); }, GPIOD, 'D', 0, true, GPIO_PIN_SET},
  };
  expectMisuse_ = true;
  gatesOn({RCC_GATE_AFIO});
  for (auto [port, index] : {std::pair{'D', 0}, std::pair{'D', 1}, std::pair{'A', 13}, std::pair{'A', 15}}) {
    engine::Net& wire = mcu::pin(port, index);
    wire.drive(wire.addDriver("sensor"), engine::Drive::High);
  }
  for (const ConfigStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    testing::internal::CaptureStderr();
    std::uint64_t misuses = mcu::misuseCount();
    GPIO_PinState read = HAL_GPIO_ReadPin(s.port, static_cast<std::uint16_t>(1u << s.index));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mcu::misuseCount() - misuses, s.misuse ? 1u : 0u);
    EXPECT_EQ(read, s.read);
  }
}
