// NMEA from a real receiver (or a pty) at 9600 8N1, fed to the board.
//
// Bytes read from the device are queued and handed to the board's UART at
// line rate in virtual time. A source faster than the line (a pty flooded
// by a program) cannot be carried: beyond half a second of line time
// waiting, bytes are dropped here and counted, so memory stays bounded and
// the board lags the device by less than a second. PPS comes from the
// device's DCD line when it reports one; otherwise a pulse is made at each
// new RMC second.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace vboard {

class SerialSource {
 public:
  using ByteSink = std::function<void(std::uint8_t)>;
  using PpsOut = std::function<void(bool level)>;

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

  // Reads what the device has and schedules it on the board clock, one byte
  // per UART frame time after the previous one. Call it often (each slice of
  // the runner). Returns false when the device has gone away.
  bool poll();

  // Bytes waiting for the line at most: half a second at 9600 8N1.
  static constexpr std::size_t kMaxBacklogBytes = 480;

  std::uint64_t bytesRead() const { return bytesRead_; }
  std::uint64_t bytesDropped() const { return bytesDropped_; }
  std::size_t backlog() const { return backlog_.size(); }
  std::uint64_t pulses() const { return pulses_; }
  bool dcdSeen() const { return dcdSeen_; }

 private:
  void take(std::uint8_t byte);
  void deliverNext();
  void watchRmc(std::uint8_t byte);
  void pulse();

  int fd_ = -1;
  bool owned_ = false;
  ByteSink sink_;
  PpsOut pps_;
  std::uint64_t nextByteAt_ = 0;
  std::deque<std::uint8_t> backlog_;
  bool delivering_ = false;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bytesDropped_ = 0;
  std::uint64_t pulses_ = 0;
  bool dcdSeen_ = false;
  bool lastDcd_ = false;
  std::string line_;
  std::string lastRmcSecond_;
};

}  // namespace vboard
