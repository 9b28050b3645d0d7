// --web on the simulator's side: publishes a frame whenever a display
// changes (the board says when) and the run's status a few dozen times a
// wall second, paces the run (speed, pause, single steps) and carries out
// the page's commands on the board between slices. Everything here runs
// on the simulator's thread; only the hub is shared with the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "render/board_view.h"
#include "vboard/clock_board.h"
#include "web_hub.h"
#include "web_server.h"

namespace gpsclock_sim {

class WebSession {
 public:
  WebSession(const Options& options, vboard::ClockBoard& board);
  ~WebSession();

  // Takes the port (before any output is opened); on failure returns
  // false and sets `error`.
  bool bind(std::string& error);
  // Starts serving and publishes a frame at every change of what the board
  // shows.
  void serve();
  // What to tell the user at start-up: where the page is, and beyond
  // loopback who can reach it.
  std::string greeting() const;

  // Before a slice: carries out the page's commands, those that steer the
  // run and those for the board (events, faults); how far the slice that
  // was to end at `target` may go.
  vboard::Cycles beforeSlice(vboard::Cycles target);
  // After a slice: the status, then the wait that paces the run.
  void afterSlice(const std::deque<std::string>& console, std::uint64_t consoleLines);
  // Once the run is over (its duration, a fault): keeps serving the last
  // state with `state` until a restart is asked for or `stop` says so.
  void holdAfterEnd(const std::string& state, const std::function<bool()>& stop);

  bool restartRequested() const { return restartUtc_.has_value(); }
  // Runs this program again with the same arguments and the new --start.
  // Returns (2) only if that fails.
  int restart();

 private:
  void watch();
  void applyToBoard(const WebCommand& c);
  void steer(const WebCommand& c, vboard::Cycles now);
  void publishStatus(vboard::Cycles now, bool force);
  void reanchor(vboard::Cycles now);
  void followTrace(vboard::Cycles now);
  void publishShown(vboard::Cycles at);
  void setSpeed(Speed speed, double factor);
  double nextPhase();
  WebBoardState boardState() const;
  const std::vector<std::string>& recordNow(vboard::Cycles now);
  std::string speedText() const;
  std::string stateText() const;

  const Options& options_;
  vboard::ClockBoard& board_;
  WebHub hub_;
  WebServer server_;
  bool tracing_ = false;
  // Above real time display frames are thinned to this much virtual time
  // apart (the status frames still carry the latest state); at real time
  // and below every change goes out.
  vboard::Cycles minFrameGap_ = 0;
  vboard::Cycles lastFrameAt_ = 0;
  // Thinned frames and slice ends at a fixed gap would all fall at one
  // phase of the second (the LED's hundredths would look frozen): each gap
  // is stretched, and each slice cut, by a step of an even sequence instead.
  vboard::Cycles nextFrameGap_ = 0;
  double phase_ = 0;

  Speed speed_ = Speed::Realtime;
  double factor_ = 1;
  bool paused_ = false;
  std::optional<vboard::Cycles> stepUntil_;
  std::optional<std::int64_t> restartUtc_;
  std::optional<Dialect> restartReceiver_;  // the receiver the restart asks for, if another
  std::string endState_;
  std::chrono::steady_clock::time_point anchorWall_;
  vboard::Cycles anchorCycles_ = 0;
  std::chrono::steady_clock::time_point lastStatus_;
  std::deque<std::string> console_;
  std::uint64_t consoleLines_ = 0;
  // Board events the pages gave, with the time each was carried out.
  std::vector<ScenarioEvent> given_;
  // The run's own scenario in time order and how much of it is due; the
  // record's lines as last made, made again only when it grows.
  std::vector<ScenarioEvent> ownScenario_;
  std::size_t ownDue_ = 0, recordGiven_ = 0;
  std::vector<std::string> record_;
  // The scenario the next restart runs in place of the run's own.
  std::optional<std::vector<ScenarioEvent>> restartScenario_;
};

}  // namespace gpsclock_sim
