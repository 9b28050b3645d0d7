// gpsclock-sim: the clock firmware on its virtual board, for people (a live
// terminal view) and for scripts (headless snapshots and a summary).
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "bme280_model.h"
#include "gnss_receiver.h"
#include "lcd_backpack.h"
#include "max7219_model.h"
#include "fault_injection.h"
#include "mcu/gpio.h"
#include "mcu/peripherals.h"
#include "options.h"
#include "serial_source.h"
#include "sim/board/clock_board.h"
#include "sim/render/board_view.h"

namespace gpsclock_sim {
namespace {

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Puts the terminal in raw mode for single-key commands and restores it on
// every way out.
class TerminalMode {
 public:
  void enter() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    active_ = true;
    std::fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear
  }
  void leave() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    std::fputs("\x1b[?25h\n", stdout);
    std::fflush(stdout);
    active_ = false;
  }
  ~TerminalMode() { leave(); }
  bool quitPressed() {
    if (!active_) return false;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) != 1) return false;
      if (c == 'q' || c == 'Q' || c == 3) return true;
    }
    return false;
  }

 private:
  termios saved_{};
  bool active_ = false;
};

devices::GnssFix toGnssFix(FixState f) {
  switch (f) {
    case FixState::NoTime: return devices::GnssFix::NoTime;
    case FixState::TimeOnly: return devices::GnssFix::TimeOnly;
    case FixState::Fix: break;
  }
  return devices::GnssFix::Fix;
}

