// The clock image on the emulated core with the device models wired to
// its pins as on the board: the receiver with a fix, the MAX7219, the LCD
// behind its PCF8574 and the BME280 (the tests' own wiring; the virtual
// board's comes with the integration).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/bme280_model.h"
#include "cpu/machine.h"
#include "devices/gnss_receiver.h"
#include "devices/lcd_backpack.h"
#include "devices/max7219_model.h"

namespace cputest {

struct Frame {
  engine::Cycles at;
  std::uint8_t address, data;
  bool operator==(const Frame& o) const { return at == o.at && address == o.address && data == o.data; }
};

struct ImageBoard {
  explicit ImageBoard(const std::string& imagePath, bool withGnss = true, cpu::Options options = {}) {
    engine::boardClock().reset();
    image = std::make_unique<cpu::ElfImage>(cpu::ElfImage::fromFile(imagePath));
    machine = std::make_unique<cpu::Machine>(options);
    machine->load(*image);
    machine->setIdleHint(image->symbol("_ZN6kernel4port8idleWaitEv").value().address);
    machine->setConsoleSink([this](std::uint8_t b) { console.push_back(static_cast<char>(b)); });
    machine->setViolationSink([this](const cpu::Violation& v) { violations.push_back(v); });
    machine->pin('B', 6).setPullUp(true);
    machine->pin('B', 8).setPullUp(true);
    machine->pin('B', 9).setPullUp(true);
    led = std::make_unique<devices::Max7219Model>(machine->pin('B', 12), machine->pin('B', 14),
                                                        machine->pin('B', 13));
    led->tapFrames([this](std::uint8_t a, std::uint8_t d) { frames.push_back({engine::boardClock().now(), a, d}); });
    lcd = std::make_unique<devices::LcdBackpack>(machine->pin('B', 9), machine->pin('B', 8), 0x27);
    sensor = std::make_unique<devices::Bme280Model>(machine->pin('B', 7), machine->pin('B', 6), 0x76);
    sensor->setEnvironment(24.5, 1013.2, 45.0);
    if (withGnss) {
      devices::GnssConfig config;
      config.latitude = 35.68539;
      config.longitude = 139.75;
      config.satellites = 8;
      config.fix = devices::GnssFix::Fix;
      gnss = std::make_unique<devices::GnssReceiver>([this](std::uint8_t b) { machine->usart2Receive(b); },
                                                     machine->pin('B', 4), config);
      gnss->start();
    }
  }
  ~ImageBoard() {
    if (gnss) gnss->stop();
  }
  cpu::Machine::Stop run(double seconds) {
    return machine->runUntil(static_cast<engine::Cycles>(seconds * engine::kCoreHz));
  }
  std::string lcdRow(int row) const { return lcd->lcd().rowText(row); }

  std::unique_ptr<cpu::ElfImage> image;
  std::unique_ptr<cpu::Machine> machine;
  std::unique_ptr<devices::Max7219Model> led;
  std::unique_ptr<devices::LcdBackpack> lcd;
  std::unique_ptr<devices::Bme280Model> sensor;
  std::unique_ptr<devices::GnssReceiver> gnss;
  std::string console;
  std::vector<cpu::Violation> violations;
  std::vector<Frame> frames;
};

}  // namespace cputest
