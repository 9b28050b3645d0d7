// Pins as wires: drive resolution against devices, pulls, indivisible
// writes, and the external-interrupt edges.
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mcu_fixture.h"

namespace {

using engine::Drive;

class GpioTest : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    gatesOn({RCC_GATE_AFIO, RCC_GATE_GPIOA, RCC_GATE_GPIOB});
  }
};

struct DriveCase {
  const char* name;
  std::uint32_t mode;
  GPIO_PinState written;
  Drive device;
  bool level;
  std::uint64_t contentions;
};

TEST_F(GpioTest, PinDrivesResolveWithTheDeviceAndThePullUp) {
  const DriveCase cases[] = {
      {"open-drain released, device released", GPIO_MODE_OUTPUT_OD, GPIO_PIN_SET, Drive::Release, true, 0},
      {"open-drain released, device low", GPIO_MODE_OUTPUT_OD, GPIO_PIN_SET, Drive::Low, false, 0},
      {"open-drain low, device released", GPIO_MODE_OUTPUT_OD, GPIO_PIN_RESET, Drive::Release, false, 0},
      {"open-drain low, device low", GPIO_MODE_OUTPUT_OD, GPIO_PIN_RESET, Drive::Low, false, 0},
      {"push-pull high, device released", GPIO_MODE_OUTPUT_PP, GPIO_PIN_SET, Drive::Release, true, 0},
      {"push-pull high, device low", GPIO_MODE_OUTPUT_PP, GPIO_PIN_SET, Drive::Low, false, 1},
  };
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine::Net& sda = mcu::pin('B', 8);
    sda.setPullUp(true);
    int device = sda.addDriver("device");
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, c.written);
    initPins(GPIOB, GPIO_PIN_8, c.mode);
    sda.drive(device, c.device);
    EXPECT_EQ(sda.level(), c.level);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_8), c.level ? GPIO_PIN_SET : GPIO_PIN_RESET);
    EXPECT_EQ(sda.contentions(), c.contentions);
  }
}

struct PullCase {
  const char* name;
  std::uint32_t pull;
  bool boardPullUp;
  Drive device;
  GPIO_PinState read;
};

TEST_F(GpioTest, InputPullsGiveWayToBoardResistorsAndDrivers) {
  const PullCase cases[] = {
      {"pull-up alone", GPIO_PULLUP, false, Drive::Release, GPIO_PIN_SET},
      {"pull-down alone", GPIO_PULLDOWN, false, Drive::Release, GPIO_PIN_RESET},
      {"pull-down against a board pull-up", GPIO_PULLDOWN, true, Drive::Release, GPIO_PIN_SET},
      {"pull-up against a device driving low", GPIO_PULLUP, false, Drive::Low, GPIO_PIN_RESET},
      {"no pull: the wire keeps its last level", GPIO_NOPULL, false, Drive::Release, GPIO_PIN_SET},
  };
  for (const PullCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine::Net& in = mcu::pin('A', 0);
    int device = in.addDriver("device");
    in.drive(device, Drive::High);  // leaves the floating wire high
    in.drive(device, Drive::Release);
    in.setPullUp(c.boardPullUp);
    initPins(GPIOA, GPIO_PIN_0, GPIO_MODE_INPUT, c.pull);
    in.drive(device, c.device);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOA, GPIO_PIN_0), c.read);
  }
}

TEST_F(GpioTest, WritesTouchOnlyTheNamedPinsAndActAfterTheirCost) {
  initPins(GPIOB, GPIO_PIN_12 | GPIO_PIN_13 | GPIO_PIN_14, GPIO_MODE_OUTPUT_PP);
  std::vector<engine::Cycles> pb12Changes;
  mcu::pin('B', 12).addListener([&](bool, engine::Cycles at) { pb12Changes.push_back(at); });
  engine::Cycles start = now();
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, GPIO_PIN_SET);
  EXPECT_EQ(pb12Changes, std::vector<engine::Cycles>{start + engine::costModel().pinWrite});

  // An interrupt inside the cost of a write of PB12 sets PB13; the write
  // that completes afterwards must not undo it.
  engine::boardClock().scheduleIn(5, [] { HAL_GPIO_WritePin(GPIOB, GPIO_PIN_13, GPIO_PIN_SET); });
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, GPIO_PIN_RESET);
  EXPECT_FALSE(mcu::pin('B', 12).level());
  EXPECT_TRUE(mcu::pin('B', 13).level());
  EXPECT_FALSE(mcu::pin('B', 14).level());

  HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_13 | GPIO_PIN_14);
  EXPECT_FALSE(mcu::pin('B', 12).level());
  EXPECT_FALSE(mcu::pin('B', 13).level());
  EXPECT_TRUE(mcu::pin('B', 14).level());
  EXPECT_EQ(GPIOB->ODR & 0x7000u, GPIO_PIN_14);
}

