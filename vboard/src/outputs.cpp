// What the board shows to its outside: the view for the renderers and the
// bus log of what the models took.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "devices/bme280_model.h"
#include "devices/lcd_backpack.h"
#include "devices/listener_guard.h"
#include "devices/max7219_model.h"
#include "vboard/clock_board.h"
#include "vboard/wiring.h"

namespace vboard {

std::string vcdCode(std::size_t index) { return engine::vcdCode(index); }

std::string vcdHeader(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> wires;
  for (std::size_t k = 0; k < names.size(); ++k) wires.emplace_back(engine::vcdCode(k), names[k]);
  return engine::vcdHeader(wires);
}

bool wireNamed(const std::string& wireName, const std::string& asked) {
  if (asked == wireName) return true;
  // A pin's wire is "P<port><index>_<role>".
  std::size_t cut = wireName.find('_');
  bool isPin = cut != std::string::npos && cut >= 3 && wireName[0] == 'P' && wireName[1] >= 'A' && wireName[1] <= 'D' &&
               wireName.find_first_not_of("0123456789", 2) == cut;
  return isPin && (asked == wireName.substr(0, cut) || asked == wireName.substr(cut + 1));
}

bool wiringHasWire(const std::string& asked) {
  for (const wiring::McuWire& w : wiring::kMcuWires)
    if (wireNamed(w.name, asked)) return true;
  for (const char* name : wiring::kLcdPortWires)
    if (wireNamed(name, asked)) return true;
  return false;
}

namespace {

// By its trace name: the pins' nets are either build's.
bool isPin(const Wire& w, wiring::Pin p) {
  for (const wiring::McuWire& m : wiring::kMcuWires)
    if (m.pin.port == p.port && m.pin.index == p.index) return w.name == m.name;
  return false;
}

// The edge of a wire at which what the board shows changes: 1 rising, 0
// falling, -1 either, -2 none.
int shownEdge(const Wire& w) {
  if (isPin(w, wiring::kLedLoad)) return 1;           // the MAX7219 latches a frame
  if (w.name == wiring::kLcdPortWires[2]) return 0;   // the HD44780 takes a nibble at E
  if (w.name == wiring::kLcdPortWires[3] || isPin(w, wiring::kHeartbeat)) return -1;  // backlight, PC13
  return -2;
}

}  // namespace

render::BoardView ClockBoard::view() const {
  render::BoardView v;
  v.tMs = now() / engine::kCyclesPerMs;
  if (const auto* led = ledDisplay()) {
    v.ledSegments = led->shownLeftToRight();
  } else {
    v.ledPresent = false;
  }
  if (const auto* backpack = lcd()) {
    const auto& chip = backpack->lcd();
    v.lcdDisplayOn = chip.displayOn();
    v.lcdBacklight = backpack->backlight();
    for (int r = 0; r < render::kLcdRows; ++r) {
      for (int c = 0; c < render::kLcdCols; ++c) {
        // A display switched off shows nothing.
        std::uint8_t code = v.lcdDisplayOn ? chip.cellCode(r, c) : 0x20;
        v.lcdCodes[r][c] = code;
        v.lcdGlyphs[r][c] = chip.glyph(code);
      }
    }
  } else {
    v.lcdPresent = false;
  }
  v.pc13 = heartbeat() ? 1 : 0;
  v.violations = health().violations();
  v.heapFree = heap().freeBytes;
  return v;
}

bool ClockBoard::openBusLog(const std::string& path, std::string& error) {
  busLog_.open(path, std::ios::trunc);
  if (!busLog_) {
    error = "cannot write '" + path + "'";
    return false;
  }
  busLogPath_ = path;
  tapBuses();
  return true;
}

bool ClockBoard::closeBusLog(std::string& error) {
  if (!busLog_.is_open()) return true;
  busLog_.flush();
  if (!busLog_ && !busLogError_) busLogError_ = errno ? errno : EIO;
  busLog_.close();
  if (busLog_.fail() && !busLogError_) busLogError_ = errno ? errno : EIO;
  if (busLogError_) error = "cannot write '" + busLogPath_ + "': " + std::strerror(busLogError_);
  return busLogError_ == 0;
}

std::string ClockBoard::outputError() const {
  if (vcd_ && vcd_->writeError())
    return "--vcd: cannot write the trace file " + vcdPath_ + ": " + std::strerror(vcd_->writeError());
  if (busLogError_) return "--bus-log: cannot write '" + busLogPath_ + "': " + std::strerror(busLogError_);
  return "";
}

void ClockBoard::tapBuses() {
  auto line = [this](const char* device, const std::string& bytes) {
    busLog_ << engine::cyclesToNs(engine::boardClock().now()) << ' ' << device << ' ' << bytes << '\n';
    if (!busLog_ && !busLogError_) busLogError_ = errno ? errno : EIO;
  };
  auto hex = [](std::uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return std::string(buf);
  };
  if (LcdBackpack* backpack = lcd()) backpack->expander().tapWrites([=](std::uint8_t b) { line("lcd", hex(b)); });
  if (Bme280Model* bme280 = sensor()) bme280->tapWrites([=](std::uint8_t b) { line("bme280", hex(b)); });
  if (Max7219Model* led = ledDisplay())
    led->tapFrames([=](std::uint8_t a, std::uint8_t d) { line("max7219", hex(a) + " " + hex(d)); });
}

std::vector<bool> ClockBoard::wireLevels() const {
  std::vector<bool> levels;
  for (const Wire& w : wires_) levels.push_back(w.net->level());
  return levels;
}

void ClockBoard::setWireListener(WireListener listener) {
  wireListener_ = std::move(listener);
  listenToWires();
}

void ClockBoard::setShownListener(std::function<void(engine::Cycles)> listener) {
  shownListener_ = std::move(listener);
  listenToWires();
}

// Once, on the first listener: a run without one pays nothing. Added after
// the models' own listeners, these run after them and see the new state.
void ClockBoard::listenToWires() {
  if (watchGuard_) return;
  watchGuard_ = std::make_unique<devices::ListenerGuard>();
  for (std::size_t i = 0; i < wires_.size(); ++i) {
    const int edge = shownEdge(wires_[i]);
    watchGuard_->listen(*wires_[i].net, [this, i, edge](bool level, engine::Cycles at) {
      if (wireListener_) wireListener_(i, level, at);
      if (shownListener_ && (edge == -1 || edge == (level ? 1 : 0))) shownListener_(at);
    });
  }
}

}  // namespace vboard
