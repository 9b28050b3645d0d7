/*
 * Runs firmware code under test on the host kernel and the simulated microcontroller, one power-on
 * per SetUp(). boot() stores the test's main body and starts the reset context, which sets up
 * pins, runs that body and starts the kernel; the run functions then advance virtual time.
 * Function-local statics carry the current fixture, the main body and the task bodies to code that
 * has no captures. SetUp() must come before boot(), and TearDown() detaches all that refers to the
 * fixture.
 */
#include "support/board_fixture.h"

#include <deque>
#include <memory>

#include "board/devices.h"
#include "board/main.h"
#include "board/pins.h"
#include "engine/cost_model.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "stm32f1xx_hal.h"
#include "tasks/display_mail.h"

namespace support {

namespace {

// The reset lambda in boot() captures nothing, so it finds the running fixture here; null outside
// a test.
BoardFixture*& current() {
  static BoardFixture* fixture = nullptr;
  return fixture;
}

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

// The argument is an index into bodies() carried in a pointer, not an address: the first task gets
// 0. A body that returns leaves its task asleep, since a task function must not return.
void runBody(const void* argument) {
  bodies()[reinterpret_cast<std::size_t>(argument)]();
  for (;;) osDelay(osWaitForever);
}

// The driver objects as the firmware's static construction left them,
// taken before any test ran firmware code: a test's run changes their
// state, and the next test starts from power-on.
struct DriverObjects {
  BME280 sensor;
  MAX7219 led;
  SC1602_I2C lcd;
};
// The copy is made on the first call and later calls return the same one, so that first call has
// to precede any firmware code.
const DriverObjects& beforeMain() {
  static const DriverObjects objects{bme280, max7219, sc1602};
  return objects;
}

void resetFirmwareStatics() {
  bme280 = beforeMain().sensor;
  max7219 = beforeMain().led;
  sc1602 = beforeMain().lcd;
  // These handles belong to the previous test's kernel and would refer to tasks that no longer
  // exist.
  for (osThreadId* handle : {&defaultTaskHandle, &testI2cTaskHandle, &sc1602TaskHandle, &bme280TaskHandle,
                             &uartTaskHandle, &clockTaskHandle, &max7219TaskHandle}) {
    *handle = nullptr;
  }
  MAX7219MailHandle = nullptr;
  SC1602MailHandle = nullptr;
}

std::uint16_t maskOf(wiring::Pin p) { return static_cast<std::uint16_t>(1u << p.index); }

}  // namespace

// Port letters other than A, B and C give GPIOD.
gpio gpioOf(wiring::Pin p) {
  switch (p.port) {
    case 'A': return {GPIOA, maskOf(p)};
    case 'B': return {GPIOB, maskOf(p)};
    case 'C': return {GPIOC, maskOf(p)};
    default: return {GPIOD, maskOf(p)};
  }
}

namespace {

// A pin that is not in the wiring table counts as having no pull-up.
bool pulledUp(wiring::Pin p) {
  for (const wiring::McuWire& w : wiring::kMcuWires) {
    if (w.pin.port == p.port && w.pin.index == p.index) return w.pullUp;
  }
  return false;
}

}  // namespace

void setUpBusPins() {
  struct Line {
    wiring::Pin pin;
    bool idleHigh;
  };
  const Line lines[] = {{wiring::kBmeSda, true},  {wiring::kBmeScl, true},   {wiring::kLcdSda, true},
                        {wiring::kLcdScl, true},  {wiring::kLedDin, true},   {wiring::kLedLoad, false},
                        {wiring::kLedClk, false}};
  // The bus lines all sit on one port.
  GPIO_TypeDef* const port = gpioOf(wiring::kBmeSda).port;
  // Each line lands in one level mask and one mode mask, so four HAL calls set up all seven pins.
  std::uint16_t high = 0, low = 0, pushPull = 0, openDrain = 0;
  for (const Line& l : lines) {
    (l.idleHigh ? high : low) |= maskOf(l.pin);
    (pulledUp(l.pin) ? openDrain : pushPull) |= maskOf(l.pin);
  }
  DWT_EnableCycleCounter();
  // The port needs its clock before the writes below, as an STM32 ignores register writes to an
  // unclocked port.
  __HAL_RCC_GPIOB_CLK_ENABLE();
  // With the output levels already latched, a pin switching to output goes straight to its idle
  // level. The other order could pull an idle-high line low for a moment, which a bus device may
  // take for a signal.
  HAL_GPIO_WritePin(port, high, GPIO_PIN_SET);
  HAL_GPIO_WritePin(port, low, GPIO_PIN_RESET);
  initPins(port, pushPull, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
  initPins(port, openDrain, GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH);
}

void BoardFixture::SetUp() {
  // Forces the snapshot of the driver objects before this test can change them.
  beforeMain();
  hostport::resetForTests();
  mcu::resetMcu();
  engine::costModel() = engine::CostModel{};
  // Comes after resetMcu(), because a reset replaces the nets that hold the pull-up setting.
  for (const wiring::McuWire& w : wiring::kMcuWires) {
    if (w.pullUp) pin(w.pin).setPullUp(true);
  }
  console.clear();
  consoleLog.clear();
  mcu::itm().sink = [this](std::uint8_t b) {
    console += static_cast<char>(b);
    consoleLog.push_back({now(), static_cast<char>(b)});
  };
  mainBody() = nullptr;
  bodies().clear();
  resetFirmwareStatics();
  current() = this;
  // The misuse count is compared with this start value, so misuses in earlier tests do not fail
  // this one.
  misusesAtStart_ = mcu::misuseCount();
}

void BoardFixture::TearDown() {
  if (!expectMisuse) {
    EXPECT_EQ(mcu::misuseCount(), misusesAtStart_) << "the microcontroller saw a misuse";
  }
  EXPECT_FALSE(hostport::halted()) << hostport::haltMessage();
  // Task frames are abandoned, not unwound: drop everything they refer to.
  hostport::resetForTests();
  mcu::resetMcu();
  // The sink captured this fixture, which is about to be destroyed.
  mcu::itm().sink = nullptr;
  engine::costModel() = engine::CostModel{};
  current() = nullptr;
}

engine::Net& BoardFixture::pin(char port, int index) { return mcu::pin(port, index); }
engine::Net& BoardFixture::pin(wiring::Pin p) { return mcu::pin(p.port, p.index); }

void BoardFixture::boot(std::function<void()> inMain) {
  mainBody() = std::move(inMain);
  hostport::startReset([] {
    current()->setUpPins();
    if (mainBody()) mainBody()();
    osKernelStart();
  });
}

osThreadId BoardFixture::createTask(const TaskSpec& spec) {
  bodies().push_back(spec.body);
  const osThreadDef_t def{spec.name, &runBody, spec.priority, 0, spec.stackWords};
  // The new body is the last in the list, so its index is the size less one.
  return osThreadCreate(&def, reinterpret_cast<void*>(bodies().size() - 1));
}

hostport::RunResult BoardFixture::runMs(double ms) {
  return hostport::runUntil(now() + static_cast<engine::Cycles>(ms * engine::kCyclesPerMs));
}

hostport::RunResult BoardFixture::runToMs(double ms) {
  return hostport::runUntil(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs));
}

void BoardFixture::at(double ms, std::function<void()> action) {
  engine::boardClock().scheduleAt(static_cast<engine::Cycles>(ms * engine::kCyclesPerMs), std::move(action));
}

// Advances in steps of 0.1 ms and looks at the flag between them, so it can pass the moment of
// completion by up to a step. A halt or the time limit ends the loop with the flag still false.
bool BoardFixture::runWhile(const bool& done, double maxMs) {
  const double until = nowMs() + maxMs;
  while (!done && nowMs() < until && !hostport::halted()) runMs(0.1);
  return done;
}

bool BoardFixture::runInMain(std::function<void()> body, double maxMs) {
  // The flag is shared, not a local: after a timeout the body may still finish in a later run and
  // write to it.
  auto done = std::make_shared<bool>(false);
  boot([body, done] {
    body();
    *done = true;
  });
  return runWhile(*done, maxMs);
}

bool BoardFixture::runInTask(std::function<void()> body, double maxMs) {
  auto done = std::make_shared<bool>(false);
  boot([body, done] {
    createTask({"test", osPriorityNormal, [body, done] {
                  body();
                  *done = true;
                }});
  });
  return runWhile(*done, maxMs);
}

}  // namespace support
