// gpsclock-sim: the clock firmware on its virtual board, for people (a live
// terminal view) and for scripts (headless snapshots and a summary).
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "options.h"
#include "outputs.h"
#include "render/board_view.h"
#include "vboard/clock_board.h"
#include "vboard/serial_source.h"
#include "web_session.h"

namespace gpsclock_sim {
namespace {

// Exit codes besides 0 (done), 2 (bad input) and 3 (firmware fault); a
// signal ends the run with 128 + its number, every file complete.
constexpr int kExitBadInput = 2, kExitFirmwareFault = 3, kExitOutputFailed = 4, kExitInternalError = 70;

// The signal that asked the run to stop, or 0.
volatile std::sig_atomic_t gStopSignal = 0;
void onSignal(int signal) { gStopSignal = signal; }

// INT, TERM, HUP and QUIT end the run between slices; a closed stdout shows
// as a failed write (EPIPE) rather than killing the process with the files
// half written.
void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}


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

// How a run ended.
enum class End { Done, Halted, Stopped, OutputFailed, Restart };

class Runner {
 public:
  explicit Runner(const Options& o) : o_(o) {}
  int run();
  // After an exception nothing caught: the files as far as they got,
  // completed and closed, and the terminal restored; then exit code 70.
  [[noreturn]] void endAfterInternalError(const std::string& what);

 private:
  int fail(const std::string& message, int code = kExitBadInput) {
    terminal_.leave();
    std::fprintf(stderr, "gpsclock-sim: %s\n", message.c_str());
    return code;
  }
  // The first failed output, kept for the exit; true when there is one.
  bool noteOutput(const std::string& error) {
    if (!error.empty() && outputError_.empty()) outputError_ = error;
    return !outputError_.empty();
  }
  bool outputsFailed();
  vboard::BoardOptions boardOptions() const;
  std::optional<int> readInputs();
  std::optional<int> checkOutputs();
  std::optional<int> buildBoard();
  void armInternalErrorForTests();
  std::optional<int> bindWeb();
  std::optional<int> openOutputs();
  void startWeb();
  // The live terminal view: neither headless nor in a browser.
  bool showTerminal() const { return !o_.headless && !o_.web; }
  End runSlices();
  bool pace(std::chrono::steady_clock::time_point wallStart);
  void closeOutputs();
  int finish(End end);
  void printSummary(std::uint64_t tMs, bool halted);
  void snapshot();
  void drawTerminal(const std::string& status);
  void onConsoleByte(std::uint8_t byte);
  void printViolationKinds() const;

