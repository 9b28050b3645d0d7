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

#include "options.h"
#include "render/board_view.h"
#include "vboard/clock_board.h"
#include "vboard/serial_source.h"
#include "web_session.h"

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
  vboard::BoardOptions boardOptions() const;
  std::optional<int> openInputsAndFiles();
  std::optional<int> buildBoard();
  std::optional<int> startWeb();
  // The live terminal view: neither headless nor in a browser.
  bool showTerminal() const { return !o_.headless && !o_.web; }
  bool runSlices();
  void pace(std::chrono::steady_clock::time_point wallStart) const;
  int finish(bool halted);
  void printSummary(std::uint64_t tMs, bool halted) const;
  void snapshot();
  void drawTerminal(const std::string& status);
  void onConsoleByte(std::uint8_t byte);
  void printViolationKinds() const;

  const Options& o_;
  std::unique_ptr<vboard::ClockBoard> board_;
  std::optional<vboard::NmeaLog> log_;
  vboard::SerialSource serial_;
  std::ofstream consoleFile_;
  std::string consoleLine_;
  std::deque<std::string> consoleTail_;
  std::uint64_t consoleLines_ = 0;
  TerminalMode terminal_;
  std::string status_ = "running (q quits)";
  std::unique_ptr<WebSession> web_;  // --web; declared after board_: ends first
};

// The models' violations by kind, on stderr, once at the end of a run.
void Runner::printViolationKinds() const {
  for (const vboard::ViolationKind& v : board_->violationsByKind())
    std::fprintf(stderr, "gpsclock-sim: violations: %s %s %llu\n", v.model.c_str(), v.kind.c_str(),
                 static_cast<unsigned long long>(v.count));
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

void Runner::snapshot() {
  render::BoardView v = board_->view();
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
  std::fputs(render::terminalFrame(board_->view(), tail, status).c_str(), stdout);
  std::fflush(stdout);
}

vboard::BoardOptions Runner::boardOptions() const {
  vboard::BoardOptions bo;
  bo.gnss.startUtc = o_.startUtc ? *o_.startUtc : static_cast<std::int64_t>(std::time(nullptr));
  bo.gnss.latitude = o_.lat;
  bo.gnss.longitude = o_.lon;
  bo.gnss.satellites = o_.satellites;
  bo.gnss.leapSecond = o_.leapSecond;
  bo.gnss.fix = vboard::toGnssFix(o_.fix);
  bo.gnssPresent = o_.serialDevice.empty();
  bo.ledDisplay = o_.led;
  bo.max7219PowerOnTest = o_.max7219PowerOnTest;
  bo.lcd = o_.lcd;
  bo.sensor.present = o_.sensor;
  bo.sensor.celsius = o_.sensorT;
  bo.sensor.hPa = o_.sensorP;
  bo.sensor.percentRh = o_.sensorH;
  return bo;
}

// Everything that can fail on a bad name, before any output file is
// truncated: the NMEA log, the serial device, then the console and the
// picture files. An exit code on failure.
std::optional<int> Runner::openInputsAndFiles() {
  std::string error;
  if (!o_.nmeaFile.empty() && !(log_ = vboard::readNmeaLog(o_.nmeaFile, error))) return fail("--nmea: " + error);
  if (!o_.serialDevice.empty() && !serial_.open(o_.serialDevice, error)) return fail(error);
  if (!o_.consoleFile.empty()) {
    consoleFile_.open(o_.consoleFile, std::ios::binary | std::ios::trunc);
    if (!consoleFile_) return fail("--console: cannot write '" + o_.consoleFile + "'");
  }
  if (!o_.pictureFile.empty()) {
    std::ofstream probe(o_.pictureFile, std::ios::app);
    if (!probe) return fail("--picture: cannot write '" + o_.pictureFile + "'");
  }
  return std::nullopt;
}

// The board with its chips, receiver, traces and scenario, not yet started.
std::optional<int> Runner::buildBoard() {
  try {
    board_ = std::make_unique<vboard::ClockBoard>(boardOptions());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string error;
  if (!board_->setUpSensor(o_.bme280Calibration, o_.bme280Raw, error)) return fail("--bme280-calibration: " + error);
  board_->setUpReceiver(o_.faults, o_.pps, o_.seed, std::move(log_));
  if (!o_.vcdFile.empty() && !board_->openVcd(o_.vcdFile, error)) return fail(error);
  if (!o_.busLogFile.empty() && !board_->openBusLog(o_.busLogFile, error)) return fail("--bus-log: " + error);
  board_->setConsoleListener([this](std::uint8_t b) { onConsoleByte(b); });
  if (!o_.serialDevice.empty()) board_->connectSerial(serial_);
  board_->schedule(o_.faults, o_.scenario);
  return std::nullopt;
}

// --web: the server up before the board starts, so the page sees it boot.
std::optional<int> Runner::startWeb() {
  if (!o_.web) return std::nullopt;
  web_ = std::make_unique<WebSession>(o_, *board_);
  std::string error;
  if (!web_->start(error)) return fail(error);
  std::printf("gpsclock-sim: the board is at http://%s:%d/\n", o_.web->host.c_str(), o_.web->port);
  std::fflush(stdout);
  return std::nullopt;
}

// Waits until the wall clock catches up with virtual time at the chosen speed.
void Runner::pace(std::chrono::steady_clock::time_point wallStart) const {
  const double factor = o_.speed == Speed::Realtime ? 1.0 : o_.speed == Speed::Factor ? o_.speedFactor : 0.0;
  if (factor <= 0) return;
  auto due = wallStart + std::chrono::microseconds(static_cast<std::int64_t>(
                             static_cast<double>(board_->now()) / engine::kCyclesPerUs / factor));
  if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
}

// Runs the started board in slices until the end, a quit or a fault, taking
// the snapshots on the way. True when the firmware halted.
bool Runner::runSlices() {
  const engine::Cycles sliceCycles = engine::msToCycles(o_.headless && !o_.web ? 100 : 20);
  const auto wallStart = std::chrono::steady_clock::now();
  auto lastDraw = wallStart - std::chrono::seconds(1);
  std::optional<std::uint64_t> nextSnap = nextSnapshot(o_, std::nullopt);
  // No duration: run until q, Ctrl-C or a fault.
  const engine::Cycles end = o_.durationMs ? engine::msToCycles(*o_.durationMs) : ~engine::Cycles{0};
  for (;;) {
    engine::Cycles target = std::min(board_->now() + sliceCycles, end);
    if (nextSnap) target = std::min(target, engine::msToCycles(*nextSnap));
    if (web_) {
      target = web_->beforeSlice(target);  // commands from the page, pause, steps
      if (web_->restartRequested()) return false;
    }
    if (!o_.serialDevice.empty() && !serial_.poll()) status_ = "serial device closed";
    if (board_->runUntil(target).reason == hostport::RunResult::Reason::kHalted) return true;
    while (nextSnap && board_->now() >= engine::msToCycles(*nextSnap)) {
      snapshot();
      nextSnap = nextSnapshot(o_, *nextSnap);
    }
    if (board_->now() >= end || gStop || terminal_.quitPressed()) return false;
    if (web_) {
      web_->afterSlice(consoleTail_, consoleLines_);  // paces the run itself
      continue;
    }
    pace(wallStart);
    if (showTerminal()) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastDraw >= std::chrono::milliseconds(40)) {
        drawTerminal(status_);
        lastDraw = now;
      }
    }
  }
}

