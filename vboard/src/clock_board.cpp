#include "vboard/clock_board.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "devices/bme280_model.h"
#include <stdexcept>

#include "devices/lcd_backpack.h"
#include "devices/max7219_model.h"
#include "mcu_side.h"
#include "timing_probe.h"
#include "uart_line.h"
#include "vboard/wiring.h"

namespace vboard {

devices::GnssConfig BoardOptions::defaultGnss() {
  devices::GnssConfig config;
  config.latitude = 35.68539;
  config.longitude = 139.75;
  config.satellites = 8;
  config.fix = devices::GnssFix::Fix;
  return config;
}

ClockBoard::ClockBoard(const BoardOptions& options, const ModelList& models) : options_(options) {
  mcu_ = options_.image ? makeImageMcu(*options_.image, options_.dataSheetStartUp)
                        : makeHostMcu(options_.dataSheetStartUp);
  if (!mcu_) throw std::runtime_error("this build has no emulated core to run an image on");
  mcu_->attachConsole(options_.console, [this](std::uint8_t byte) {
    // A bounded history, so a chatty firmware cannot grow a long run.
    if (console_.size() >= kConsoleKeptBytes) {
      console_.erase(0, kConsoleKeptBytes / 2);
    }
    console_.push_back(static_cast<char>(byte));
    if (consoleListener_) {
      consoleListener_(byte);
    }
  });
  try {
    wire(models);
  } catch (...) {
    // A scenario value a model refuses (a sensor reading out of range):
    // leave the pins as they were found.
    tearDown();
    throw;
  }
}

ClockBoard::~ClockBoard() { tearDown(); }

void ClockBoard::tearDown() {
  closeVcd();
  if (gnss_) {
    gnss_->stop();
  }
  mcu_->detachConsole();
  // The models and the trace listen on the pins; drop the pins after them.
  vcd_.reset();
  if (timing_) mcu_->watchSwitches(nullptr);
  timing_.reset();
  gnss_.reset();
  rxLine_.reset();
  for (FittedModel& m : models_) m.model.reset();
  models_.clear();
  mcu_.reset();
}

engine::Net& ClockBoard::pin(wiring::Pin p) const { return mcu_->pin(p); }

void ClockBoard::wire(const ModelList& models) {
  for (const wiring::McuWire& w : wiring::kMcuWires) {
    if (w.pullUp) pin(w.pin).setPullUp(true);
  }

  if (options_.gnssPresent) {
    rxLine_ = std::make_unique<UartLine>(pin(wiring::kGpsRx), [this](std::uint8_t byte) { mcu_->usart2Receive(byte); });
    gnss_ = std::make_unique<devices::GnssReceiver>([this](std::uint8_t byte) { rxLine_->send(byte); },
                                                    pin(wiring::kPps), options_.gnss);
  }
  const PinLookup lookup = [this](wiring::Pin p) -> Net& { return pin(p); };
  for (const ModelSlot& slot : models) models_.push_back({slot.key, slot.fit(lookup, options_)});

  for (const wiring::McuWire& w : wiring::kMcuWires) {
    addWire(pin(w.pin), w.name);
  }
  if (LcdBackpack* backpack = lcd()) {
    for (int n = 0; n < 8; ++n) {
      addWire(backpack->portNet(n), wiring::kLcdPortWires[n]);
    }
  }
}

void ClockBoard::addWire(engine::Net& net, std::string name) { wires_.push_back(Wire{&net, std::move(name)}); }

void ClockBoard::start() {
  if (started_) {
    return;
  }
  started_ = true;
  if (gnss_) {
    gnss_->start();
  }
  mcu_->start();
}

hostport::RunResult ClockBoard::runUntil(engine::Cycles until) { return mcu_->runUntil(until); }

hostport::RunResult ClockBoard::runUntil(engine::Cycles until, engine::Cycles slice,
                                         const std::function<bool(engine::Cycles)>& onSlice) {
  if (slice == 0) {
    slice = 1;
  }
  for (;;) {
    const engine::Cycles current = now();
    const engine::Cycles next = until - current > slice ? current + slice : until;
    const hostport::RunResult result = mcu_->runUntil(next);
    if (result.reason != hostport::RunResult::Reason::kReachedTime || result.now >= until) {
      return result;
    }
    if (onSlice && !onSlice(result.now)) {
      return result;
    }
  }
}

engine::Cycles ClockBoard::now() const { return engine::boardClock().now(); }

bool ClockBoard::heartbeat() const { return pin(wiring::kHeartbeat).level(); }

HeapFigures ClockBoard::heap() const { return mcu_->heap(); }

std::uint64_t Health::violations() const {
  std::uint64_t n = mcuMisuse + contentions;
  for (const ModelHealth& m : models) n += m.violations;
  return n;
}

std::uint64_t Health::modelViolations(const std::string& key) const {
  for (const ModelHealth& m : models)
    if (m.key == key) return m.violations;
  return 0;
}

template <class M>
M* ClockBoard::model() const {
  for (const FittedModel& m : models_)
    if (M* found = dynamic_cast<M*>(m.model.get())) return found;
  return nullptr;
}

Max7219Model* ClockBoard::ledDisplay() { return model<Max7219Model>(); }
LcdBackpack* ClockBoard::lcd() { return model<LcdBackpack>(); }
Bme280Model* ClockBoard::sensor() { return model<Bme280Model>(); }
const Max7219Model* ClockBoard::ledDisplay() const { return model<Max7219Model>(); }
const LcdBackpack* ClockBoard::lcd() const { return model<LcdBackpack>(); }
const Bme280Model* ClockBoard::sensor() const { return model<Bme280Model>(); }

Health ClockBoard::health() const {
  Health h;
  h.mcuMisuse = mcu_->misuse();
  for (const FittedModel& m : models_) {
    const std::uint64_t n = m.model ? devices::violationCount(*m.model) : 0;
    auto same = std::find_if(h.models.begin(), h.models.end(), [&](const ModelHealth& e) { return e.key == m.key; });
    if (same == h.models.end()) {
      h.models.push_back({m.key, n});
    } else {
      same->violations += n;
    }
  }
  for (const Wire& w : wires_) {
    h.contentions += w.net->contentions();
  }
  h.uartLostBytes = mcu_->uartLostBytes();
  return h;
}

std::vector<ViolationKind> ClockBoard::violationsByKind() const {
  std::vector<ViolationKind> kinds;
  for (const auto& [kind, n] : mcu_->misuseByKind()) kinds.push_back({mcu_->misuseName(), kind, n});
  for (const FittedModel& m : models_) {
    if (!m.model) continue;
    for (const devices::ViolationLog* log : m.model->violationLogs())
      for (const auto& [kind, n] : log->countsByKind()) kinds.push_back({log->model(), kind, n});
  }
  return kinds;
}

bool ClockBoard::halted() const { return mcu_->halted(); }

std::string ClockBoard::haltMessage() const { return mcu_->haltMessage(); }

void ClockBoard::measureTiming(engine::Cycles from) {
  if (timing_) return;
  timing_ = std::make_unique<TimingProbe>(
      from,
      std::vector<TimingProbe::I2cWires>{{"lcd_i2c", &pin(wiring::kLcdScl), &pin(wiring::kLcdSda)},
                                         {"bme280_i2c", &pin(wiring::kBmeScl), &pin(wiring::kBmeSda)}},
      pin(wiring::kLedLoad), pin(wiring::kPps));
  mcu_->watchSwitches([probe = timing_.get()](engine::Cycles at, const std::string& task) { probe->switchedTo(at, task); });
}

TimingReport ClockBoard::timing() const { return timing_ ? timing_->report(now()) : TimingReport{}; }

bool ClockBoard::openVcd(const std::string& path, std::string& error) { return openVcd(path, TraceChoice{}, error); }

bool ClockBoard::openVcd(const std::string& path, const TraceChoice& choice, std::string& error) {
  // The writer listens on the wires for as long as the board lives, so
  // there is one trace per run.
  if (vcd_) {
    error = "a trace file is already being written; cannot also write " + path;
    return false;
  }
  for (const std::string& asked : choice.wires) {
    bool found = false;
    for (const Wire& w : wires_) found = found || wireNamed(w.name, asked);
    if (!found) {
      error = "no wire named '" + asked + "' on this board (--vcd-wires)";
      return false;
    }
  }
  auto vcd = std::make_unique<engine::VcdWriter>();
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    bool chosen = choice.wires.empty();
    for (const std::string& asked : choice.wires) chosen = chosen || wireNamed(wires_[i].name, asked);
    if (chosen) vcd->addNet(*wires_[i].net, wires_[i].name, i);
  }
  vcd->setWindow(choice.from, choice.until);
  if (!vcd->open(path)) {
    error = "cannot write the trace file " + path + ": " + std::strerror(errno);
    return false;
  }
  vcd_ = std::move(vcd);
  vcdPath_ = path;
  return true;
}

bool ClockBoard::closeVcd(std::string& error) {
  if (vcd_ && !vcd_->close()) {
    error = "cannot write the trace file " + vcdPath_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace vboard