  const Options& o_;
  std::unique_ptr<vboard::ClockBoard> board_;
  std::optional<vboard::NmeaLog> log_;
  std::shared_ptr<const vboard::FirmwareImage> image_;
  vboard::SerialSource serial_;
  CheckedFile consoleFile_;
  std::string outputError_;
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
  if (consoleFile_.isOpen()) consoleFile_.put(static_cast<char>(byte));
  if (byte == 0) return;
  if (byte == '\n') {
    ++consoleLines_;
    consoleTail_.push_back(consoleLine_);
    if (consoleTail_.size() > 8) consoleTail_.pop_front();
    consoleLine_.clear();
  } else if (byte != '\r' && consoleLine_.size() < 200) {
    consoleLine_.push_back(shownOnTerminal(byte));
  }
}

void Runner::snapshot() {
  render::BoardView v = board_->view();
  if (o_.headless) {
    std::string line = o_.format == OutputFormat::Json ? render::snapshotJson(v) : textSnapshot(v);
    noteOutput(writeStdout(line + "\n"));
  }
  if (!o_.pictureFile.empty())
    noteOutput(writeWholeFile("--picture", picturePathAt(o_.pictureFile, v.tMs), render::svgPicture(v)));
}

void Runner::drawTerminal(const std::string& status) {
  std::vector<std::string> tail(consoleTail_.begin(), consoleTail_.end());
  noteOutput(writeStdout(render::terminalFrame(board_->view(), tail, status)));
}

bool Runner::outputsFailed() {
  noteOutput(board_->outputError());
  noteOutput(consoleFile_.error());
  return !outputError_.empty();
}

vboard::BoardOptions Runner::boardOptions() const {
  vboard::BoardOptions bo;
  bo.gnss.startUtc = o_.startUtc ? *o_.startUtc : static_cast<std::int64_t>(std::time(nullptr));
  bo.gnss.latitude = o_.lat;
  bo.gnss.longitude = o_.lon;
  bo.gnss.satellites = o_.satellites;
  bo.gnss.leapSecond = o_.leapSecond;
  bo.gnss.fix = vboard::toGnssFix(o_.fix);
  bo.gnss.dialect = vboard::toGnssDialect(o_.receiver);
  bo.gnss.logStart = vboard::msToCycles(o_.nmeaStartMs);
  bo.gnssPresent = o_.serialDevice.empty();
  bo.ledDisplay = o_.led;
  bo.max7219PowerOnTest = o_.max7219PowerOnTest;
  bo.lcdOscillatorKHz = o_.lcdOscillatorKHz;
  bo.lcd = o_.lcd;
  bo.sensor.present = o_.sensor;
  bo.sensor.chip = o_.sensorChip;
  bo.sensor.celsius = o_.sensorT;
  bo.sensor.hPa = o_.sensorP;
  bo.sensor.percentRh = o_.sensorH;
  bo.image = image_;
  bo.dataSheetStartUp = o_.dataSheetStartUp;
  return bo;
}

// The inputs, each read or opened to see that it is good: the image, the
// NMEA log and the serial device. An exit code on failure.
std::optional<int> Runner::readInputs() {
  std::string error;
  if (!o_.imageFile.empty() && !(image_ = vboard::readFirmwareImage(o_.imageFile, error))) return fail("--image: " + error);
  if (!o_.nmeaFile.empty() && !(log_ = vboard::readNmeaLog(o_.nmeaFile, error))) return fail("--nmea: " + error);
  if (log_ && !log_->warning().empty()) std::fprintf(stderr, "gpsclock-sim: --nmea: %s\n", log_->warning().c_str());
  if (log_) {
    for (const std::string& jump : log_->jumps()) std::fprintf(stderr, "gpsclock-sim: --nmea: %s\n", jump.c_str());
  }
  if (!o_.serialDevice.empty() && !serial_.open(o_.serialDevice, error)) return fail(error);
  return std::nullopt;
}

// Every output can be written and none is an input or another output.
std::optional<int> Runner::checkOutputs() {
  std::vector<NamedPath> inputs, outputs;
  for (const NamedPath& p : {NamedPath{"--nmea", o_.nmeaFile}, NamedPath{"--serial", o_.serialDevice},
                             NamedPath{"--scenario", o_.scenarioFile}})
    if (!p.path.empty()) inputs.push_back(p);
  for (const NamedPath& p : {NamedPath{"--vcd", o_.vcdFile}, NamedPath{"--bus-log", o_.busLogFile},
                             NamedPath{"--console", o_.consoleFile}, NamedPath{"--picture", o_.pictureFile}})
    if (!p.path.empty()) outputs.push_back(p);
  std::string error = checkOutputPaths(inputs, outputs);
  if (!error.empty()) return fail(error);
  return std::nullopt;
}

// The board with its chips, receiver and scenario, not yet started.
std::optional<int> Runner::buildBoard() {
  try {
    board_ = std::make_unique<vboard::ClockBoard>(boardOptions());
  } catch (const std::runtime_error& e) {  // an image this build cannot run
    return fail(e.what());
  } catch (const std::out_of_range& e) {
    return fail(e.what());
  }
  std::string error;
  if (!board_->setUpSensor(o_.bme280Calibration, o_.bme280Raw, error)) return fail("--bme280-calibration: " + error);
  board_->setUpReceiver(o_.faults, o_.pps, o_.seed, std::move(log_));
  board_->setConsoleListener([this](std::uint8_t b) { onConsoleByte(b); });
  if (!o_.serialDevice.empty()) board_->connectSerial(serial_);
  board_->schedule(o_.faults, o_.scenario);
  // The start-up (crystals, splash, first screen) is not what the cost
  // model is about: measure from 12 s on, or the whole of a shorter run.
  if (o_.timingReport) board_->measureTiming(o_.durationMs && *o_.durationMs <= 24000 ? 0 : vboard::msToCycles(12000));
  armInternalErrorForTests();
  return std::nullopt;
}

// For the tests of exit code 70 only: GPSCLOCK_SIM_INTERNAL_ERROR_AT=T (a
// virtual time) throws from the board's first display change at or after
// T, deep inside the run as a fault of the simulator would. Not with --web,
// whose page takes those changes.
void Runner::armInternalErrorForTests() {
  const char* at = std::getenv("GPSCLOCK_SIM_INTERNAL_ERROR_AT");
  const auto ms = at ? parseDurationMs(at) : std::nullopt;
  if (!ms) return;
  board_->setShownListener([from = vboard::msToCycles(*ms)](vboard::Cycles now) {
    if (now >= from) throw std::logic_error("raised on purpose (GPSCLOCK_SIM_INTERNAL_ERROR_AT)");
  });
}

// Creates the output files, once everything else has been checked.
std::optional<int> Runner::openOutputs() {
  std::string error;
  if (!o_.vcdFile.empty()) {
    vboard::TraceChoice trace;
    trace.wires = o_.vcdWires;
    if (o_.vcdWindowMs) {
      // Saturated: a window past the last cycle never opens.
      constexpr std::uint64_t kMaxMs = ~vboard::Cycles{0} / vboard::kCyclesPerMs / 2;
      trace.from = vboard::msToCycles(std::min(o_.vcdWindowMs->fromMs, kMaxMs));
      trace.until = trace.from + vboard::msToCycles(std::min(o_.vcdWindowMs->lengthMs, kMaxMs));
    }
    if (!board_->openVcd(o_.vcdFile, trace, error)) return fail("--vcd: " + error);
  }
  if (!o_.busLogFile.empty() && !board_->openBusLog(o_.busLogFile, error)) return fail("--bus-log: " + error);
  if (!o_.consoleFile.empty() && !consoleFile_.open("--console", o_.consoleFile)) return fail(consoleFile_.error());
  return std::nullopt;
}

// --web: the port is one of the checks made before any output is opened.
std::optional<int> Runner::bindWeb() {
  if (!o_.web) return std::nullopt;
  web_ = std::make_unique<WebSession>(o_, *board_);
  std::string error;
  if (!web_->bind(error)) return fail(error);
  return std::nullopt;
}

// The server up before the board starts, so the page sees it boot.
void Runner::startWeb() {
  if (!web_) return;
  web_->serve();
  noteOutput(writeStdout(web_->greeting()));
}

// Waits until the wall clock catches up with virtual time at the chosen
// speed, in pieces of at most 10 ms so that q, Ctrl-C and the signals end
// even the slowest run at once. False when asked to stop.
bool Runner::pace(std::chrono::steady_clock::time_point wallStart) {
  const double factor = o_.speed == Speed::Realtime ? 1.0 : o_.speed == Speed::Factor ? o_.speedFactor : 0.0;
  auto stopAsked = [this] { return gStopSignal != 0 || terminal_.quitPressed(); };
  if (factor <= 0) return !stopAsked();
  auto due = wallStart + std::chrono::microseconds(static_cast<std::int64_t>(
                             static_cast<double>(board_->now()) / vboard::kCyclesPerUs / factor));
  for (;;) {
    if (stopAsked()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= due) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(10)));
  }
}