render::BoardView viewOf(board::ClockBoard& b) {
  render::BoardView v;
  v.tMs = b.now() / sim::kCyclesPerMs;
  if (auto* led = b.ledDisplay()) {
    v.ledSegments = led->shownLeftToRight();
  } else {
    v.ledPresent = false;
  }
  if (auto* lcd = b.lcd()) {
    const auto& chip = lcd->lcd();
    v.lcdDisplayOn = chip.displayOn();
    v.lcdBacklight = lcd->backlight();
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
  v.pc13 = b.heartbeat() ? 1 : 0;
  v.violations = b.health().violations();
  v.heapFree = b.heap().freeBytes;
  return v;
}

std::string textSnapshot(const render::BoardView& v) {
  std::string line = "t=" + std::to_string(v.tMs / 1000) + "." + std::to_string(1000 + v.tMs % 1000).substr(1) +
                     "s led=\"" + (v.ledPresent ? render::ledText(v.ledSegments) : std::string()) + "\" lcd=";
  for (int r = 0; r < render::kLcdRows; ++r) line += "|" + (v.lcdPresent ? render::lcdRowText(v, r) : std::string());
  line += "| pc13=" + std::to_string(v.pc13) + " violations=" + std::to_string(v.violations) +
          " heap_free=" + std::to_string(v.heapFree);
  return line;
}

std::string picturePathAt(const std::string& path, std::uint64_t tMs) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  std::string suffix = "-" + std::to_string(tMs) + "ms";
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

bool writeFile(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

// The next snapshot time after `afterMs` (exclusive), if any.
std::optional<std::uint64_t> nextSnapshot(const Options& o, std::optional<std::uint64_t> afterMs) {
  std::optional<std::uint64_t> best;
  auto offer = [&](std::uint64_t t) {
    if (afterMs && t <= *afterMs) return;
    if (!best || t < *best) best = t;
  };
  for (std::uint64_t t : o.snapshotAtMs) offer(t);
  if (o.snapshotEveryMs) {
    std::uint64_t every = *o.snapshotEveryMs, phase = o.snapshotPhaseMs;
    std::uint64_t k = 0;
    if (afterMs && *afterMs >= phase) k = (*afterMs - phase) / every + 1;
    offer(k * every + phase);
  }
  return best;
}

class Runner {
 public:
  explicit Runner(const Options& o) : o_(o) {}
  int run();

 private:
  int fail(const std::string& message) {
    terminal_.leave();
    std::fprintf(stderr, "gpsclock-sim: %s\n", message.c_str());
    return 2;
  }
  void scheduleFaultsAndScenario();
  void snapshot();
  void drawTerminal(const std::string& status);
  void onConsoleByte(std::uint8_t byte);
  void tapBuses();
  void printViolationKinds();

  const Options& o_;
  std::unique_ptr<board::ClockBoard> board_;
  SerialSource serial_;
  int serialPpsDriver_ = -1;
  std::ofstream consoleFile_;
  std::ofstream busLog_;
  std::string consoleLine_;
  std::deque<std::string> consoleTail_;
  std::uint64_t consoleLines_ = 0;
  TerminalMode terminal_;
  devices::GnssFaults faults_;
};

// The models' violations by kind, on stderr, once at the end of a run.
void Runner::printViolationKinds() {
  std::vector<const sim::devices::ViolationLog*> logs;
  if (auto* led = board_->ledDisplay()) logs.push_back(&led->violations());
  if (auto* lcd = board_->lcd()) {
    logs.push_back(&lcd->expander().violations());
    logs.push_back(&lcd->lcd().violations());
  }
  if (auto* sensor = board_->sensor()) logs.push_back(&sensor->violations());
  for (const auto* log : logs)
    for (const auto& [kind, n] : log->countsByKind())
      std::fprintf(stderr, "gpsclock-sim: violations: %s %s %llu\n", log->model().c_str(), kind.c_str(),
                   static_cast<unsigned long long>(n));
}

void Runner::onConsoleByte(std::uint8_t byte) {
  if (consoleFile_.is_open()) consoleFile_.put(static_cast<char>(byte));
  if (byte == 0) return;
  if (byte == '\n') {
    ++consoleLines_;
    consoleTail_.push_back(consoleLine_);
    if (consoleTail_.size() > 8) consoleTail_.pop_front();
    consoleLine_.clear();
  } else if (consoleLine_.size() < 200) {
    consoleLine_.push_back(static_cast<char>(byte));
  }
}

// One line per event as the models took it: "<ns> lcd|bme280 <byte>" or
// "<ns> max7219 <register> <data>", hexadecimal.
void Runner::tapBuses() {
  auto line = [this](const char* device, const std::string& bytes) {
    busLog_ << sim::cyclesToNs(sim::boardClock().now()) << ' ' << device << ' ' << bytes << '\n';
  };
  auto hex = [](std::uint8_t b) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return std::string(buf);
  };
  if (auto* lcd = board_->lcd()) lcd->expander().tapWrites([=](std::uint8_t b) { line("lcd", hex(b)); });
  if (auto* s = board_->sensor()) s->tapWrites([=](std::uint8_t b) { line("bme280", hex(b)); });
  if (auto* led = board_->ledDisplay()) {
    led->tapFrames([=](std::uint8_t a, std::uint8_t d) { line("max7219", hex(a) + " " + hex(d)); });
  }
}

void Runner::scheduleFaultsAndScenario() {
  sim::Clock& clock = sim::boardClock();
  devices::GnssReceiver* gnss = board_->gnss();
  auto at = [&](std::uint64_t ms, std::function<void()> action) { clock.scheduleAt(sim::msToCycles(ms), action); };
  auto applyFaults = [this, gnss] {
    if (gnss) gnss->setFaults(faults_);
  };
  for (const Span& s : o_.faults.silence) {
    at(s.fromMs, [this, applyFaults] { faults_.silent = true; applyFaults(); });
    at(s.fromMs + s.lengthMs, [this, applyFaults] { faults_.silent = false; applyFaults(); });
  }
  for (const Span& s : o_.faults.noPps) {
    at(s.fromMs, [this, applyFaults] { faults_.ppsMissing = true; applyFaults(); });
    at(s.fromMs + s.lengthMs, [this, applyFaults] { faults_.ppsMissing = !o_.pps; applyFaults(); });
  }
  for (std::uint64_t t : o_.faults.burstAtMs) at(t, [gnss] { if (gnss) gnss->burstNextEpoch(); });
  for (const ScenarioEvent& ev : o_.scenario) {
    switch (ev.kind) {
      case ScenarioEvent::Kind::Fix:
        at(ev.atMs, [gnss, f = ev.fix] { if (gnss) gnss->setFix(toGnssFix(f)); });
        break;
      case ScenarioEvent::Kind::PpsOff:
      case ScenarioEvent::Kind::PpsOn:
        at(ev.atMs, [this, applyFaults, off = ev.kind == ScenarioEvent::Kind::PpsOff] {
          faults_.ppsMissing = off;
          applyFaults();
        });
        break;
      case ScenarioEvent::Kind::SilenceOn:
      case ScenarioEvent::Kind::SilenceOff:
        at(ev.atMs, [this, applyFaults, on = ev.kind == ScenarioEvent::Kind::SilenceOn] {
          faults_.silent = on;
          applyFaults();
        });
        break;
      case ScenarioEvent::Kind::Sensor:
        at(ev.atMs, [this, ev] {
          if (auto* s = board_->sensor()) s->setEnvironment(ev.t, ev.p, ev.h);
        });
        break;
      case ScenarioEvent::Kind::HardFault:
        at(ev.atMs, [] { raiseHardFault(); });
        break;
      case ScenarioEvent::Kind::SensorOff:
      case ScenarioEvent::Kind::SensorOn:
        at(ev.atMs, [this, on = ev.kind == ScenarioEvent::Kind::SensorOn] {
          if (auto* s = board_->sensor()) s->setPresent(on);
        });
        break;
    }
  }
}

void Runner::snapshot() {
  render::BoardView v = viewOf(*board_);
  if (o_.headless) {
    std::string line = o_.format == OutputFormat::Json ? render::snapshotJson(v) : textSnapshot(v);
    std::fputs((line + "\n").c_str(), stdout);
  }
  if (!o_.pictureFile.empty()) {
    std::string error;
    if (!writeFile(picturePathAt(o_.pictureFile, v.tMs), render::svgPicture(v), error))
      std::fprintf(stderr, "gpsclock-sim: --picture: %s\n", error.c_str());
  }
}

void Runner::drawTerminal(const std::string& status) {
  std::vector<std::string> tail(consoleTail_.begin(), consoleTail_.end());
  std::fputs(render::terminalFrame(viewOf(*board_), tail, status).c_str(), stdout);
  std::fflush(stdout);
}

int Runner::run() {
  board::BoardOptions bo;
  bo.gnss.startUtc = o_.startUtc ? *o_.startUtc : static_cast<std::int64_t>(std::time(nullptr));
  bo.gnss.latitude = o_.lat;
  bo.gnss.longitude = o_.lon;
  bo.gnss.satellites = o_.satellites;
  bo.gnss.fix = toGnssFix(o_.fix);
  bo.gnssPresent = o_.serialDevice.empty();
  bo.ledDisplay = o_.led;
  bo.lcd = o_.lcd;
  bo.sensor.present = o_.sensor;
  bo.sensor.celsius = o_.sensorT;
  bo.sensor.hPa = o_.sensorP;
  bo.sensor.percentRh = o_.sensorH;

  std::optional<devices::NmeaLog> log;
  if (!o_.nmeaFile.empty()) {
    try {
      log = devices::NmeaLog::read(o_.nmeaFile);
    } catch (const std::exception& e) {
      return fail(std::string("--nmea: ") + e.what());
    }
  }
  std::string error;
  if (!o_.serialDevice.empty() && !serial_.open(o_.serialDevice, error)) return fail(error);
  if (!o_.consoleFile.empty()) {
    consoleFile_.open(o_.consoleFile, std::ios::binary | std::ios::trunc);
    if (!consoleFile_) return fail("--console: cannot write '" + o_.consoleFile + "'");
  }
  if (!o_.pictureFile.empty()) {
    std::ofstream probe(o_.pictureFile, std::ios::app);
    if (!probe) return fail("--picture: cannot write '" + o_.pictureFile + "'");
  }

  try {
    board_ = std::make_unique<board::ClockBoard>(bo);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (auto* s = board_->sensor()) {
    try {
      if (o_.bme280Calibration) s->loadCalibration(*o_.bme280Calibration);
      if (o_.bme280Raw) {
        sim::devices::Bme280Raw raw;
        raw.adcT = static_cast<std::int32_t>((*o_.bme280Raw)[0]);
        raw.adcP = static_cast<std::int32_t>((*o_.bme280Raw)[1]);
        raw.adcH = static_cast<std::int32_t>((*o_.bme280Raw)[2]);
        s->setRaw(raw);
      } else if (o_.bme280Calibration) {
        s->setEnvironment(o_.sensorT, o_.sensorP, o_.sensorH);
      }
    } catch (const std::exception& e) {
      return fail(std::string("--bme280-calibration: ") + e.what());
    }
  }
  if (auto* gnss = board_->gnss()) {
    faults_.corruptRate = o_.faults.corruptRate;
    faults_.dropRate = o_.faults.dropRate;
    faults_.checksumRate = o_.faults.checksumRate;
    faults_.overlongRate = o_.faults.overlongRate;
    faults_.ppsMissing = !o_.pps;
    gnss->setSeed(o_.seed);
    gnss->setFaults(faults_);
    if (log) gnss->replay(std::move(*log));
  }
  if (!o_.vcdFile.empty() && !board_->openVcd(o_.vcdFile, error)) return fail(error);
  if (!o_.busLogFile.empty()) {
    busLog_.open(o_.busLogFile, std::ios::trunc);
    if (!busLog_) return fail("--bus-log: cannot write '" + o_.busLogFile + "'");
    tapBuses();
  }
  board_->setConsoleListener([this](std::uint8_t b) { onConsoleByte(b); });
  if (!o_.serialDevice.empty()) {
    sim::Net& pps = mcu::pin('B', 4);
    serialPpsDriver_ = pps.addDriver("serial PPS");
    serial_.connect([](std::uint8_t b) { mcu::usart2Receive(b); },
                    [&pps, this](bool level) { pps.drive(serialPpsDriver_, level ? sim::Drive::High : sim::Drive::Low); });
  }
  scheduleFaultsAndScenario();

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (!o_.headless) terminal_.enter();
  board_->start();

  const double factor = o_.speed == Speed::Realtime ? 1.0 : o_.speed == Speed::Factor ? o_.speedFactor : 0.0;
  const sim::Cycles sliceCycles = sim::msToCycles(o_.headless ? 100 : 20);
  const auto wallStart = std::chrono::steady_clock::now();
  auto lastDraw = wallStart - std::chrono::seconds(1);
  std::optional<std::uint64_t> nextSnap = nextSnapshot(o_, std::nullopt);
  // No duration: run until q, Ctrl-C or a fault.
  const sim::Cycles end = o_.durationMs ? sim::msToCycles(*o_.durationMs) : ~sim::Cycles{0};
  bool halted = false;
  std::string status = "running (q quits)";

  for (;;) {
    sim::Cycles target = board_->now() + sliceCycles;
    target = std::min(target, end);
    if (nextSnap) target = std::min(target, sim::msToCycles(*nextSnap));
    if (!o_.serialDevice.empty() && !serial_.poll()) {
      status = "serial device closed";
    }
    hostport::RunResult r = board_->runUntil(target);
    if (r.reason == hostport::RunResult::Reason::kHalted) {
      halted = true;
      break;
    }
    while (nextSnap && board_->now() >= sim::msToCycles(*nextSnap)) {
      snapshot();
      nextSnap = nextSnapshot(o_, *nextSnap);
    }
    if (board_->now() >= end) break;
    if (gStop || terminal_.quitPressed()) break;
    if (factor > 0) {
      auto due = wallStart + std::chrono::microseconds(static_cast<std::int64_t>(
                                 static_cast<double>(board_->now()) / sim::kCyclesPerUs / factor));
      auto now = std::chrono::steady_clock::now();
      if (due > now) std::this_thread::sleep_until(due);
    }
    if (!o_.headless) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastDraw >= std::chrono::milliseconds(40)) {
        drawTerminal(status);
        lastDraw = now;
      }
    }
  }
  if (!o_.headless) {
    drawTerminal(halted ? "stopped: firmware fault" : "stopped");
    terminal_.leave();
  }
  board_->closeVcd();
  if (busLog_.is_open()) busLog_.flush();
  if (consoleFile_.is_open()) consoleFile_.flush();

  render::BoardView v = viewOf(*board_);
  if (!o_.pictureFile.empty()) {
    if (!writeFile(o_.pictureFile, render::svgPicture(v), error))
      std::fprintf(stderr, "gpsclock-sim: --picture: %s\n", error.c_str());
  }
  board::Health h = board_->health();
  board::HeapFigures heap = board_->heap();
  printViolationKinds();
  if (o_.headless) {
    if (o_.format == OutputFormat::Json) {
      std::printf(
          "{\"summary\":{\"t_ms\":%llu,\"violations\":{\"led\":%llu,\"lcd\":%llu,\"sensor\":%llu,\"mcu\":%llu,"
          "\"contentions\":%llu},\"pending_firmware_mend\":%llu,\"uart_lost_bytes\":%llu,\"heap_free\":%zu,"
          "\"min_heap_free\":%zu,\"console_lines\":%llu,\"halted\":%s}}\n",
          static_cast<unsigned long long>(v.tMs), static_cast<unsigned long long>(h.ledViolations),
          static_cast<unsigned long long>(h.lcdViolations), static_cast<unsigned long long>(h.sensorViolations),
          static_cast<unsigned long long>(h.mcuMisuse), static_cast<unsigned long long>(h.contentions),
          static_cast<unsigned long long>(h.pendingFirmwareMend), static_cast<unsigned long long>(h.uartLostBytes),
          heap.freeBytes, heap.minimumEverFreeBytes, static_cast<unsigned long long>(consoleLines_),
          halted ? "true" : "false");
    } else {
      std::printf(
          "summary: t=%llu ms; violations: led %llu, lcd %llu, sensor %llu, mcu %llu, contentions %llu; "
          "pending firmware mend %llu; uart lost bytes %llu; heap free %zu, minimum %zu; console lines %llu\n",
          static_cast<unsigned long long>(v.tMs), static_cast<unsigned long long>(h.ledViolations),
          static_cast<unsigned long long>(h.lcdViolations), static_cast<unsigned long long>(h.sensorViolations),
          static_cast<unsigned long long>(h.mcuMisuse), static_cast<unsigned long long>(h.contentions),
          static_cast<unsigned long long>(h.pendingFirmwareMend), static_cast<unsigned long long>(h.uartLostBytes),
          heap.freeBytes, heap.minimumEverFreeBytes, static_cast<unsigned long long>(consoleLines_));
    }
  }
  std::fflush(stdout);
  if (halted) {
    std::fprintf(stderr, "gpsclock-sim: firmware fault: %s\n", board_->haltMessage().c_str());
    return 3;
  }
  return 0;
}

}  // namespace
}  // namespace gpsclock_sim

int main(int argc, char** argv) {
  gpsclock_sim::ParseResult parsed = gpsclock_sim::parseOptions(argc, argv);
  if (parsed.status == gpsclock_sim::ParseResult::Status::Exit) {
    std::fputs((parsed.message + "\n").c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  gpsclock_sim::Runner runner(parsed.options);
  return runner.run();
}
