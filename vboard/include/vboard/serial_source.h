// NMEA from a real receiver (or a pty) at 9600 8N1, fed to the board.
//
// A real receiver runs in real time, and so does a run that takes it: once
// started, a thread of its own reads the device as bytes come and notes
// when each arrived (and each change of DCD), and poll(), on the run's
// thread, puts them on the board clock at that wall time mapped onto it
// (plus kLatency, so that what came while the board ran a slice ahead is
// not in its past; anything later than that is put at the board's now,
// never before). Bytes then go to the board's UART at line rate. A source
// faster than the line (a pty flooded by a program) cannot be carried:
// beyond half a second of line time waiting, bytes are dropped here and
// counted, so memory stays bounded and the board lags the device by less
// than a second. PPS comes from the device's DCD line when it reports one;
// otherwise a pulse is made when an RMC sentence of a new second arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vboard/clock_board.h"

namespace vboard {

class SerialSource {
 public:
  using ByteSink = std::function<void(std::uint8_t)>;
  using PpsOut = std::function<void(bool level)>;
  using WallClock = std::chrono::steady_clock;
  // How far behind the wall what arrived is put on the board clock: more
  // than the slice a paced run may be ahead of the wall.
  static constexpr std::chrono::milliseconds kLatency{50};

  SerialSource() = default;
  ~SerialSource();
  SerialSource(const SerialSource&) = delete;
  SerialSource& operator=(const SerialSource&) = delete;

  // Opens and configures the device; on failure returns false and sets
  // `error` to one line naming the device.
  bool open(const std::string& device, std::string& error);
  // Takes over an already open descriptor (tests use a pty).
  void adopt(int fd);

  void connect(ByteSink sink, PpsOut pps) {
    sink_ = std::move(sink);
    pps_ = std::move(pps);
  }

  // From now on reads the device on a thread of its own; virtual time 0
  // of the board is the wall's `boardStart`, and the run keeps pace with
  // the wall from there.
  void start(WallClock::time_point boardStart);
  // Puts what arrived on the board clock, each byte one UART frame after
  // the one before it (without start(), first reads what the device has,
  // as arrived at the board's now). Call it often (each slice of the
  // runner). Returns false when the device has gone away.
  bool poll();
  // What arrived at wall time `at`, as the reader notes it.
  void arrived(const std::string& bytes, WallClock::time_point at);
  void dcdChanged(bool level, WallClock::time_point at);

  // Bytes waiting for the line at most: half a second at 9600 8N1.
  static constexpr std::size_t kMaxBacklogBytes = 480;

  std::uint64_t bytesRead() const { return bytesRead_; }
  // Edges and bytes put at the board's now because their own time had
  // passed on it already (a run that fell behind the wall).
  std::uint64_t late() const { return late_; }
  std::uint64_t bytesDropped() const { return bytesDropped_; }
  std::size_t backlog() const { return backlog_.size(); }
  std::uint64_t pulses() const { return pulses_; }
  bool dcdSeen() const { return dcdSeen_; }

 private:
  // One read or one change of DCD, with its wall time.
  struct Arrival {
    WallClock::time_point at;
    std::string bytes;
    std::optional<bool> dcd;
  };
  // Reads what the device has now; false when it has gone away.
  bool readDevice(WallClock::time_point at);
  void readLoop();
  Cycles boardTimeOf(WallClock::time_point at);
  void take(std::uint8_t byte, Cycles at);
  void deliverNext();
  void watchRmc(std::uint8_t byte, Cycles at);
  void pulse(Cycles at);
  void stop();

  int fd_ = -1;
  bool owned_ = false;
  ByteSink sink_;
  PpsOut pps_;
  std::optional<WallClock::time_point> boardStart_;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::mutex mutex_;  // guards the three below
  std::deque<Arrival> arrivals_;
  bool gone_ = false;
  std::uint64_t late_ = 0;
  std::uint64_t nextByteAt_ = 0;
  std::deque<std::uint8_t> backlog_;
  bool delivering_ = false;
  std::atomic<std::uint64_t> bytesRead_{0};
  std::atomic<std::uint64_t> bytesDropped_{0};
  std::uint64_t pulses_ = 0;
  bool dcdSeen_ = false;
  bool lastDcd_ = false;
  std::string line_;
  std::string lastRmcSecond_;
};

}  // namespace vboard