// Runs the started board in slices until the end, a quit or a fault, taking
// the snapshots on the way, and stops at the first failed output.
End Runner::runSlices() {
  // Paced runs take short slices: the page and a serial receiver see the
  // board at most one slice ahead of the wall.
  const bool paced = !o_.headless || o_.web || !o_.serialDevice.empty();
  const vboard::Cycles sliceCycles = vboard::msToCycles(paced ? 20 : 100);
  const auto wallStart = std::chrono::steady_clock::now();
  if (!o_.serialDevice.empty()) serial_.start(wallStart);
  auto lastDraw = wallStart - std::chrono::seconds(1);
  std::optional<std::uint64_t> nextSnap = nextSnapshot(o_, std::nullopt);
  // No duration: run until q, Ctrl-C or a fault.
  const vboard::Cycles end = o_.durationMs ? vboard::msToCycles(*o_.durationMs) : ~vboard::Cycles{0};
  for (;;) {
    vboard::Cycles target = std::min(board_->now() + sliceCycles, end);
    if (nextSnap) target = std::min(target, vboard::msToCycles(*nextSnap));
    if (web_) {
      target = web_->beforeSlice(target);  // commands from the page, pause, steps
      if (web_->restartRequested()) return End::Restart;
    }
    if (!o_.serialDevice.empty() && !serial_.poll()) status_ = "serial device closed";
    if (board_->runUntil(target).reason == vboard::RunResult::Reason::kHalted) return End::Halted;
    while (nextSnap && board_->now() >= vboard::msToCycles(*nextSnap)) {
      snapshot();
      nextSnap = nextSnapshot(o_, *nextSnap);
    }
    if (outputsFailed()) return End::OutputFailed;
    if (board_->now() >= end) return End::Done;
    if (web_) {
      if (gStopSignal != 0) return End::Stopped;
      web_->afterSlice(consoleTail_, consoleLines_);  // paces the run itself
      continue;
    }
    if (!pace(wallStart)) return End::Stopped;
    if (showTerminal()) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastDraw >= std::chrono::milliseconds(40)) {
        drawTerminal(status_);
        lastDraw = now;
      }
    }
  }
}

