// GPIO ports A-D, the alternate-function I/O (the debug port's remap, the
// EXTI line routing) and the EXTI edge detectors (RM0008 sections 9 and
// 10), on the board's nets.
//
// Each pin is a net named "PA0".."PD15" on which the MCU owns the driver
// "MCU", as in the host build: push-pull drives both levels, open-drain
// only Low, an alternate-function push-pull output its peripheral's idle
// High, inputs drive nothing and put their pull on the net as a weak pull.
// The input data register mirrors the nets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "chip/stm32f103.h"
#include "engine/net.h"
#include "peripherals/peripheral.h"

namespace cpu {

class Exti;
class GpioPort;

class Afio : public Peripheral {
 public:
  explicit Afio(Soc& soc) : soc_(soc) {}
  // Called after a change of the debug port's remap: the pins it frees or
  // takes drive anew.
  void onRemap(std::function<void()> listener) { onRemap_ = std::move(listener); }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // Whether the debug port still holds the pin (AFIO_MAPR.SWJ_CFG).
  bool debugOwned(int port, int index) const;
  // The port whose pin `line` drives EXTI line `line` (AFIO_EXTICRx).
  int extiPort(int line) const { return (exticr_[line / 4] >> (4 * (line % 4))) & 0xFu; }

 private:
  Soc& soc_;
  std::function<void()> onRemap_;
  std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
  std::array<std::uint32_t, 4> exticr_{};
};

// An edge the line is set to detect (RTSR, FTSR), or a software trigger
// (SWIER), sets the line's pending bit if the line is unmasked (IMR) and
// raises an event if its event is (EMR), as RM0008 figure 21 draws it.
class Exti : public Peripheral {
 public:
  Exti(Soc& soc, const Afio& afio);
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // A pin changed level: an edge on its line if the line is routed to it.
  void pinLevel(int port, int index, bool level);
  // The level of an internal line (16 PVD, 17 RTC alarm, 18 USB wake-up).
  void input(int line, bool level);

 private:
  void trigger(std::uint32_t lines);
  void updateLines();

  Soc& soc_;
  const Afio& afio_;
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, pr_ = 0;
  std::uint32_t internalLevels_ = 0;
  // One per interrupt the lines raise: 0-4 their own, 5-9 and 10-15
  // shared, then 16, 17 and 18.
  std::array<IrqLine, 10> irqs_;
};

class GpioPort : public Peripheral {
 public:
  GpioPort(Soc& soc, int port, const Afio& afio, Exti& exti);
  GpioPort(const GpioPort&) = delete;
  GpioPort& operator=(const GpioPort&) = delete;
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
  void reset();
  // Every pin's drive again (after the debug port's remap).
  void redrive();
  engine::Net& net(int index) { return *nets_[index]; }

 private:
  struct Pin {
    GpioPort* port = nullptr;
    engine::Net* net = nullptr;
    int driver = 0;
    int index = 0;
  };
  static void onLevel(void* context, bool level, engine::Cycles at);
  unsigned config(int index) const;  // the CRL/CRH nibble
  void drive(int index);
  void latch(std::uint32_t odr);
  void writeConfig(std::uint32_t offset, std::uint32_t value);
  std::uint32_t base() const { return chip::base::kGpioA + chip::base::kBlockSize * static_cast<std::uint32_t>(port_); }

  Soc& soc_;
  int port_;
  const Afio& afio_;
  Exti& exti_;
  std::array<std::unique_ptr<engine::Net>, chip::gpio::kPinsPerPort> nets_;
  std::array<Pin, chip::gpio::kPinsPerPort> pins_;
  std::uint32_t crl_ = chip::gpio::kCrReset, crh_ = chip::gpio::kCrReset, odr_ = 0, lckr_ = 0;
  std::uint32_t idr_ = 0;  // mirrored by the nets
};

}  // namespace cpu
