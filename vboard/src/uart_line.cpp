#include "uart_line.h"

#include <utility>

namespace vboard {

UartLine::UartLine(engine::Net& line, Receiver receiver, engine::Cycles bitCycles)
    : line_(line), driver_(line.addDriver("GNSS TXD")), receiver_(std::move(receiver)), bitCycles_(bitCycles) {
  line_.drive(driver_, engine::Drive::High);  // idle mark
}

UartLine::~UartLine() {
  cancel();
  line_.drive(driver_, engine::Drive::Release);
}

void UartLine::cancel() {
  if (pending_ != 0) {
    engine::boardClock().cancel(pending_);
    pending_ = 0;
  }
}

void UartLine::send(std::uint8_t byte) {
  if (busy_ && engine::boardClock().now() >= frameEnd_) {
    // Back to back: this frame's stop bit ends in the cycle the next starts.
    cancel();
    finish();
  }
  if (busy_) {
    // Faster than the line rate: nothing left to draw it with.
    cancel();
    busy_ = false;
    line_.drive(driver_, engine::Drive::High);
    ++bytesUndrawn_;
    receiver_(frameByte());
    ++bytesUndrawn_;
    receiver_(byte);
    return;
  }
  busy_ = true;
  frame_ = frameOf(byte);
  frameEnd_ = engine::boardClock().now() + 10 * bitCycles_;
  bit(0);
}

// Bit 0 is the start bit, 1..8 the data bits, 9 the stop bit.
std::uint32_t UartLine::frameOf(std::uint8_t byte) { return 1u << 9 | std::uint32_t{byte} << 1; }

// Draws bit `index` and wakes up at the next bit that changes the line (the
// stop bit at the latest, whose end passes the byte on), so runs of equal
// bits cost one event.
void UartLine::bit(int index) {
  bool level = ((frame_ >> index) & 1u) != 0;
  line_.drive(driver_, level ? engine::Drive::High : engine::Drive::Low);
  if (index == 9) {
    pending_ = engine::boardClock().scheduleIn(bitCycles_, [this] { finish(); });
    return;
  }
  // The bits after this one that differ from it, and the stop bit, which
  // is drawn whatever its level: the lowest of them is the next to draw.
  std::uint32_t changes = ((level ? ~frame_ : frame_) | 1u << 9) >> (index + 1);
  int next = index + 1 + __builtin_ctz(changes);
  pending_ = engine::boardClock().scheduleIn((next - index) * bitCycles_, [this, next] { bit(next); });
}

void UartLine::finish() {
  pending_ = 0;
  busy_ = false;
  ++framesDrawn_;
  receiver_(frameByte());
}

}  // namespace vboard