TEST_F(GpioTest, LevelWrittenBeforeInitIsTheFirstDrivenLevel) {
  std::vector<bool> levels;
  engine::Net& load = mcu::pin('B', 12);
  load.addListener([&](bool level, engine::Cycles) { levels.push_back(level); });
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, GPIO_PIN_SET);
  EXPECT_TRUE(levels.empty()) << "an unconfigured pin drives nothing";
  initPins(GPIOB, GPIO_PIN_12, GPIO_MODE_OUTPUT_PP);
  EXPECT_EQ(levels, std::vector<bool>{true});
}

struct ModeSwitchCase {
  const char* name;
  std::uint32_t first, second;  // the pins' modes, before and after the switch
  bool pullUp;
  const char* levels;  // of the wires after each write, "|" at the switch, then after two toggles
};

// The writes of a pin alone on its wire and of one sharing it with a
// device that stays released give the same levels, edges and drive, in
// every output mode and across a change of mode between two writes; the
// output latch follows every write, also of an alternate-function pin,
// whose drive it does not touch. Toggles of both pins at the end go the
// general way and find what each write left.
TEST_F(GpioTest, APinAloneOnItsWireActsAsOneBesideAnIdleDevice) {
  const ModeSwitchCase cases[] = {
      {"push-pull, then open-drain", GPIO_MODE_OUTPUT_PP, GPIO_MODE_OUTPUT_OD, true, "110001|101010"},
      {"push-pull, then open-drain unpulled: released, the wire keeps its level", GPIO_MODE_OUTPUT_PP,
       GPIO_MODE_OUTPUT_OD, false, "110001|100000"},
      {"open-drain unpulled from low, then push-pull", GPIO_MODE_OUTPUT_OD, GPIO_MODE_OUTPUT_PP, false,
       "000000|101010"},
      {"alternate push-pull, then push-pull", GPIO_MODE_AF_PP, GPIO_MODE_OUTPUT_PP, false, "111111|101010"},
      {"push-pull, then alternate open-drain", GPIO_MODE_OUTPUT_PP, GPIO_MODE_AF_OD, true, "110001|111111"},
  };
  const GPIO_PinState writes[] = {GPIO_PIN_SET,   GPIO_PIN_SET, GPIO_PIN_RESET, GPIO_PIN_RESET, GPIO_PIN_RESET,
                                  GPIO_PIN_SET,   GPIO_PIN_SET, GPIO_PIN_RESET, GPIO_PIN_SET,   GPIO_PIN_RESET};
  for (const ModeSwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine::Net& alone = mcu::pin('B', 12);
    engine::Net& shared = mcu::pin('B', 14);
    shared.addDriver("device");
    std::vector<bool> edgesAlone, edgesShared;
    alone.addListener([&](bool level, engine::Cycles) { edgesAlone.push_back(level); });
    shared.addListener([&](bool level, engine::Cycles) { edgesShared.push_back(level); });
    for (engine::Net* net : {&alone, &shared}) net->setPullUp(c.pullUp);
    initPins(GPIOB, GPIO_PIN_12 | GPIO_PIN_14, c.first);
    std::string levels;
    bool latch = false;
    for (std::size_t i = 0; i < std::size(writes) + 2; ++i) {
      if (i == 6) {
        initPins(GPIOB, GPIO_PIN_12 | GPIO_PIN_14, c.second);
        levels += '|';
      }
      if (i < std::size(writes)) {
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, writes[i]);
        HAL_GPIO_WritePin(GPIOB, GPIO_PIN_14, writes[i]);
        latch = writes[i] == GPIO_PIN_SET;
      } else {
        HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_12 | GPIO_PIN_14);
        latch = !latch;
      }
      levels += alone.level() ? '1' : '0';
      EXPECT_EQ(shared.level(), alone.level()) << "step " << i;
      EXPECT_EQ(shared.driveOf(0), alone.driveOf(0)) << "step " << i;
      EXPECT_EQ(GPIOB->ODR & (GPIO_PIN_12 | GPIO_PIN_14), latch ? GPIO_PIN_12 | GPIO_PIN_14 : 0u) << "step " << i;
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(edgesShared, edgesAlone);
  }
}

struct WireChangeStep {
  const char* name;
  std::function<void(engine::Net&)> change;  // of the wire, before the write
  GPIO_PinState write;
  bool level;
};

