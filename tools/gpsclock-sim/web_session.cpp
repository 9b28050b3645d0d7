#include "web_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "web_commands.h"

namespace gpsclock_sim {

namespace {

// Status frames a wall second, at most; display frames are not limited.
constexpr std::chrono::milliseconds kStatusEvery{20};
// The board events a page can save: more are carried out, not recorded.
constexpr std::size_t kMaxRecord = 5000;

std::string utcText(std::int64_t utc) {
  std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// This process's arguments as it was started.
std::vector<std::string> ownArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

}  // namespace

WebSession::WebSession(const Options& options, vboard::ClockBoard& board)
    : options_(options), board_(board), server_(hub_), ownScenario_(options.scenario) {
  setSpeed(options.speed, options.speedFactor);
  // A scenario file need not list its events in time order.
  std::stable_sort(ownScenario_.begin(), ownScenario_.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.atMs < b.atMs; });
  if (!options.serialDevice.empty()) hub_.setPaceFixed("a --serial receiver runs in real time: no pause, step or speed");
}

WebSession::~WebSession() {
  server_.stop();
  board_.setWireListener(nullptr);
  board_.setShownListener(nullptr);
}

bool WebSession::bind(std::string& error) { return server_.bind(*options_.web, error); }

std::string WebSession::greeting() const {
  std::string text;
  if (server_.open())
    text = "gpsclock-sim: --web listens beyond loopback on " + options_.web->host + ":" +
           std::to_string(options_.web->port) +
           ": anyone who can reach this port and has the address below controls the board\n";
  return text + "gpsclock-sim: the board is at " + server_.url() + "\n";
}

void WebSession::serve() {
  watch();
  server_.serve();
  anchorWall_ = std::chrono::steady_clock::now();
  lastStatus_ = anchorWall_ - kStatusEvery;
}

void WebSession::watch() {
  std::vector<std::string> names;
  for (const vboard::Wire& w : board_.wires()) names.push_back(w.name);
  hub_.trace.setWires(std::move(names));
  board_.setWireListener([this](std::size_t wire, bool level, vboard::Cycles at) {
    if (tracing_) hub_.trace.record(wire, level, at);
  });
  board_.setShownListener([this](vboard::Cycles at) { publishShown(at); });
  hub_.publish(board_.view(), nullptr);
}

void WebSession::publishShown(vboard::Cycles at) {
  if (minFrameGap_ && at - lastFrameAt_ < nextFrameGap_) return;
  lastFrameAt_ = at;
  nextFrameGap_ = static_cast<vboard::Cycles>(static_cast<double>(minFrameGap_) * (0.5 + nextPhase()));
  hub_.publish(board_.view(), nullptr);
}

// From 0 to 1 in steps of the golden ratio's fraction: evenly spread, and
// never the same twice.
double WebSession::nextPhase() {
  phase_ += 0.6180339887498949;
  if (phase_ >= 1) phase_ -= 1;
  return phase_;
}

// A page takes about a thousand frames a wall second; faster runs send
// fewer display frames rather than flood it.
void WebSession::setSpeed(Speed speed, double factor) {
  speed_ = speed;
  factor_ = speed == Speed::Factor ? factor : 1.0;
  double perFrameMs = speed == Speed::Max ? 1000.0 : speed == Speed::Factor && factor > 1 ? factor : 0.0;
  minFrameGap_ = static_cast<vboard::Cycles>(perFrameMs * vboard::kCyclesPerMs);
}

// Records the wires while a page asks for them.
void WebSession::followTrace(vboard::Cycles now) {
  bool wanted = hub_.trace.wanted();
  if (wanted && !tracing_) {
    hub_.trace.begin(board_.wireLevels(), now);
  } else if (!wanted && tracing_) {
    hub_.trace.end();
  }
  tracing_ = wanted;
  if (tracing_) hub_.trace.setNow(now);
}

vboard::Cycles WebSession::beforeSlice(vboard::Cycles target) {
  const vboard::Cycles now = board_.now();
  bool steered = false;
  for (const WebCommand& c : hub_.takeCommands()) {
    switch (c.kind) {
      case WebCommand::Kind::Event:
      case WebCommand::Kind::Faults:
      case WebCommand::Kind::Burst:
        applyToBoard(c);
        break;
      default:
        steer(c, now);
        steered = true;
    }
  }
  if (steered) publishStatus(now, true);
  if (restartUtc_) return now;
  if (stepUntil_) return std::min(target, *stepUntil_);
  if (paused_) return now;
  // Thinned frames: the status frames after each slice show the displays
  // too, so the slices end at every phase of the 10 ms the LED counts in.
  if (minFrameGap_) {
    vboard::Cycles trim = vboard::msToCycles(static_cast<std::uint64_t>(nextPhase() * 10));
    if (target - now > trim + vboard::kCyclesPerMs) target -= trim;
  }
  return target;
}

// A command for the board, carried out now as the scenario file's events
// and the --faults list are at their times.
void WebSession::applyToBoard(const WebCommand& c) {
  const std::uint64_t nowMs = board_.now() / vboard::kCyclesPerMs;
  if (c.kind == WebCommand::Kind::Event) {
    bool taken = true;
    if (c.event.kind == ScenarioEvent::Kind::Leap) {
      // A receiver puts 23:59:60 at a month's end only (the command line
      // refuses a leap on another day; here the run goes on without one).
      vboard::GnssReceiver* gnss = board_.gnss();
      taken = gnss && gnss->armLeapSecond();
      if (gnss && !taken)
        std::fprintf(stderr, "gpsclock-sim: leap: not taken: the receiver's UTC day is not the last of a month%s\n",
                     options_.nmeaFile.empty() ? "" : ", or its time comes from --nmea");
    } else {
      board_.applyNow(c.event);
    }
    if (taken && given_.size() < kMaxRecord) {
      given_.push_back(c.event);
      given_.back().atMs = nowMs;
    }
  } else if (c.kind == WebCommand::Kind::Faults) {
    board_.setFaultRates(c.faults);
    board_.scheduleFaults(c.faults, nowMs);
  } else if (c.kind == WebCommand::Kind::Burst) {
    vboard::Faults burst;
    burst.burstAtMs.push_back(0);
    board_.scheduleFaults(burst, nowMs);
  }
}

void WebSession::steer(const WebCommand& c, vboard::Cycles now) {
  switch (c.kind) {
    case WebCommand::Kind::Pause:
      paused_ = true;
      stepUntil_.reset();
      break;
    case WebCommand::Kind::Run:
      paused_ = false;
      stepUntil_.reset();
      reanchor(now);
      break;
    case WebCommand::Kind::Step:
      paused_ = true;
      stepUntil_ = now + vboard::msToCycles(c.stepMs);
      break;
    case WebCommand::Kind::Speed:
      setSpeed(c.speed, c.speedFactor);
      reanchor(now);
      break;
    case WebCommand::Kind::Restart:
      restartUtc_ = c.startUtc;
      restartReceiver_ = c.receiver;
      break;
    case WebCommand::Kind::Scenario:
      if (c.scenarioStep == WebCommand::ScenarioStep::Keep) {
        restartScenario_.reset();
      } else {
        if (!restartScenario_ || c.scenarioStep == WebCommand::ScenarioStep::Clear) restartScenario_.emplace();
        if (c.scenarioStep == WebCommand::ScenarioStep::Add && restartScenario_->size() < kMaxRecord)
          restartScenario_->push_back(c.event);
      }
      break;
    default:
      break;
  }
}

void WebSession::reanchor(vboard::Cycles now) {
  anchorWall_ = std::chrono::steady_clock::now();
  anchorCycles_ = now;
}

std::string WebSession::speedText() const {
  if (speed_ == Speed::Max) return "max";
  if (speed_ == Speed::Realtime) return "realtime";
  char buf[32];
  std::snprintf(buf, sizeof buf, "x%g", factor_);
  return buf;
}

std::string WebSession::stateText() const {
  if (!endState_.empty()) return endState_;
  if (restartUtc_) return "restarting";
  if (stepUntil_) return "stepping";
  return paused_ ? "paused" : "running";
}

WebBoardState WebSession::boardState() const {
  const vboard::BoardSettings s = board_.settings();
  WebBoardState b;
  b.receiver = s.receiver;
  b.fix = s.fix == FixState::Fix ? "on" : s.fix == FixState::TimeOnly ? "off" : "none";
  b.pps = s.pps;
  b.silent = s.silent;
  b.sensor = s.sensor;
  b.sensorPresent = s.sensorPresent;
  b.t = s.t, b.p = s.p, b.h = s.h;
  if (options_.startUtc) b.start = utcText(*options_.startUtc);
  b.restartScenario = restartScenario_ ? static_cast<int>(restartScenario_->size()) : -1;
  return b;
}

// The run's own scenario up to now and the pages' events, in time order
// (the run's own first at the same millisecond: they were carried out first).
const std::vector<std::string>& WebSession::recordNow(vboard::Cycles now) {
  const std::uint64_t nowMs = now / vboard::kCyclesPerMs;
  std::size_t due = ownDue_;
  while (due < ownScenario_.size() && ownScenario_[due].atMs <= nowMs) ++due;
  if (due == ownDue_ && given_.size() == recordGiven_) return record_;
  ownDue_ = due;
  recordGiven_ = given_.size();
  record_.clear();
  std::size_t own = 0, given = 0;
  while ((own < due || given < given_.size()) && record_.size() < kMaxRecord) {
    bool ownFirst = given == given_.size() || (own < due && ownScenario_[own].atMs <= given_[given].atMs);
    record_.push_back(scenarioLine(ownFirst ? ownScenario_[own++] : given_[given++]));
  }
  return record_;
}

void WebSession::publishStatus(vboard::Cycles now, bool force) {
  auto wall = std::chrono::steady_clock::now();
  if (!force && wall - lastStatus_ < kStatusEvery) return;
  lastStatus_ = wall;
  WebStatus status;
  status.speed = speedText();
  status.state = stateText();
  status.console.assign(console_.begin(), console_.end());
  status.consoleLines = consoleLines_;
  status.board = boardState();
  status.record = recordNow(now);
  hub_.publish(board_.view(), &status);
}

void WebSession::afterSlice(const std::deque<std::string>& console, std::uint64_t consoleLines) {
  const vboard::Cycles now = board_.now();
  console_ = console;
  consoleLines_ = consoleLines;
  followTrace(now);
  if (stepUntil_ && now >= *stepUntil_) {
    stepUntil_.reset();
    publishStatus(now, true);
    return;
  }
  publishStatus(now, false);
  if (stepUntil_ || restartUtc_) return;
  auto wall = std::chrono::steady_clock::now();
  if (paused_) {
    hub_.waitForCommand(wall + std::chrono::milliseconds(100));
    return;
  }
  if (speed_ == Speed::Max) return;
  auto due = anchorWall_ + std::chrono::microseconds(static_cast<std::int64_t>(
                               static_cast<double>(now - anchorCycles_) / vboard::kCyclesPerUs / factor_));
  // A command wakes the wait early; the anchor keeps the pace all the same.
  if (due > wall) hub_.waitForCommand(due);
}

void WebSession::holdAfterEnd(const std::string& state, const std::function<bool()>& stop) {
  endState_ = state;
  hub_.setOver(state);
  const vboard::Cycles now = board_.now();
  publishStatus(now, true);
  while (!stop() && !restartUtc_) {
    hub_.waitForCommand(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    bool steered = false;
    for (const WebCommand& c : hub_.takeCommands()) {
      // Only what prepares and starts a new run is carried out now.
      if (c.kind == WebCommand::Kind::Restart || c.kind == WebCommand::Kind::Scenario) {
        steer(c, now);
        steered = true;
      }
    }
    if (steered) publishStatus(now, true);
  }
}

int WebSession::restart() {
  server_.stop();
  std::vector<std::string> args = ownArguments();
  // A replayed log or a serial receiver talks for itself: no --receiver then.
  const bool receiverKept = restartReceiver_ && options_.nmeaFile.empty() && options_.serialDevice.empty();
  if (restartReceiver_ && !receiverKept)
    std::fprintf(stderr, "gpsclock-sim: restart: --receiver %s not taken: the receiver is %s\n",
                 vboard::dialectName(*restartReceiver_), options_.nmeaFile.empty() ? "--serial" : "--nmea");
  std::vector<std::string> kept;
  // The new start, a receiver asked for and a loaded scenario replace the run's own.
  auto replaced = [&](const std::string& a) {
    return a == "--start" || (receiverKept && a == "--receiver") || (restartScenario_ && a == "--scenario");
  };
  auto replacedJoined = [&](const std::string& a) {
    return a.rfind("--start=", 0) == 0 || (receiverKept && a.rfind("--receiver=", 0) == 0) ||
           (restartScenario_ && a.rfind("--scenario=", 0) == 0);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (replaced(args[i]) && i + 1 < args.size()) {
      ++i;
    } else if (!replacedJoined(args[i])) {
      kept.push_back(args[i]);
    }
  }
  kept.push_back("--start");
  kept.push_back(utcText(*restartUtc_));
  if (receiverKept) {
    kept.push_back("--receiver");
    kept.push_back(vboard::dialectName(*restartReceiver_));
  }
  if (restartScenario_) {
    // The new run reads it as a file: one in memory, open across the exec.
    int fd = memfd_create("gpsclock-scenario", 0);
    std::string text;
    for (const ScenarioEvent& e : *restartScenario_) text += scenarioLine(e) + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "gpsclock-sim: restart: cannot keep the scenario: %s\n", std::strerror(errno));
      return 2;
    }
    kept.push_back("--scenario");
    kept.push_back("/proc/self/fd/" + std::to_string(fd));
  }
  std::vector<char*> argv;
  for (std::string& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "gpsclock-sim: restart: cannot run /proc/self/exe: %s\n", std::strerror(errno));
  return 2;
}

}  // namespace gpsclock_sim