void Runner::printSummary(std::uint64_t tMs, bool halted) {
  const vboard::Health h = board_->health();
  const vboard::HeapFigures heap = board_->heap();
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  const bool json = o_.format == OutputFormat::Json;
  // Each model's count under its key, in the board's order, then the MCU's.
  std::string counts;
  auto count = [&](const std::string& key, std::uint64_t v) {
    if (!counts.empty()) counts += json ? "," : ", ";
    counts += json ? "\"" + key + "\":" + std::to_string(v) : key + " " + std::to_string(v);
  };
  for (const vboard::ModelHealth& m : h.models) count(m.key, m.violations);
  count("mcu", h.mcuMisuse);
  count("contentions", h.contentions);
  char line[512];
  if (json) {
    std::snprintf(line, sizeof line,
        "{\"summary\":{\"t_ms\":%llu,\"violations\":{%s},\"uart_lost_bytes\":%llu,\"heap_free\":%zu,"
        "\"min_heap_free\":%zu,\"console_lines\":%llu,\"halted\":%s}}\n",
        n(tMs), counts.c_str(), n(h.uartLostBytes), heap.freeBytes, heap.minimumEverFreeBytes, n(consoleLines_),
        halted ? "true" : "false");
  } else {
    std::snprintf(line, sizeof line,
        "summary: t=%llu ms; violations: %s; uart lost bytes %llu; heap free %zu, minimum %zu; console lines %llu\n",
        n(tMs), counts.c_str(), n(h.uartLostBytes), heap.freeBytes, heap.minimumEverFreeBytes, n(consoleLines_));
  }
  noteOutput(writeStdout(line));
}

// Completes and closes every output file, keeping the first failure.
void Runner::closeOutputs() {
  std::string error;
  if (!board_->closeVcd(error)) noteOutput("--vcd: " + error);
  if (!board_->closeBusLog(error)) noteOutput("--bus-log: " + error);
  consoleFile_.close();
  noteOutput(consoleFile_.error());
  if (!o_.pictureFile.empty())
    noteOutput(writeWholeFile("--picture", o_.pictureFile, render::svgPicture(board_->view())));
}

