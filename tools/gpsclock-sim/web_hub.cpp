#include "web_hub.h"

#include <nlohmann/json.hpp>

namespace gpsclock_sim {

namespace {

using nlohmann::json;

bool rowEqual(const render::BoardView& a, const render::BoardView& b, int r) {
  return a.lcdCodes[r] == b.lcdCodes[r] && a.lcdGlyphs[r] == b.lcdGlyphs[r];
}

bool ledEqual(const render::BoardView& a, const render::BoardView& b) {
  return a.ledPresent == b.ledPresent && a.ledSegments == b.ledSegments;
}

bool lcdFrameEqual(const render::BoardView& a, const render::BoardView& b) {
  return a.lcdPresent == b.lcdPresent && a.lcdDisplayOn == b.lcdDisplayOn && a.lcdBacklight == b.lcdBacklight;
}

bool shownEqual(const render::BoardView& a, const render::BoardView& b) {
  if (!ledEqual(a, b) || !lcdFrameEqual(a, b) || a.pc13 != b.pc13) return false;
  for (int r = 0; r < render::kLcdRows; ++r) {
    if (!rowEqual(a, b, r)) return false;
  }
  return true;
}

// A row as the page draws it: its text, codes, and the 5x8 dots of each
// cell as 16 hex digits (eight rows, top first).
json lcdRow(const render::BoardView& v, int r) {
  static const char* const kHex = "0123456789abcdef";
  std::string dots;
  json codes = json::array();
  for (int c = 0; c < render::kLcdCols; ++c) {
    codes.push_back(v.lcdCodes[r][c]);
    for (std::uint8_t bits : v.lcdGlyphs[r][c]) {
      dots.push_back(kHex[(bits >> 4) & 1]);
      dots.push_back(kHex[bits & 0xF]);
    }
  }
  return json{{"row", r}, {"text", v.lcdPresent ? render::lcdRowText(v, r) : std::string()}, {"codes", codes},
              {"dots", dots}};
}

json boardJson(const WebBoardState& b) {
  json j{{"receiver", b.receiver}, {"fix", b.fix},         {"pps", b.pps},     {"silent", b.silent},
         {"sensor", b.sensor},     {"sensor_present", b.sensorPresent}, {"start", b.start},
         {"restart_scenario", b.restartScenario}};
  if (b.sensor) j["sensor_values"] = json::array({b.t, b.p, b.h});
  return j;
}

json statusJson(const WebStatus& s, bool withConsole, bool withRecord) {
  json j{{"speed", s.speed},
         {"state", s.state},
         {"console_lines", s.consoleLines},
         {"board", boardJson(s.board)},
         {"record_lines", s.record.size()}};
  if (withConsole) j["console"] = s.console;
  if (withRecord) j["record"] = s.record;
  return j;
}

// One frame: time and health always, each display only where it differs
// from `previous` (all of them without one).
std::string frameJson(std::uint64_t seq, const render::BoardView& v, const render::BoardView* previous,
                      const WebStatus* status, const WebStatus* previousStatus) {
  json f{{"seq", seq}, {"t_ms", v.tMs}, {"pc13", v.pc13}, {"violations", v.violations}, {"heap_free", v.heapFree}};
  if (!previous) f["full"] = true;
  if (!previous || !ledEqual(v, *previous)) {
    f["led"] = json{{"present", v.ledPresent},
                    {"segments", v.ledSegments},
                    {"text", v.ledPresent ? render::ledText(v.ledSegments) : std::string()}};
  }
  json rows = json::array();
  for (int r = 0; r < render::kLcdRows; ++r) {
    if (!previous || !rowEqual(v, *previous, r)) rows.push_back(lcdRow(v, r));
  }
  if (!previous || !lcdFrameEqual(v, *previous) || !rows.empty()) {
    f["lcd"] = json{{"present", v.lcdPresent}, {"on", v.lcdDisplayOn}, {"backlight", v.lcdBacklight}, {"rows", rows}};
  }
  if (status) {
    bool consoleChanged = !previousStatus || previousStatus->consoleLines != status->consoleLines ||
                          previousStatus->console != status->console;
    bool recordChanged = !previousStatus || previousStatus->record != status->record;
    f["status"] = statusJson(*status, consoleChanged, recordChanged);
  }
  return f.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void WebHub::publish(const render::BoardView& view, const WebStatus* status) {
  bool statusChanged = status && !(*status == previousStatus_);
  if (havePrevious_ && !status && shownEqual(view, previous_)) return;
  if (havePrevious_ && status && !statusChanged && shownEqual(view, previous_) && view.tMs == previous_.tMs &&
      view.violations == previous_.violations)
    return;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = view;
    latestValid_ = true;
    if (status) latestStatus_ = *status;
    if (streams_ > 0) {
      std::uint64_t seq = lastSeq_ + 1;
      ring_.emplace_back(seq, frameJson(seq, view, havePrevious_ ? &previous_ : nullptr, status,
                                        havePrevious_ ? &previousStatus_ : nullptr));
      if (ring_.size() > kRingFrames) ring_.pop_front();
      lastSeq_ = seq;
      sent = true;
    }
  }
  if (sent && framesListener_) framesListener_();
  havePrevious_ = true;
  previous_ = view;
  if (status) previousStatus_ = *status;
}

std::vector<WebCommand> WebHub::takeCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WebCommand> out(commands_.begin(), commands_.end());
  commands_.clear();
  return out;
}

void WebHub::waitForCommand(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  commandReady_.wait_until(lock, deadline, [this] { return !commands_.empty() || closed_; });
}

void WebHub::setOver(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  over_ = state;
}

std::optional<std::string> WebHub::refusal(const WebCommand& command) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (over_.empty() || command.kind == WebCommand::Kind::Restart || command.kind == WebCommand::Kind::Scenario)
    return std::nullopt;
  return "the run is over (" + over_ + "): only restart and scenario lines are taken";
}

bool WebHub::pushCommand(const WebCommand& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || commands_.size() >= kCommandQueue) return false;
    commands_.push_back(command);
  }
  commandReady_.notify_all();
  return true;
}

std::string WebHub::stateJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  return render::snapshotJson(latest_);
}

std::string WebHub::fullFrameLocked() {
  return frameJson(lastSeq_, latest_, nullptr, &latestStatus_, nullptr);
}

std::vector<std::string> WebHub::framesFrom(std::uint64_t& cursor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !latestValid_) return {};
  // A new stream, or one that fell behind the ring: the whole state.
  if (cursor == 0 || (cursor <= lastSeq_ && (ring_.empty() || cursor < ring_.front().first))) {
    cursor = lastSeq_ + 1;
    return {fullFrameLocked()};
  }
  if (lastSeq_ < cursor) return {};
  std::vector<std::string> out;
  for (auto it = ring_.begin() + static_cast<std::ptrdiff_t>(cursor - ring_.front().first); it != ring_.end(); ++it)
    out.push_back(it->second);
  cursor = lastSeq_ + 1;
  return out;
}

std::uint64_t WebHub::latestMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_.tMs;
}

bool WebHub::openStream(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streams_ >= limit) return false;
  ++streams_;
  return true;
}

void WebHub::closeStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  --streams_;
}

bool WebHub::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void WebHub::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  commandReady_.notify_all();
}

}  // namespace gpsclock_sim
