// What the simulator's thread and the web server's threads share: the
// latest view of the board, the frames that went out (a bounded ring, so a
// slow page falls behind and is sent the whole state again, and the
// simulator never waits for it), and a bounded queue of checked commands.
// The simulator's thread publishes and takes commands; the server's
// threads read frames and add commands. One mutex guards all of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "render/board_view.h"
#include "web_commands.h"
#include "web_trace.h"

namespace gpsclock_sim {

// The board's settings that the page's toggles show.
struct WebBoardState {
  bool receiver = false;   // a receiver model to steer (not --serial)
  std::string fix = "on";  // as the scenario's words: on, off, none
  bool pps = true;
  bool silent = false;
  bool sensor = false;     // a BME280 on the bus (not --no-sensor)
  bool sensorPresent = false;
  double t = 0, p = 0, h = 0;
  std::string start;       // the receiver's UTC at power-on, as --start takes it
  int restartScenario = -1;  // events the next restart runs from a loaded scenario; -1: the run's own
  bool operator==(const WebBoardState& o) const {
    return receiver == o.receiver && fix == o.fix && pps == o.pps && silent == o.silent && sensor == o.sensor &&
           sensorPresent == o.sensorPresent && t == o.t && p == o.p && h == o.h && start == o.start &&
           restartScenario == o.restartScenario;
  }
};

// What the page shows besides the displays.
struct WebStatus {
  std::string speed;  // "realtime", "x20", "max"
  std::string state;  // "running", "paused", "stepping", "ended", "halted: ..."
  std::vector<std::string> console;  // the last lines
  std::uint64_t consoleLines = 0;
  WebBoardState board;
  // The board's events so far as scenario lines ("12340ms fix off"): the
  // scenario's own and those the pages gave, in time order. Sent whole
  // when it grows.
  std::vector<std::string> record;
  bool operator==(const WebStatus& o) const {
    return speed == o.speed && state == o.state && consoleLines == o.consoleLines && console == o.console &&
           board == o.board && record == o.record;
  }
};

class WebHub {
 public:
  static constexpr std::size_t kRingFrames = 4096;
  static constexpr std::size_t kCommandQueue = 64;

  // Simulator thread. A frame goes out when a display (LED digits, LCD
  // cells, backlight, PC13) differs from the last frame, or when `status`
  // is given; a view that changes nothing shown is dropped.
  void publish(const render::BoardView& view, const WebStatus* status);
  std::vector<WebCommand> takeCommands();
  // Waits until a command is queued or `deadline` passes.
  void waitForCommand(std::chrono::steady_clock::time_point deadline);

  // Once the run is over (`state`: "ended", "halted: ..."), only what
  // prepares and starts a new run is carried out.
  void setOver(const std::string& state);
  // Set before serving: why the run's pace is not the page's to change (a
  // serial receiver runs in real time), or empty.
  void setPaceFixed(std::string why) { paceFixed_ = std::move(why); }
  const std::string& paceFixed() const { return paceFixed_; }

  // Server threads. False when the queue is full.
  bool pushCommand(const WebCommand& command);
  // Why `command` would not be carried out now, or nothing.
  std::optional<std::string> refusal(const WebCommand& command);
  // The latest view as a --format json snapshot line.
  std::string stateJson();
  // The frames (JSON objects) from frame `cursor` on (0: a new stream, or
  // one that fell behind the ring: the whole state first), without waiting;
  // moves the cursor. None once closed.
  std::vector<std::string> framesFrom(std::uint64_t& cursor);
  // The virtual time of the latest view, in ms.
  std::uint64_t latestMs();
  bool closed();
  // Called (on the simulator's thread, without the lock) after each frame
  // that went out; set before the board runs.
  void setFramesListener(std::function<void()> listener) { framesListener_ = std::move(listener); }
  // Counts the open streams, up to `limit`; false when there are that many.
  bool openStream(int limit);
  void closeStream();
  // Ends every wait; streams end.
  void close();

  // The logic view's wire changes (its own lock).
  WireTrace trace;

 private:
  std::string fullFrameLocked();

  std::mutex mutex_;
  std::condition_variable commandReady_;
  std::function<void()> framesListener_;
  std::string paceFixed_;
  std::deque<std::pair<std::uint64_t, std::string>> ring_;
  std::uint64_t lastSeq_ = 0;
  render::BoardView latest_;
  bool latestValid_ = false;
  WebStatus latestStatus_;
  std::deque<WebCommand> commands_;
  bool closed_ = false;
  std::string over_;  // the state of a run that is over, or empty
  int streams_ = 0;  // no stream, no frames: only the latest view is kept

  // Simulator thread only: what the last frame showed.
  bool havePrevious_ = false;
  render::BoardView previous_;
  WebStatus previousStatus_;
};

}  // namespace gpsclock_sim