// Restores the terminal, completes the files and the summary; the exit
// code: a fault first, then a failed output, then a signal.
int Runner::finish(End end) {
  const bool halted = end == End::Halted;
  if (showTerminal()) {
    if (end != End::OutputFailed) drawTerminal(halted ? "stopped: firmware fault" : "stopped");
    terminal_.leave();
  }
  closeOutputs();
  if (web_) {
    // The page keeps showing the end until Ctrl-C or a restart from it;
    // a signal or a failed output ends the program at once.
    if (end == End::Done || end == End::Halted)
      web_->holdAfterEnd(halted ? "halted: " + board_->haltMessage() : "ended", [] { return gStopSignal != 0; });
    if (web_->restartRequested()) return web_->restart();
  }
  if (serial_.bytesDropped() > 0)
    std::fprintf(stderr, "gpsclock-sim: --serial: %llu bytes came faster than 9600 baud carries and were dropped\n",
                 static_cast<unsigned long long>(serial_.bytesDropped()));
  if (const vboard::GnssReceiver* gnss = board_->gnss(); gnss && gnss->counters().sentencesDropped > 0) {
    const vboard::GnssCounters& c = gnss->counters();
    std::fprintf(stderr,
                 "gpsclock-sim: receiver: %llu sentences did not fit its %zu-byte transmit buffer (more than 9600 "
                 "baud carries) and were dropped, the first at %llu ms\n",
                 static_cast<unsigned long long>(c.sentencesDropped), vboard::GnssReceiver::kTxBufferBytes,
                 static_cast<unsigned long long>(c.firstDropAt / vboard::kCyclesPerMs));
  }
  printViolationKinds();
  if (o_.headless && outputError_.rfind("stdout", 0) != 0) printSummary(board_->view().tMs, halted);
  if (o_.timingReport) {
    const vboard::TimingReport t = board_->timing();
    noteOutput(writeStdout(o_.format == OutputFormat::Json ? t.json() + "\n" : t.text()));
  }
  if (halted) return fail("firmware fault: " + board_->haltMessage(), kExitFirmwareFault);
  if (!outputError_.empty()) return fail(outputError_, kExitOutputFailed);
  if (gStopSignal != 0) return 128 + gStopSignal;
  return 0;
}

int Runner::run() {
  catchStopSignals();  // before any file is opened, so none is left half written
  if (auto code = readInputs()) return *code;
  if (auto code = checkOutputs()) return *code;
  if (auto code = buildBoard()) return *code;
  if (auto code = bindWeb()) return *code;
  if (auto code = openOutputs()) return *code;
  startWeb();
  if (!outputError_.empty()) return finish(End::OutputFailed);
  if (showTerminal()) terminal_.enter();
  board_->start();
  return finish(runSlices());
}

void Runner::endAfterInternalError(const std::string& what) {
  try {
    if (showTerminal()) terminal_.leave();
    if (board_) closeOutputs();
  } catch (...) {
    // Closing met the fault again: what is written stays as it is.
  }
  std::fprintf(stderr, "gpsclock-sim: internal error: %s\n", what.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // Not back through the board's destructors: its state is what the fault left.
  std::_Exit(kExitInternalError);
}

Runner* gRunner = nullptr;
std::thread::id gRunThread;

std::string whatOf(const std::exception_ptr& e) {
  if (!e) return "terminated without an exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// An exception that no frame can catch (thrown inside a firmware task's
// stack or a callback of the emulator, or on another thread) ends here.
[[noreturn]] void onTerminate() {
  static std::atomic<bool> entered{false};
  const std::string what = whatOf(std::current_exception());
  if (!entered.exchange(true) && gRunner && std::this_thread::get_id() == gRunThread)
    gRunner->endAfterInternalError(what);
  std::fprintf(stderr, "gpsclock-sim: internal error: %s\n", what.c_str());
  std::_Exit(kExitInternalError);
}

}  // namespace
}  // namespace gpsclock_sim

int main(int argc, char** argv) {
  gpsclock_sim::makeStandardDescriptorsValid();
  gpsclock_sim::ParseResult parsed = gpsclock_sim::parseOptions(argc, argv);
  if (parsed.status == gpsclock_sim::ParseResult::Status::Exit) {
    if (parsed.exitCode != 0) {
      std::fputs((parsed.message + "\n").c_str(), stderr);
      return parsed.exitCode;
    }
    std::string error = gpsclock_sim::writeStdout(parsed.message + "\n");
    if (!error.empty()) std::fprintf(stderr, "gpsclock-sim: %s\n", error.c_str());
    return error.empty() ? 0 : gpsclock_sim::kExitOutputFailed;
  }
  // An exception is a fault of the simulator itself: the files are
  // completed and the terminal restored before the one line.
  gpsclock_sim::Runner runner(parsed.options);
  gpsclock_sim::gRunner = &runner;
  gpsclock_sim::gRunThread = std::this_thread::get_id();
  std::set_terminate(gpsclock_sim::onTerminate);
  try {
    return runner.run();
  } catch (...) {
    runner.endAfterInternalError(gpsclock_sim::whatOf(std::current_exception()));
  }
}