void Runner::printSummary(std::uint64_t tMs, bool halted) const {
  const vboard::Health h = board_->health();
  const vboard::HeapFigures heap = board_->heap();
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  if (o_.format == OutputFormat::Json) {
    std::printf(
        "{\"summary\":{\"t_ms\":%llu,\"violations\":{\"led\":%llu,\"lcd\":%llu,\"sensor\":%llu,\"mcu\":%llu,"
        "\"contentions\":%llu},\"uart_lost_bytes\":%llu,\"heap_free\":%zu,\"min_heap_free\":%zu,"
        "\"console_lines\":%llu,\"halted\":%s}}\n",
        n(tMs), n(h.ledViolations), n(h.lcdViolations), n(h.sensorViolations), n(h.mcuMisuse), n(h.contentions),
        n(h.uartLostBytes), heap.freeBytes, heap.minimumEverFreeBytes, n(consoleLines_), halted ? "true" : "false");
  } else {
    std::printf(
        "summary: t=%llu ms; violations: led %llu, lcd %llu, sensor %llu, mcu %llu, contentions %llu; "
        "uart lost bytes %llu; heap free %zu, minimum %zu; console lines %llu\n",
        n(tMs), n(h.ledViolations), n(h.lcdViolations), n(h.sensorViolations), n(h.mcuMisuse), n(h.contentions),
        n(h.uartLostBytes), heap.freeBytes, heap.minimumEverFreeBytes, n(consoleLines_));
  }
}

// Closes the outputs, writes the last picture and the summary; the exit code.
int Runner::finish(bool halted) {
  if (showTerminal()) {
    drawTerminal(halted ? "stopped: firmware fault" : "stopped");
    terminal_.leave();
  }
  board_->closeVcd();
  board_->flushBusLog();
  if (consoleFile_.is_open()) consoleFile_.flush();
  if (web_) {
    // The page keeps showing the end until Ctrl-C or a restart from it.
    if (!web_->restartRequested())
      web_->holdAfterEnd(halted ? "halted: " + board_->haltMessage() : "ended", [] { return gStop != 0; });
    if (web_->restartRequested()) return web_->restart();
  }
  render::BoardView v = board_->view();
  std::string error;
  if (!o_.pictureFile.empty() && !writeFile(o_.pictureFile, render::svgPicture(v), error))
    std::fprintf(stderr, "gpsclock-sim: --picture: %s\n", error.c_str());
  printViolationKinds();
  if (o_.headless) printSummary(v.tMs, halted);
  std::fflush(stdout);
  if (halted) {
    std::fprintf(stderr, "gpsclock-sim: firmware fault: %s\n", board_->haltMessage().c_str());
    return 3;
  }
  return 0;
}

int Runner::run() {
  if (auto code = openInputsAndFiles()) return *code;
  if (auto code = buildBoard()) return *code;
  if (auto code = startWeb()) return *code;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  if (showTerminal()) terminal_.enter();
  board_->start();
  return finish(runSlices());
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
