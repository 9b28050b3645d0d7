// Runs small task sets on the host kernel in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cmsis_os.h"
#include "hostport.h"
#include "kernel.h"
#include "mcu/charge.h"
#include "mcu/cpu_core.h"
#include "engine/clock.h"
#include "engine/cost_model.h"

namespace kerneltest {

inline engine::Cycles now() { return engine::boardClock().now(); }
inline TickType_t tickOf(engine::Cycles c) { return static_cast<TickType_t>(c / engine::kCyclesPerMs); }

// A task that runs a std::function, so scenarios can capture what they check.
struct TaskSetup {
  const char* name;
  osPriority priority;
  std::function<void()> body;
  std::uint32_t stackWords = 128;
};

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostport::resetForTests();
    engine::costModel() = engine::CostModel{};
    mainBody() = nullptr;
    bodies().clear();
  }
  void TearDown() override {
    hostport::resetForTests();
    engine::costModel() = engine::CostModel{};
  }

  // Boots: `main` runs in the reset context, then the kernel starts.
  void boot(std::function<void()> main) {
    mainBody() = std::move(main);
    hostport::startReset([] {
      mainBody()();
      osKernelStart();
    });
  }

  // Creates a task from the reset context or a task.
  static osThreadId create(const TaskSetup& setup) {
    bodies().push_back(setup.body);
    osThreadDef_t def{setup.name, &runBody, setup.priority, 0, setup.stackWords};
    return osThreadCreate(&def, reinterpret_cast<void*>(bodies().size() - 1));
  }

  // Boots with tasks created in order from main.
  void bootTasks(const std::vector<TaskSetup>& setups) {
    boot([setups] {
      for (const auto& s : setups) create(s);
    });
  }

  hostport::RunResult runMs(std::uint64_t ms) { return hostport::runUntil(now() + engine::msToCycles(ms)); }

  static void blockForever() {
    for (;;) ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
  }

 private:
  static std::function<void()>& mainBody() {
    static std::function<void()> body;
    return body;
  }
  static std::deque<std::function<void()>>& bodies() {
    static std::deque<std::function<void()>> list;
    return list;
  }
  static void runBody(const void* argument) {
    auto index = reinterpret_cast<std::size_t>(argument);
    // By reference: a task's frames are abandoned, never unwound, when a
    // scenario ends, so nothing on them may own memory.
    bodies()[index]();
    blockForever();
  }
};

// A device interrupt whose handler runs a function the test sets.
struct TestInterrupt {
  static constexpr IRQn_Type kIrq = EXTI4_IRQn;
  static std::function<void()>& body() {
    static std::function<void()> f;
    return f;
  }
  static void handler() { body()(); }
  // Installs the handler at `priority`, enabled; call from the runner side
  // or the reset context.
  static void install(std::function<void()> f, std::uint8_t priority = 5) {
    body() = std::move(f);
    mcu::CpuCore& core = mcu::cpuCore();
    core.setHandler(kIrq, &handler);
    core.setPriority(kIrq, priority);
    core.enable(kIrq);
  }
  // Pends it from a clock event at `at`, as a peripheral would.
  static void pendAt(engine::Cycles at) {
    engine::boardClock().scheduleAt(at, [] { mcu::cpuCore().setPending(kIrq); });
  }
};

// Records which task the kernel switches in, with the cycle.
struct SwitchTrace {
  std::vector<std::pair<engine::Cycles, std::string>> entries;
  void attach() {
    hostport::setSwitchObserver(
        [this](engine::Cycles at, TaskHandle_t task) { entries.emplace_back(at, kernel::taskName(task)); });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.second);
    return out;
  }
};

}  // namespace kerneltest
