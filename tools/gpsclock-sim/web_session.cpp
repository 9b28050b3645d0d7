#include "web_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

namespace gpsclock_sim {

namespace {

// Status frames a wall second, at most; display frames are not limited.
constexpr std::chrono::milliseconds kStatusEvery{20};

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
    : options_(options), board_(board), server_(hub_) {
  setSpeed(options.speed, options.speedFactor);
}

WebSession::~WebSession() {
  server_.stop();
  board_.setWireListener(nullptr);
  board_.setShownListener(nullptr);
}

bool WebSession::start(std::string& error) {
  watch();
  if (!server_.start(*options_.web, error)) return false;
  anchorWall_ = std::chrono::steady_clock::now();
  lastStatus_ = anchorWall_ - kStatusEvery;
  return true;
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
  if (minFrameGap_ && at - lastFrameAt_ < minFrameGap_) return;
  lastFrameAt_ = at;
  hub_.publish(board_.view(), nullptr);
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
  return paused_ ? now : target;
}

// A command for the board, carried out now as the scenario file's events
// and the --faults list are at their times.
void WebSession::applyToBoard(const WebCommand& c) {
  const std::uint64_t nowMs = board_.now() / vboard::kCyclesPerMs;
  if (c.kind == WebCommand::Kind::Event && c.event.kind == ScenarioEvent::Kind::Leap) {
    // A receiver puts 23:59:60 at a month's end only (the command line
    // refuses a leap on another day; here the run goes on without one).
    vboard::GnssReceiver* gnss = board_.gnss();
    if (gnss && !gnss->armLeapSecond())
      std::fprintf(stderr, "gpsclock-sim: leap: not taken: the receiver's UTC day is not the last of a month%s\n",
                   options_.nmeaFile.empty() ? "" : ", or its time comes from --nmea");
  } else if (c.kind == WebCommand::Kind::Event) {
    board_.applyNow(c.event);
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

void WebSession::publishStatus(vboard::Cycles, bool force) {
  auto wall = std::chrono::steady_clock::now();
  if (!force && wall - lastStatus_ < kStatusEvery) return;
  lastStatus_ = wall;
  WebStatus status;
  status.speed = speedText();
  status.state = stateText();
  status.console.assign(console_.begin(), console_.end());
  status.consoleLines = consoleLines_;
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
  const vboard::Cycles now = board_.now();
  publishStatus(now, true);
  while (!stop() && !restartUtc_) {
    hub_.waitForCommand(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    for (const WebCommand& c : hub_.takeCommands()) {
      if (c.kind == WebCommand::Kind::Restart) {
        restartUtc_ = c.startUtc;
        restartReceiver_ = c.receiver;
      }
    }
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool start = args[i] == "--start", receiver = receiverKept && args[i] == "--receiver";
    if ((start || receiver) && i + 1 < args.size()) {
      ++i;
    } else if (args[i].rfind("--start=", 0) != 0 && !(receiverKept && args[i].rfind("--receiver=", 0) == 0)) {
      kept.push_back(args[i]);
    }
  }
  kept.push_back("--start");
  kept.push_back(utcText(*restartUtc_));
  if (receiverKept) {
    kept.push_back("--receiver");
    kept.push_back(vboard::dialectName(*restartReceiver_));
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