// A write sees the wire as it is then: pulls that come and go and a second
// driver that joins between two writes of an open-drain pin.
TEST_F(GpioTest, EachWriteSeesItsWireAsItIsThen) {
  auto keep = [](engine::Net&) {};
  const WireChangeStep steps[] = {
      {"a board pull-up", [](engine::Net& w) { w.setPullUp(true); }, GPIO_PIN_RESET, false},
      {"released to the pull-up", keep, GPIO_PIN_SET, true},
      {"low", keep, GPIO_PIN_RESET, false},
      {"the pull-up gone: released, the wire keeps low", [](engine::Net& w) { w.setPullUp(false); }, GPIO_PIN_SET,
       false},
      {"a weak pull-up", [](engine::Net& w) { w.setWeakPull(Drive::High); }, GPIO_PIN_RESET, false},
      {"released to the weak pull-up", keep, GPIO_PIN_SET, true},
      {"a device holding it low", [](engine::Net& w) { w.drive(w.addDriver("device"), Drive::Low); },
       GPIO_PIN_RESET, false},
      {"released, the device holds it", keep, GPIO_PIN_SET, false},
  };
  initPins(GPIOB, GPIO_PIN_12, GPIO_MODE_OUTPUT_OD);
  engine::Net& wire = mcu::pin('B', 12);
  for (const WireChangeStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(wire);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, s.write);
    EXPECT_EQ(wire.level(), s.level);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_12), s.level ? GPIO_PIN_SET : GPIO_PIN_RESET);
  }
}

void exti4Handler() { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4); }
void exti9To5Handler() { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_9); }

struct EdgeCase {
  const char* name;
  char port;
  int index;
  IRQn_Type irq;
  mcu::Handler handler;
  std::uint32_t mode;
  std::size_t callbacks;  // for the level sequence high, low, high
};

TEST_F(GpioTest, ExternalInterruptFollowsTheChosenEdgesOnly) {
  const EdgeCase cases[] = {
      {"PB4 rising", 'B', 4, EXTI4_IRQn, exti4Handler, GPIO_MODE_IT_RISING, 2},
      {"PB4 falling", 'B', 4, EXTI4_IRQn, exti4Handler, GPIO_MODE_IT_FALLING, 1},
      {"PB4 both edges", 'B', 4, EXTI4_IRQn, exti4Handler, GPIO_MODE_IT_RISING_FALLING, 3},
      {"PA9 rising, shared line group", 'A', 9, EXTI9_5_IRQn, exti9To5Handler, GPIO_MODE_IT_RISING, 2},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HAL_AFIO_RemapSwjNoJtag();
    engine::Net& line = mcu::pin(c.port, c.index);
    int source = line.addDriver("source");
    line.drive(source, Drive::Low);  // PB4 comes out of reset pulled up
    auto mask = static_cast<std::uint16_t>(1u << c.index);
    mcu::cpuCore().setHandler(c.irq, c.handler);
    initPins(c.port == 'A' ? GPIOA : GPIOB, mask, c.mode);
    HAL_NVIC_SetPriority(c.irq, 5, 0);
    HAL_NVIC_EnableIRQ(c.irq);
    for (Drive d : {Drive::High, Drive::Low, Drive::High}) {
      line.drive(source, d);
      takeInterrupts();
    }
    EXPECT_EQ(callbacks().extiPins, std::vector<std::uint16_t>(c.callbacks, mask));
    // Each call-back cleared its line: a stray handler call does nothing.
    c.handler();
    EXPECT_EQ(callbacks().extiPins.size(), c.callbacks);
  }
}

TEST_F(GpioTest, ExternalInterruptLineListensToTheRoutedPortOnly) {
  HAL_AFIO_RemapSwjNoJtag();
  mcu::cpuCore().setHandler(EXTI4_IRQn, exti4Handler);
  initPins(GPIOB, GPIO_PIN_4, GPIO_MODE_IT_RISING);
  HAL_NVIC_EnableIRQ(EXTI4_IRQn);
  engine::Net& pa4 = mcu::pin('A', 4);
  pa4.drive(pa4.addDriver("other"), Drive::High);
  takeInterrupts();
  EXPECT_TRUE(callbacks().extiPins.empty());
}

TEST(McuPins, UnknownPinIsAClearError) {
  EXPECT_THROW(mcu::pin('E', 0), std::invalid_argument);
  EXPECT_THROW(mcu::pin('A', 16), std::invalid_argument);
  EXPECT_EQ(mcu::pin('C', 13).name(), "PC13");
}

}  // namespace
