// The microcontroller half of the board: either the host build of the
// firmware on the simulated MCU, or the chip's image on the emulated
// Cortex-M3. Both offer the same pin nets (named and driven alike) to the
// one wiring table and the same device models; the board does the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/clock.h"
#include "engine/net.h"
#include "hostport.h"
#include "vboard/clock_board.h"
#include "vboard/firmware_image.h"
#include "vboard/wiring.h"

namespace vboard {

class McuSide {
 public:
  virtual ~McuSide() = default;

  virtual engine::Net& pin(wiring::Pin p) = 0;
  // A byte whose stop bit ends now on USART2's receive line.
  virtual void usart2Receive(std::uint8_t byte) = 0;
  // A debugger on the ITM (or none); each console byte goes to `sink`.
  virtual void attachConsole(bool attached, std::function<void(std::uint8_t)> sink) = 0;
  virtual void detachConsole() = 0;
  // Crystals that never start, from power-on.
  virtual void setOscillatorsDead(bool hse, bool lse) = 0;
  // A hard fault now, as from a wild jump (a scenario's "fault hard").
  virtual void raiseHardFault() = 0;

  virtual void start() = 0;
  virtual hostport::RunResult runUntil(engine::Cycles until) = 0;

  virtual HeapFigures heap() const = 0;
  virtual std::uint64_t misuse() const = 0;
  // The same by kind, within a fixed bound; and who counts them.
  virtual const std::map<std::string, std::uint64_t>& misuseByKind() const = 0;
  virtual const char* misuseName() const = 0;
  virtual std::uint64_t uartLostBytes() const = 0;
  virtual bool halted() const = 0;
  virtual std::string haltMessage() const = 0;
  // Calls `switched(cycle, task name)` at every switch of the kernel to
  // another task from now on.
  virtual void watchSwitches(std::function<void(engine::Cycles, const std::string&)> switched) = 0;
};

std::unique_ptr<McuSide> makeHostMcu(bool dataSheetStartUp);
// nullptr in a build without the emulated core.
std::unique_ptr<McuSide> makeImageMcu(const FirmwareImage& image, bool dataSheetStartUp);

}  // namespace vboard
