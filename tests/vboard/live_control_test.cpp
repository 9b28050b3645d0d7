// Driving and watching the board while it runs, as a live front end does:
// events and fault spans from the current time, wire changes, and the call
// that says what the displays show may have changed.
#include <gtest/gtest.h>

#include <string>

#include "isolated_run.h"
#include "render/board_view.h"
#include "vboard/clock_board.h"

namespace vboardtest {
namespace {

std::int64_t msOf(engine::Cycles c) { return static_cast<std::int64_t>(c / engine::kCyclesPerMs); }

// What a display shows, without the figures that change at every read.
bool sameShown(const render::BoardView& a, const render::BoardView& b) {
  return a.ledSegments == b.ledSegments && a.lcdCodes == b.lcdCodes && a.lcdGlyphs == b.lcdGlyphs &&
         a.lcdDisplayOn == b.lcdDisplayOn && a.lcdBacklight == b.lcdBacklight && a.pc13 == b.pc13;
}

// Checked every millisecond: the displays never change without the call
// that says so, and the calls do come with changes.
TEST(LiveBoard, EveryChangeOfTheDisplaysComesWithAShownCall) {
  const Record r = runIsolated([](Record& record) {
    vboard::ClockBoard b;
    render::BoardView atCall;
    std::int64_t calls = 0, changedAtCall = 0;
    b.setShownListener([&](engine::Cycles) {
      render::BoardView v = b.view();
      if (!sameShown(v, atCall)) ++changedAtCall;
      atCall = v;
      ++calls;
    });
    atCall = b.view();
    b.start();
    std::int64_t unannounced = 0;
    for (int ms = 1; ms <= 3000; ++ms) {
      b.runUntil(engine::msToCycles(ms));
      if (!sameShown(b.view(), atCall)) ++unannounced, atCall = b.view();
    }
    record.add("counts", {calls, changedAtCall, unannounced});
  });
  const auto& counts = r.rows("counts").at(0);
  EXPECT_EQ(counts[2], 0) << "display changes seen without a call";
  // Hundredths on the LED, the LCD's lines, PC13: many changes in 3 s.
  EXPECT_GT(counts[1], 100);
}

// The receiver's RX wire (PA3) through the wire listener: a silence span
// scheduled from 1 s on, then a silence switched on now at 5 s.
TEST(LiveBoard, FaultSpansCountFromTheGivenTimeAndEventsActNow) {
  const Record r = runIsolated([](Record& record) {
    vboard::ClockBoard b;
    std::size_t rx = 0;
    while (b.wires().at(rx).name != "PA3_GPS_RX") ++rx;
    b.setWireListener([&](std::size_t wire, bool, engine::Cycles at) {
      if (wire == rx) record.add("rx", {msOf(at)});
    });
    b.start();
    b.runUntil(engine::msToCycles(1000));
    vboard::Faults faults;
    faults.silence.push_back(vboard::Span{500, 2000});  // 1.5 s to 3.5 s
    b.scheduleFaults(faults, 1000);
    b.runUntil(engine::msToCycles(5000));
    vboard::ScenarioEvent silence;
    silence.kind = vboard::ScenarioEvent::Kind::SilenceOn;
    silence.atMs = 0;  // not used: now
    b.applyNow(silence);
    b.runUntil(engine::msToCycles(8000));
    record.add("levels", {static_cast<std::int64_t>(b.wireLevels().at(rx)),
                          static_cast<std::int64_t>(b.wires().at(rx).net->level())});
  });
  auto edgesIn = [&](std::int64_t from, std::int64_t to) {
    int n = 0;
    for (const auto& row : r.rows("rx")) n += row[0] >= from && row[0] < to;
    return n;
  };
  EXPECT_GT(edgesIn(0, 1500), 0);
  // A sentence under way when the silence starts is finished (at 9600 baud
  // a second's burst takes well under 0.5 s).
  EXPECT_EQ(edgesIn(2000, 3500), 0);
  EXPECT_GT(edgesIn(3500, 5000), 0);
  EXPECT_EQ(edgesIn(5500, 8000), 0);
  EXPECT_EQ(r.rows("levels").at(0)[0], r.rows("levels").at(0)[1]);
}

}  // namespace
}  // namespace vboardtest
