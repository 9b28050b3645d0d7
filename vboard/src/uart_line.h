// The receiver's serial output as a wire: each byte handed in is drawn on a
// net as an 8N1 frame (start bit, eight data bits LSB first, stop bit) and
// passed on when its stop bit ends, which is the cycle a UART takes it.
//
// Bytes handed in faster than the line can carry them (a model's burst)
// are not drawn: the frame in flight is cut short and every byte is passed
// on at once, in order, so what the receiver meant to deliver arrives.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/clock.h"
#include "engine/net.h"

namespace vboard {

class UartLine {
 public:
  using Receiver = std::function<void(std::uint8_t)>;

  UartLine(engine::Net& line, Receiver receiver, engine::Cycles bitCycles = engine::kUartBitCycles9600);
  ~UartLine();
  UartLine(const UartLine&) = delete;
  UartLine& operator=(const UartLine&) = delete;

  void send(std::uint8_t byte);

  std::uint64_t framesDrawn() const { return framesDrawn_; }
  std::uint64_t bytesUndrawn() const { return bytesUndrawn_; }

 private:
  // The frame's ten bits as line levels, bit 0 (the start bit) first.
  static std::uint32_t frameOf(std::uint8_t byte);
  std::uint8_t frameByte() const { return static_cast<std::uint8_t>(frame_ >> 1); }
  void bit(int index);
  void finish();
  void cancel();

  engine::Net& line_;
  int driver_;
  Receiver receiver_;
  engine::Cycles bitCycles_;
  bool busy_ = false;
  std::uint32_t frame_ = 0;  // the frame being drawn (frameOf)
  engine::Cycles frameEnd_ = 0;
  engine::Clock::EventId pending_ = 0;
  std::uint64_t framesDrawn_ = 0;
  std::uint64_t bytesUndrawn_ = 0;
};

}  // namespace vboard
