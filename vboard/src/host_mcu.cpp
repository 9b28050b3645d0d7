// The host build of the firmware on the simulated microcontroller.
#include "kernel.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "mcu_side.h"
#include "vectors.h"

// The firmware's main, renamed for the host build.
int firmwareMain();

namespace vboard {
namespace {

void resetEntry() { firmwareMain(); }

class HostMcu final : public McuSide {
 public:
  ~HostMcu() override {
    hostport::setSwitchObserver(nullptr);
    detachConsole();
    mcu::resetMcu();
  }
  engine::Net& pin(wiring::Pin p) override { return mcu::pin(p.port, p.index); }
  void usart2Receive(std::uint8_t byte) override { mcu::usart2Receive(byte); }
  void attachConsole(bool attached, std::function<void(std::uint8_t)> sink) override {
    mcu::Itm& itm = mcu::itm();
    itm.enabled = attached;
    itm.port0Enabled = attached;
    itm.sink = std::move(sink);
  }
  void detachConsole() override { mcu::itm().sink = nullptr; }
  void setOscillatorsDead(bool hse, bool lse) override {
    mcu::setOscillatorDead(mcu::Oscillator::Hse, hse);
    mcu::setOscillatorDead(mcu::Oscillator::Lse, lse);
  }
  // Pends the hard fault exception; its handler runs at the next dispatch.
  void raiseHardFault() override { mcu::cpuCore().setPending(HardFault_IRQn); }
  void start() override {
    installVectors();
    hostport::startReset(resetEntry);
  }
  hostport::RunResult runUntil(engine::Cycles until) override { return hostport::runUntil(until); }
  HeapFigures heap() const override {
    return HeapFigures{kernel::heapFreeBytes(), kernel::heapMinimumEverFreeBytes()};
  }
  std::uint64_t misuse() const override { return mcu::misuseCount(); }
  const std::map<std::string, std::uint64_t>& misuseByKind() const override { return mcu::misuseByKind(); }
  const char* misuseName() const override { return "mcu"; }
  std::uint64_t uartLostBytes() const override { return mcu::usart2LostBytes(); }
  bool halted() const override { return hostport::halted(); }
  std::string haltMessage() const override { return hostport::haltMessage(); }
  void watchSwitches(std::function<void(engine::Cycles, const std::string&)> switched) override {
    if (!switched) {
      hostport::setSwitchObserver(nullptr);
      return;
    }
    hostport::setSwitchObserver([switched = std::move(switched)](engine::Cycles at, TaskHandle_t task) {
      switched(at, task ? kernel::taskName(task) : "");
    });
  }
};

}  // namespace

std::unique_ptr<McuSide> makeHostMcu(bool dataSheetStartUp) {
  mcu::setDataSheetStartUp(dataSheetStartUp);
  return std::make_unique<HostMcu>();
}

}  // namespace vboard
