// What a run measures of the firmware's timing, the same way in either
// build: the buses on the wires, the PPS pulse to the LED's latch, and the
// tasks' time from the kernel's switches. The host build's figures follow
// its cost model; the chip image's, the emulated core's cycle model, so
// the two side by side check the cost model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

struct BusTiming {
  std::string bus;          // "lcd_i2c", "bme280_i2c"
  std::uint64_t clocks = 0; // SCL high phases inside transfers
  double tLowUs = 0;        // median SCL low phase inside transfers
  double tHighUs = 0;       // median SCL high phase
  double halfBitUs = 0;     // half the median bit period (tLOW + tHIGH) / 2
};

struct TaskShare {
  std::string task;
  double percent = 0;  // of the measured time
};

struct TimingReport {
  double fromS = 0, toS = 0;  // the span measured (start-up left out)
  std::vector<BusTiming> buses;
  std::uint64_t max7219Frames = 0;
  double max7219FrameUs = 0;  // median LOAD low to LOAD high (one 16-bit frame)
  std::uint64_t ppsEdges = 0;
  std::uint64_t ppsLatches = 0;  // edges followed by a whole LED update
  double ppsToLatchUs = 0;     // median PPS rising edge to the latch of the first whole LED update after it
  double heaviestClockPassUs = 0;  // the clock task's longest run between switches (0: it did not run)
  std::vector<TaskShare> tasks;    // by name, in name order

  // A figure with nothing measured behind it (a run too short) is said to
  // be so ("not measured", null), never shown as 0.
  std::string text() const;  // lines for people
  std::string json() const;  // one line: {"timing":{...}}
};

}  // namespace vboard
