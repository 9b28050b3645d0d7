// The clock task's schedule on the host kernel: what it posts to the two
// display queues and when, driven by a scripted gns and PPS edges on PB4.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "board/devices.h"
#include "board/main.h"
#include "firmware_fixture.h"
#include "gps/calendar.h"
#include "gps/nmea.h"
#include "mcu/cpu_core.h"
#include "mcu/gpio.h"
#include "tasks/display_mail.h"
#include "tasks/task_clock.h"

namespace timekeeping {
namespace {

constexpr engine::Cycles kTick = engine::kCyclesPerMs;

engine::Cycles cyclesAt(double ms) { return static_cast<engine::Cycles>(ms * engine::kCyclesPerMs); }

struct Queues {
  bool led = true;
  bool lcd = true;
  std::uint64_t lcdStartMs = 0;  // the LCD consumer sleeps until then
};

class ClockTest : public FirmwareTest {
 protected:
  void SetUp() override {
    FirmwareTest::SetUp();
    gns = GnsData{};
  }

  void bootClock(Queues q = {}) {
    boot([this, q] {
      if (q.led) {
        createLedConsumer();
      }
      if (q.lcd) {
        createLcdConsumer(q.lcdStartMs);
      }
      createClockTask();
    });
  }

  // The receiver's RMC of a UTC time as the parser publishes it.
  static void publishRmc(int hour, int minute, int second, int day, int month, int year, bool fix = true,
                         bool timely = true) {
    GnsData g = gns;
    g.hour = static_cast<uint8_t>(hour);
    g.minute = static_cast<uint8_t>(minute);
    g.second = static_cast<uint8_t>(second);
    g.day = static_cast<uint8_t>(day);
    g.month = static_cast<uint8_t>(month);
    g.year = static_cast<uint8_t>(year);
    g.status = fix ? 1 : 0;
    g.valid = fix ? 1 : 0;
    g.timeKnown = 1;
    g.utcSeconds = secondsSince2000(g.year, g.month, g.day, g.hour, g.minute, g.second);
    g.timely = timely ? 1 : 0;
    ++g.rmcCount;
    gns = g;
  }
  void rmcAt(double ms, int hour, int minute, int second, int day, int month, int year, bool fix = true,
             bool timely = true) {
    at(ms, [=] { publishRmc(hour, minute, second, day, month, year, fix, timely); });
  }
  // An RMC of a receiver that has no time: empty time and date fields.
  static void publishNoTime() {
    GnsData g = gns;
    g.hour = 23, g.minute = 59, g.second = 59, g.day = 31, g.month = 12, g.year = 0;
    g.status = 0, g.valid = 0, g.timeKnown = 0;
    ++g.rmcCount;
    gns = g;
  }

  // The eight LED digits at `ms` as the mail so far has set them, each lit
  // point as a '.' after its digit.
  std::string ledShownAt(double ms) const {
    char digits[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    bool points[8] = {};
    for (const LedMail& m : led) {
      if (m.at > cyclesAt(ms)) {
        break;
      }
      int p = m.pos;
      for (char c : m.text) {
        if (c == '.') {
          if (p > 0 && p <= 8) points[p - 1] = true;
        } else if (p < 8) {
          digits[p] = c;
          points[p] = false;
          ++p;
        }
      }
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
      out.push_back(digits[i]);
      if (points[i]) out.push_back('.');
    }
    return out;
  }

  // The text of an LCD field at `ms`, "" before any.
  std::string lcdShownAt(double ms, int row, int col) const {
    std::string text;
    for (const LcdMail& m : lcd) {
      if (m.at <= cyclesAt(ms) && m.row == row && m.col == col) text = m.text;
    }
    return text;
  }

  std::vector<LedMail> ledBetween(double fromMs, double toMs) const {
    std::vector<LedMail> out;
    for (const LedMail& m : led) {
      if (m.at >= cyclesAt(fromMs) && m.at < cyclesAt(toMs)) {
        out.push_back(m);
      }
    }
    return out;
  }

  std::vector<LcdMail> lcdField(int row, int col) const {
    std::vector<LcdMail> out;
    for (const LcdMail& m : lcd) {
      if (m.row == row && m.col == col) {
        out.push_back(m);
      }
    }
    return out;
  }

  static std::vector<std::string> texts(const std::vector<LcdMail>& items) {
    std::vector<std::string> out;
    for (const LcdMail& m : items) {
      out.push_back(m.text);
    }
    return out;
  }

  // Rising edges of PB5, in ms.
  std::vector<double> pb5Rises() const {
    std::vector<double> out;
    for (const Edge& e : pb5) {
      if (e.level) {
        out.push_back(msOf(e.at));
      }
    }
    return out;
  }
};

TEST_F(ClockTest, BeforeTheFirstTimeDashesOnceASecondWithoutPps) {
  // No RMC has given a time yet, and no pulses: every 1000 passes the
  // second starts with dashes where the time would be, and no hundredths.
  bootClock();
  runUntilMs(2100);

  const std::vector<LedMail> starts = ledBetween(0, 2100);
  ASSERT_EQ(starts.size(), 3u);
  for (const LedMail& m : starts) {
    EXPECT_EQ(m.pos, 0);
    EXPECT_EQ(m.text, "------.--");
  }
  EXPECT_LT(starts[0].at, 2 * kTick);
  EXPECT_EQ(starts[1].at / kTick - starts[0].at / kTick, 1000u);
  EXPECT_EQ(starts[2].at / kTick - starts[1].at / kTick, 1000u);

  EXPECT_EQ(texts(lcdField(0, 12)), (std::vector<std::string>{"--:--:--", "--:--:--", "--:--:--"}));
  EXPECT_EQ(texts(lcdField(0, 0)), (std::vector<std::string>{"----/--/--  ", "----/--/--  "}));
  EXPECT_EQ(texts(lcdField(1, 15)), (std::vector<std::string>{"[---]", "[---]"}));
  EXPECT_EQ(texts(lcdField(3, 0)), (std::vector<std::string>{" 0.00000N,  0.00000E", " 0.00000N,  0.00000E"}));
  EXPECT_EQ(texts(lcdField(2, 12)), (std::vector<std::string>{"S00,F0,v", "S00,F0,v"}));
  for (const LcdMail& m : lcd) {
    EXPECT_EQ(m.cmd, 0);
  }
  EXPECT_TRUE(console.empty());

  // An RMC without a time changes nothing of that.
  at(2200, [] { publishNoTime(); });
  runUntilMs(3100);
  EXPECT_EQ(led.back().text, "------.--");
  EXPECT_EQ(lcdField(0, 12).back().text, "--:--:--");
}

TEST_F(ClockTest, FirstPassBeforeTheDisplayTasksOnlyPrintsItsNote) {
  // The display tasks create their queues only after the clock task's
  // first pass.
  boot([this] {
    createClockTask();
    createTask("displays", osPriorityIdle, [this] {
      osDelay(2);
      createLedConsumer();
      createLcdConsumer();
    });
  });
  runUntilMs(1100);
  EXPECT_EQ(consoleText(), "wait message 02\n");
  EXPECT_TRUE(ledBetween(0, 900).empty());
  EXPECT_TRUE(lcdField(0, 12).size() == 1 && lcdField(0, 12)[0].at > cyclesAt(1000));
  EXPECT_EQ(lcdField(3, 0).size(), 1u);
}

TEST_F(ClockTest, WithAFixTheLedShowsTheTimeThenHundredthsEvery10Ms) {
  // Local 21:34:58 and 21:34:59, then the minute ends: the seconds digits
  // belong to the second counted up to its last hundredth.
  bme280.state = 3;
  bme280.chipId = BME280::kChipIdBme280;
  bootClock();
  for (int k = 0; k < 3; ++k) {
    ppsAt(500.0 + 1000 * k);
    rmcAt(613.0 + 1000 * k, 12, 34, 57 + k, 1, 2, 19);
  }
  ppsAt(3500);
  runUntilMs(3600);

  const std::vector<LedMail> second = ledBetween(2500, 3500);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(second[0].pos, 0);
  EXPECT_EQ(second[0].text, "213459.00");
  EXPECT_LT(second[0].at - cyclesAt(2500), kTick);  // within the millisecond of the edge
  for (int k = 1; k < 100; ++k) {
    SCOPED_TRACE(k);
    char expected[8];
    std::snprintf(expected, sizeof expected, k <= 10 ? "59.%02d" : "59%02d", k);
    EXPECT_EQ(second[k].pos, 4);
    EXPECT_EQ(second[k].text, expected);
    // The edge falls on a tick: count k runs k ticks after it.
    const double after = msOf(second[k].at) - 2500;
    EXPECT_GE(after, 10.0 * k);
    EXPECT_LT(after, 10.0 * k + 1);
  }
  const std::vector<LedMail> next = ledBetween(3500, 3501);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "21.3500.00");
  // Dashes until the first RMC, whose time shows at once; then one text
  // at each edge.
  EXPECT_EQ(texts(lcdField(0, 12)),
            (std::vector<std::string>{"--:--:--", "--:--:--", "21:34:57", "21:34:58", "21:34:59", "21:35:00"}));
  EXPECT_GE(msOf(lcdField(0, 12)[2].at), 613);
  EXPECT_LT(msOf(lcdField(0, 12)[2].at), 616);
  // The readout runs at count 405, the position at 555; the LCD consumer
  // takes an item a tick.
  const std::vector<LcdMail> climate = lcdField(1, 0);
  ASSERT_EQ(climate.size(), 4u);  // counts 405 of the start-up pass and three edges
  EXPECT_GE(msOf(climate[3].at) - 2500, 405);
  EXPECT_LT(msOf(climate[3].at) - 2500, 406);
  const std::vector<LcdMail> position = lcdField(3, 0);
  ASSERT_EQ(position.size(), 3u);  // the edge at 500 came before the start-up count 555
  EXPECT_GE(msOf(position[2].at) - 2500, 555);
  EXPECT_LT(msOf(position[2].at) - 2500, 556);
  // PB5 rises at each taken edge and at each count 945.
  const std::vector<double> rises = pb5Rises();
  ASSERT_EQ(rises.size(), 7u);
  EXPECT_NEAR(rises[4], 2500, 0.01);
  EXPECT_GE(rises[5] - 2500, 945);
  EXPECT_LT(rises[5] - 2500, 946);
}

TEST_F(ClockTest, PpsAtCount700RestartsTheCountInsideATimingPulse) {
  // The LCD queue is missing, so the count-0 work prints its note: the
  // note's bytes show when that work ran.
  at(50, [] { publishRmc(10, 0, 0, 1, 2, 19); });  // local 19:00:00
  bootClock({true, false});
  runUntilMs(100);
  ASSERT_FALSE(led.empty());
  const double edge = msOf(led[0].at) + 700.5;  // the count-0 pass was at count 0
  ppsAt(edge);
  runUntilMs(edge + 1100);

  // PB5 pulses at a taken PPS notification and at count 945; the
  // start-up pass and the 945 before the edge are too early to show here.
  ASSERT_GE(pb5.size(), 4u);
  const engine::Cycles rise = pb5[0].at, fall = pb5[1].at;  // the PPS pulse
  ASSERT_TRUE(pb5[0].level && !pb5[1].level);
  EXPECT_GE(rise, cyclesAt(edge));
  EXPECT_LT(rise - cyclesAt(edge), kTick / 10);  // the task runs at once, not at the next tick

  std::vector<engine::Cycles> notes;  // first byte of each count-0 note
  std::string text;
  engine::Cycles first = 0;
  for (const ConsoleByte& b : console) {
    if (text.empty()) {
      first = b.at;
    }
    text.push_back(b.byte);
    if (b.byte == '\n') {
      if (text == "wait message 02\n") {
        notes.push_back(first);
      }
      text.clear();
    }
  }
  bool noteInsidePulse = false;
  for (engine::Cycles n : notes) {
    noteInsidePulse |= n > rise && n < fall;
  }
  EXPECT_TRUE(noteInsidePulse);

  // The count restarts at the edge: hundredths count from .01 again, and the
  // next count 945 comes 945 ms after the edge, not 245.
  const std::vector<LedMail> after = ledBetween(edge, edge + 25);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[0].text, "190001.00");  // an edge past count 500 begins a new second
  EXPECT_EQ(after[1].text, "01.01");
  EXPECT_EQ(after[2].text, "01.02");
  EXPECT_GE(after[0].at, fall);
  EXPECT_TRUE(pb5[2].level);
  EXPECT_GE(msOf(pb5[2].at) - edge, 945);
  EXPECT_LT(msOf(pb5[2].at) - edge, 946);
}

TEST_F(ClockTest, AnEdgeJustAfterAWrapStartsTheSameSecondAgain) {
  at(50, [] { publishRmc(10, 0, 0, 1, 2, 19); });  // local 19:00:00
  bootClock();
  runUntilMs(100);
  ASSERT_FALSE(led.empty());
  const double wrap = msOf(led[0].at) + 1000;  // count 1000 wraps to 0 here
  ppsAt(wrap + 0.6);
  ppsAt(wrap + 1000.6);
  runUntilMs(wrap + 1020);
  std::vector<LedMail> starts;
  for (const LedMail& m : ledBetween(wrap - 1, wrap + 1020)) {
    if (m.pos == 0) {
      starts.push_back(m);
    }
  }
  // The wrap counts the second on, the edge re-aligns it: one second, not two.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_LT(starts[1].at - starts[0].at, 2 * kTick);
  EXPECT_EQ(starts[0].text, "190001.00");
  EXPECT_EQ(starts[1].text, "190001.00");
  EXPECT_EQ(starts[2].text, "19.0002.00");
}

TEST_F(ClockTest, WithoutAFixTwoAgreeingRmcsGiveTheTimeWithTheDashesOnly) {
  bootClock();
  for (int k = 0; k < 3; ++k) {
    ppsAt(500.0 + 1000 * k);
    rmcAt(613.0 + 1000 * k, 10, 0, k, 1, 2, 19, false);  // time, but status V
  }
  runUntilMs(3400);
  // The start-up pass, the first edge (no time yet), the next one (one RMC
  // without a fix is not enough), the second RMC's time at once, then the
  // edge after it; no hundredths at all.
  const std::vector<std::string> expected = {"------.--", "------.--", "------.--", "190001.--", "19.0002.--"};
  ASSERT_EQ(led.size(), expected.size());
  for (std::size_t i = 0; i < led.size(); ++i) {
    EXPECT_EQ(led[i].pos, 0);
    EXPECT_EQ(led[i].text, expected[i]);
  }
  EXPECT_NEAR(msOf(led[3].at), 1613, 2.0);
  EXPECT_EQ(texts(lcdField(2, 12)).back(), "S00,F0,v");
  EXPECT_EQ(texts(lcdField(0, 12)).back(), "19:00:02");
}

TEST_F(ClockTest, TheNewDateComesOnlyOnceItsSecondHasBegun) {
  bootClock();
  for (int k = 0; k < 3; ++k) {
    ppsAt(500.0 + 1000 * k);
  }
  rmcAt(613, 14, 59, 58, 31, 12, 19);
  rmcAt(1613, 14, 59, 59, 31, 12, 19);
  runUntilMs(2600);

  const std::vector<LcdMail> date = lcdField(0, 0), weekday = lcdField(1, 15), time = lcdField(0, 12);
  ASSERT_GE(date.size(), 3u);
  ASSERT_EQ(date.size(), weekday.size());
  EXPECT_EQ(date.front().text, "2019/12/31  ");  // right after the first RMC
  EXPECT_LT(msOf(date.front().at) - 613, 3);
  // At count 945 of 23:59:59 the line is this second's, not the next's.
  EXPECT_EQ(date[date.size() - 2].text, "2019/12/31  ");
  EXPECT_NEAR(msOf(date[date.size() - 2].at), 2445, 1.5);
  EXPECT_EQ(date.back().text, "2020/01/01  ");
  EXPECT_EQ(weekday.back().text, "[Wed]");
  EXPECT_EQ(time.back().text, "00:00:00");
  EXPECT_LT(time.back().at - cyclesAt(2500), 2 * kTick);
  // The new date and weekday follow the new second's time, within a few ms.
  EXPECT_GT(date.back().at, time.back().at);
  EXPECT_LT(weekday.back().at - cyclesAt(2500), 5 * kTick);
  const std::vector<LedMail> start = ledBetween(2500, 2501);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].text, "00.0000.00");
}

struct PositionCase {
  GnsData fix;
  const char* position;
  const char* status;
};

GnsData position(uint8_t latDeg, uint8_t latMin, uint32_t latFrac, uint8_t latNS, uint8_t lonDeg, uint8_t lonMin,
                 uint32_t lonFrac, uint8_t lonEW, uint8_t numSat, uint8_t fixQuality, uint8_t status) {
  GnsData g{};
  g.latDeg = latDeg;
  g.latMin = latMin;
  g.latMinFrac = latFrac;
  g.latNS = latNS;
  g.lonDeg = lonDeg;
  g.lonMin = lonMin;
  g.lonMinFrac = lonFrac;
  g.lonEW = lonEW;
  g.numSat = numSat;
  g.fixQuality = fixQuality;
  g.status = status;
  g.valid = status;
  return g;
}

TEST_F(ClockTest, PositionAndStatusLinesAtCount555) {
  const PositionCase cases[] = {
      {position(35, 41, 12345, 0, 139, 45, 0, 2, 8, 1, 1), "35.68539N,139.75000E", "S08,F1,A"},
      {position(35, 41, 12345, 1, 139, 45, 0, 3, 8, 1, 0), "35.68539S,139.75000W", "S08,F1,v"},
      {position(0, 0, 59, 0, 0, 0, 60, 2, 12, 2, 1), " 0.00000N,  0.00001E", "S12,F2,A"},
      {position(89, 59, 99999, 0, 179, 59, 99999, 2, 0, 0, 1), "89.99999N,179.99999E", "S00,F0,A"},
      // Out of range the line is cut at the item's 20 characters.
      {position(200, 165, 166665, 1, 231, 165, 166665, 3, 165, 15, 1), "200.277777S,231.2777", "S165,F15,A"},
  };
  bootClock();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // No PPS: count 555 falls at about 556 ms into each 1000-pass second.
    at(100 + 1000.0 * i, [fix = cases[i].fix, i] {
      // With the time of the second it comes in, so the status shows what
      // the receiver says.
      GnsData g = fix;
      g.hour = 10, g.second = static_cast<uint8_t>(i), g.day = 1, g.month = 2, g.year = 19, g.timeKnown = 1;
      g.utcSeconds = secondsSince2000(19, 2, 1, 10, 0, g.second);
      g.timely = 1;
      g.rmcCount = static_cast<uint8_t>(gns.rmcCount + 1);
      gns = g;
    });
  }
  runUntilMs(1000.0 * std::size(cases));
  const std::vector<LcdMail> lines = lcdField(3, 0), status = lcdField(2, 12);
  ASSERT_EQ(lines.size(), std::size(cases));
  ASSERT_EQ(status.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].position);
    EXPECT_EQ(lines[i].text, cases[i].position);
    EXPECT_EQ(status[i].text, cases[i].status);
  }
}

TEST_F(ClockTest, MissingQueuesCostOnlyTheirUpdatesWithEachSitesNote) {
  bme280.state = 3;  // the readout's lines are tried too
  bme280.chipId = BME280::kChipIdBme280;
  bootClock({false, false});
  runUntilMs(1600);
  EXPECT_EQ(consoleText(),
            "wait message 02\nwait message 1\nwait message 2\nwait message 03\nwait message 04\n"
            "wait message 06\nwait message 07\nwait message 02\nwait message 1\nwait message 2\n"
            "wait message 03\nwait message 04\n");
}

TEST_F(ClockTest, WhileTheLcdTaskWaitsTheClockKeepsItsTextsAndSendsThemFresh) {
  // The LCD task in its splash until 2500 ms. The clock's texts (the
  // readout's included) would show a passed second there: it keeps them,
  // refuses nothing and prints no note, and sends every field afresh once
  // the task takes texts.
  bme280.state = 3;
  bme280.chipId = BME280::kChipIdBme280;
  bme280.temperature = 2345;
  bme280.humidity = 4567;
  bme280.pressure = 101325;
  bootClock({true, true, 2500});
  for (int k = 0; k < 3; ++k) {
    ppsAt(1000.0 + 1000 * k);
    rmcAt(1113.0 + 1000 * k, 12, 0, k, 1, 2, 19);
  }
  runUntilMs(3100);
  EXPECT_EQ(consoleText(), "");
  ASSERT_GE(lcd.size(), 7u);
  std::vector<std::pair<int, int>> fields;
  for (std::size_t i = 0; i < 7; ++i) {
    fields.push_back({lcd[i].row, lcd[i].col});
    EXPECT_GE(lcd[i].at, cyclesAt(2500)) << i;
    EXPECT_LT(lcd[i].at, cyclesAt(2515)) << i;
  }
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields, (std::vector<std::pair<int, int>>{{0, 0}, {0, 12}, {1, 0}, {1, 15}, {2, 0}, {2, 12}, {3, 0}}));
  EXPECT_EQ(lcdShownAt(2515, 0, 12), "21:00:01");
  EXPECT_EQ(lcdShownAt(2515, 0, 0), "2019/02/01  ");
  EXPECT_EQ(lcdShownAt(2515, 2, 12), "S00,F0,A");
  EXPECT_EQ(lcdShownAt(2515, 2, 0), "1013.25hPa");
  EXPECT_EQ(lcdShownAt(3005, 0, 12), "21:00:02");
}

TEST_F(ClockTest, FullLcdQueueSkipsUpdatesAndDeliversTheRestInOrder) {
  bme280.state = 3;
  bme280.chipId = BME280::kChipIdBme280;
  bme280.temperature = 2345;
  bme280.humidity = 4567;
  bme280.pressure = 101325;
  // An LCD task that has taken texts and then stops taking: the queue
  // fills.
  boot([this] {
    createLedConsumer();
    createLcdConsumer(2500);
    SC1602TakesTexts = true;
    createClockTask();
  });
  runUntilMs(2700);
  // Eight items fit: time, climate, pressure, position, status, date,
  // weekday, then the next second's time. The rest of that second fails.
  EXPECT_EQ(consoleText(),
            "wait message 1\nwait message 2\nwait message 03\nwait message 04\nwait message 06\n"
            "wait message 07\nwait message 02\nwait message 1\nwait message 2\n");
  ASSERT_GE(lcd.size(), 10u);
  const std::vector<std::pair<int, int>> expected = {{0, 12}, {1, 0}, {2, 0}, {3, 0}, {2, 12},
                                                      {0, 0},  {1, 15}, {0, 12}, {3, 0}, {2, 12}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::make_pair(static_cast<int>(lcd[i].row), static_cast<int>(lcd[i].col)), expected[i]);
  }
  EXPECT_EQ(lcd[1].text, " 23.45\x08,45.67%");
  EXPECT_EQ(lcd[2].text, "1013.25hPa");
  EXPECT_GE(lcd[8].at, cyclesAt(2550));  // the first update after the consumer woke
}

// What a scripted receiver does, second by second: second k's edge is due
// at 1000 + 1000 k ms and its RMC rmcDelay + k rmcGrowth ms later
// (sentences keep to the receiver's own second, whatever its edge does).
struct Moment {
  double ms;
  const char* led;
  const char* time;            // the LCD time
  const char* date = nullptr;  // the LCD date, when it matters
  char status = 0;             // the status letter, when it matters
};

struct Script {
  const char* name;
  const char* start;  // UTC of second 0
  int seconds;
  std::vector<int> lostRmc = {};
  std::vector<int> noTimeRmc = {};  // RMC with empty time and date
  std::vector<int> noEdge = {};
  std::vector<std::pair<int, double>> shiftedEdge = {};  // second, ms
  int leapAfter = -1;  // that second is 23:59:59 and a leap second follows
  std::vector<Moment> moments = {};
  double rmcDelay = 113;
  double rmcGrowth = 0;  // each RMC this much later than the one before: a line too slow for the output
  std::vector<std::pair<int, long long>> jump = {};  // from that second on, the receiver's time moves by so many s
  std::vector<int> notValidRmc = {};                 // status V (with a time)
  std::vector<int> untimelyRmc = {};                 // on a line that has not paused for a second
};

bool among(const std::vector<int>& list, int k) { return std::find(list.begin(), list.end(), k) != list.end(); }

// Seconds of the day of a time text, hh:mm:ss or the LED's hhmmss (points
// left out); second 60 counts as the next minute's first.
int secondOfDay(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c >= '0' && c <= '9') t.push_back(c);
  }
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(2, 2)) * 60 + std::stoi(t.substr(4, 2));
}

// Seconds from one shown time to the next, across midnight and a leap second.
int stepBetween(const std::string& from, const std::string& to) {
  const bool fromLeap = from.find("60") == from.size() - 2 || from.find(":60") != std::string::npos;
  return (secondOfDay(to) - secondOfDay(from) + 86400) % 86400 + (fromLeap ? 1 : 0);
}

bool withHundredths(const std::string& led) { return led.find("--") == std::string::npos; }

TEST_F(ClockTest, ReceiverScriptsShowTheTrueSecondOnceAndInOrder) {
  const long long kCentury = 3155760000LL;  // 2000-01-01 to 2100-01-01
  const Script scripts[] = {
      {"clean, across local midnight and the year", "2019-12-31T14:59:57Z", 5, {}, {}, {}, {}, -1,
       {{1125, "23595712", "23:59:57", "2019/12/31  ", 0},  // the first RMC's time at once
        {2975, "23.595897", "23:59:58"},                   // seconds of the second counted
        {3975, "23595997", "23:59:59", "2019/12/31  "},    // no date before its second
        {4505, "00.000050", "00:00:00", "2020/01/01  ", 'A'}}},
      {"one RMC lost", "2019-02-01T12:00:00Z", 5, {2}, {}, {}, {}, -1,
       {{3505, "21.000250", "21:00:02"}, {4505, "21000350", "21:00:03", nullptr, 'A'}}},
      {"an edge 300 ms late", "2019-02-01T12:00:00Z", 5, {}, {}, {}, {{2, 300}}, -1,
       {{3205, "21.000220", "21:00:02"}, {3505, "21.000220", "21:00:02"}, {4505, "21000350", "21:00:03"}}},
      {"an edge 300 ms early", "2019-02-01T12:00:00Z", 5, {}, {}, {}, {{2, -300}}, -1,
       {{2605, "21000160", "21:00:01"}, {3505, "21.000280", "21:00:02"}, {4505, "21000350", "21:00:03"}}},
      {"pulses stop and come back", "2019-02-01T12:00:00Z", 7, {}, {}, {2, 3, 4}, {}, -1,
       {{3505, "21.000250", "21:00:02"}, {5505, "21.000450", "21:00:04", nullptr, 'A'},
        {6505, "21000550", "21:00:05"}}},
      {"the receiver loses the time and regains it", "2019-02-01T12:00:00Z", 7, {}, {2, 3, 4}, {2, 3, 4}, {}, -1,
       {{3505, "21.0002.--", "21:00:02"},  // the marks go at once
        {4505, "210003.--", "21:00:03", nullptr, 'v'},
        {5505, "21.0004.--", "21:00:04", "2019/02/01  ", 'v'},
        {6505, "21000550", "21:00:05"}}},
      {"the receiver falls silent", "2019-02-01T12:00:00Z", 8, {2, 3, 4, 5}, {}, {}, {}, -1,
       {{4505, "21000350", "21:00:03", nullptr, 'A'},  // one lost RMC is no holdover yet
        {5505, "21.0004.--", "21:00:04"},
        {6505, "210005.--", "21:00:05", nullptr, 'v'},
        {7505, "21.000650", "21:00:06"}}},
      // A line slower than the receiver's output: each RMC later, from the
      // second after its own on. The count stays, confirmed.
      {"RMCs later and later", "2019-02-01T12:00:00Z", 9, {}, {}, {}, {}, -1,
       {{4505, "21000350", "21:00:03", nullptr, 'A'},
        {6505, "21000550", "21:00:05", nullptr, 'A'},
        {8505, "21000750", "21:00:07", nullptr, 'A'},
        {9505, "21.000850", "21:00:08"}},
       113, 250},
      // A receiver that jumps: its time is taken once the next RMC agrees
      // with it; the count, marked, until then.
      {"a receiver that jumps ahead", "2019-02-01T12:00:00Z", 7, {}, {}, {}, {}, -1,
       {{4605, "210003.--", "21:00:03", nullptr, 'v'},
        {5505, "21000950", "21:00:09"},
        {6605, "21.001060", "21:00:10", nullptr, 'A'}},
       113, 0, {{3, 5}}},
      {"a receiver that jumps back further than an RMC is ever late", "2019-02-01T12:00:20Z", 7, {}, {}, {}, {},
       -1, {{4605, "210023.--", "21:00:23", nullptr, 'v'}, {5505, "21.001250", "21:00:12"},
        {6605, "21001360", "21:00:13", nullptr, 'A'}},
       113, 0, {{3, -12}}},
      {"a not-valid time never replaces a valid one", "2019-02-01T12:00:00Z", 7, {}, {}, {}, {}, -1,
       {{3505, "21.0002.--", "21:00:02"}, {4605, "210003.--", "21:00:03", nullptr, 'v'},
        {6605, "21000560", "21:00:05", nullptr, 'A'}},
       113, 0, {{2, 3600}, {5, -3600}}, {2, 3, 4}},
      {"a leap second", "2016-12-31T23:59:58Z", 5, {}, {}, {}, {}, 1,
       {{2505, "08595950", "08:59:59", "2017/01/01  "},
        {3025, "085959.--", "08:59:59"},  // the month's last second is over: which comes?
        {3505, "08.596050", "08:59:60", "2017/01/01  "},
        {4505, "09.000050", "09:00:00", "2017/01/01  "},
        {5505, "09000150", "09:00:01"}}},
      {"a month's end without one", "2016-11-30T23:59:58Z", 4, {}, {}, {}, {}, -1,
       {{3025, "085959.--", "08:59:59"}, {3505, "09.000050", "09:00:00", "2016/12/01  ", 'A'}}},
      // Without the RMC that tells, the next second is taken to be 00:00:01
      // (no leap second), marked until an RMC agrees.
      {"a month's end with its RMC lost", "2016-11-30T23:59:58Z", 5, {2}, {}, {}, {}, -1,
       {{3505, "085959.--", "08:59:59"}, {4025, "090001.--", "09:00:01"}, {4605, "09000160", "09:00:01", nullptr, 'A'}}},
      {"a month's end in holdover", "2016-11-30T23:59:55Z", 7, {1, 2, 3, 4, 5, 6}, {}, {}, {}, -1,
       {{5505, "085959.--", "08:59:59"}, {6025, "09.0000.--", "09:00:00"}}},
      // RMCs come late, so the month's last second cannot be held for them;
      // the 23:59:60 that comes a second late finds the count a second
      // ahead: it keeps its second once, and never goes back.
      {"a late 23:59:60 the count went past", "2016-12-31T23:59:56Z", 8, {}, {}, {}, {}, 3,
       {{5505, "09.0000.--", "09:00:00"},
        {6505, "090001.--", "09:00:01"},
        {7505, "090001.--", "09:00:01"},
        {8605, "09.000260", "09:00:02", nullptr, 'A'}},
       113, 450},
      // A line full since before the clock started: its RMCs, two seconds
      // late, cannot be placed in their seconds, and none is taken until
      // the line has paused.
      {"a line full from the start", "2019-02-01T12:00:00Z", 6, {}, {}, {}, {}, -1,
       {{3505, "------.--", "--:--:--"}, {4605, "21000360", "21:00:03", nullptr, 'A'},
        {5505, "21.000450", "21:00:04"}},
       113, 0, {{0, -2}, {3, 2}}, {}, {0, 1, 2}},
      // The two-digit year ends with 2099: no time past it, and none of
      // 2000 after it.
      {"the calendar's end", "2099-12-31T14:59:58Z", 5, {}, {}, {}, {}, -1,
       {{1505, "23.595850", "23:59:58", "2099/12/31  "},
        {2505, "23595950", "23:59:59"},
        {3505, "------.--", "--:--:--", "----/--/--  "},
        {5505, "------.--", "--:--:--", "----/--/--  "}},
       113, 0, {{3, -kCentury}}},
      {"a receiver past the calendar", "2099-12-31T23:59:58Z", 4, {}, {}, {}, {}, -1,
       {{1505, "------.--", "--:--:--", "----/--/--  "}, {4505, "------.--", "--:--:--", "----/--/--  "}},
       113, 0, {{2, -kCentury}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    SetUp();
    std::tm start{};
    ASSERT_NE(strptime(script.start, "%Y-%m-%dT%H:%M:%SZ", &start), nullptr);
    const std::time_t first = timegm(&start);
    bootClock();
    long long jumped = 0;
    for (int k = 0; k < script.seconds; ++k) {
      const double due = 1000.0 + 1000 * k;
      const double rmcAfter = script.rmcDelay + script.rmcGrowth * k;
      for (const auto& jump : script.jump) {
        jumped += jump.first == k ? jump.second : 0;
      }
      if (!among(script.noEdge, k)) {
        double edge = due;
        for (const auto& shift : script.shiftedEdge) {
          edge += shift.first == k ? shift.second : 0;
        }
        ppsAt(edge);
      }
      if (among(script.lostRmc, k)) {
        continue;
      }
      if (among(script.noTimeRmc, k)) {
        at(due + rmcAfter, [] { publishNoTime(); });
        continue;
      }
      std::time_t label = static_cast<std::time_t>(first + k + jumped);
      std::tm t{};
      if (script.leapAfter >= 0 && k > script.leapAfter) {
        label -= 1;  // the receiver's count is a second behind after the leap second
      }
      gmtime_r(&label, &t);
      if (k == script.leapAfter + 1 && script.leapAfter >= 0) {
        label = first + script.leapAfter;
        gmtime_r(&label, &t);
        t.tm_sec = 60;
      }
      rmcAt(due + rmcAfter, t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday, t.tm_mon + 1, t.tm_year - 100,
            !among(script.notValidRmc, k), !among(script.untimelyRmc, k));
    }
    runUntilMs(1000.0 * (script.seconds + 1));

    for (const Moment& m : script.moments) {
      SCOPED_TRACE(m.ms);
      EXPECT_EQ(ledShownAt(m.ms), m.led);
      EXPECT_EQ(lcdShownAt(m.ms, 0, 12), m.time);
      if (m.date != nullptr) {
        EXPECT_EQ(lcdShownAt(m.ms, 0, 0), m.date);
      }
      if (m.status != 0) {
        EXPECT_EQ(lcdShownAt(m.ms, 2, 12).back(), m.status);
      }
    }
    // A time marked valid goes on by one second at a time: it never steps
    // back, skips or comes again a second later. A time that changes
    // otherwise (the receiver's, taken after a jump) comes only after one
    // shown with "--", and a second kept past its end is marked.
    std::vector<LedMail> starts;
    for (const LedMail& m : led) {
      if (m.pos == 0 && m.text != "------.--") starts.push_back(m);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
      const LedMail &a = starts[i - 1], &b = starts[i];
      SCOPED_TRACE(a.text + " then " + b.text + " at " + std::to_string(msOf(b.at)) + " ms");
      const int step = stepBetween(a.text, b.text);
      if (step == 0 && b.at - a.at > 900 * kTick) {
        EXPECT_FALSE(withHundredths(b.text));
      } else if (step != 0 && step != 1) {
        EXPECT_FALSE(withHundredths(a.text));
      }
    }
    // The LCD time follows the LED's: a step other than one second only
    // where the LED showed "--" since the text before (the LED task takes
    // the same second's text a little before the LCD task).
    const std::vector<LcdMail> times = lcdField(0, 12);
    for (std::size_t i = 1; i < times.size(); ++i) {
      const LcdMail &a = times[i - 1], &b = times[i];
      if (a.text == "--:--:--" || b.text == "--:--:--" || a.text == b.text || stepBetween(a.text, b.text) == 1) {
        continue;
      }
      bool marked = false;
      for (const LedMail& m : starts) {
        marked |= m.at + 2 * kTick >= a.at && m.at <= b.at && !withHundredths(m.text);
      }
      EXPECT_TRUE(marked) << a.text << " then " << b.text << " at " << msOf(b.at) << " ms";
    }
  }
}

// A stand-in interrupt on another line, calling the PPS callback with any pin.
uint16_t calledPin;
void otherLineHandler() { HAL_GPIO_EXTI_Callback(calledPin); }

struct CallbackCase {
  const char* what;
  uint16_t pin;
  bool clockHandle;
  bool heartbeatHandle;
  osPriority heartbeatPriority;
};

TEST_F(ClockTest, PpsCallbackChecksThePinSkipsNullHandlesAndYieldsToWokenTasks) {
  const CallbackCase cases[] = {
      {"PPS pin, both tasks", GPIO_PIN_4, true, true, osPriorityHigh},
      {"another pin", GPIO_PIN_3, true, true, osPriorityHigh},
      {"clock task not created yet", GPIO_PIN_4, false, true, osPriorityHigh},
      {"no task created yet", GPIO_PIN_4, false, false, osPriorityHigh},
  };
  const double kCall = 300.25;
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    calledPin = c.pin;
    engine::Cycles heartbeatWoke = 0;
    uint32_t heartbeatCount = 0;
    boot([&] {
      mcu::cpuCore().setHandler(EXTI3_IRQn, otherLineHandler);
      HAL_NVIC_SetPriority(EXTI3_IRQn, 5, 0);
      HAL_NVIC_EnableIRQ(EXTI3_IRQn);
      createLedConsumer();
      createLcdConsumer();
      if (c.clockHandle) {
        createClockTask();
      } else {
        const osThreadDef_t def{"clockTask", TaskClock, osPriorityNormal, 0, 512};
        osThreadCreate(&def, nullptr);  // running, but its handle not stored yet
      }
      osThreadId heartbeat = createTask("defaultTask", c.heartbeatPriority, [&] {
        for (;;) {
          const uint32_t n = ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
          heartbeatWoke = now();
          heartbeatCount += n;
        }
      });
      if (c.heartbeatHandle) {
        defaultTaskHandle = heartbeat;
      }
    });
    at(kCall, [] { mcu::cpuCore().setPending(EXTI3_IRQn); });
    runUntilMs(1500);

    const bool pps = c.pin == GPIO_PIN_4;
    ASSERT_FALSE(pc13.empty());  // the set-up drove it high
    EXPECT_EQ(pc13.size(), pps ? 2u : 1u);
    if (pps) {
      EXPECT_FALSE(pc13.back().level);
      EXPECT_EQ(pc13.back().at / 100, cyclesAt(kCall) / 100);
    }
    EXPECT_EQ(heartbeatCount, pps && c.heartbeatHandle ? 1u : 0u);
    if (heartbeatCount > 0) {
      EXPECT_LT(heartbeatWoke - cyclesAt(kCall), kTick / 10) << "woken task outranks the interrupted one";
    }
    // A notified clock task restarts its count: its next count 945 comes
    // 945 ms after the call instead of at about 946 ms.
    const std::vector<double> rises = pb5Rises();
    const bool restarted = pps && c.clockHandle;
    ASSERT_EQ(rises.size(), restarted ? 2u : 1u);
    if (restarted) {
      EXPECT_NEAR(rises[0], kCall, 0.1);
      EXPECT_NEAR(rises[1], kCall + 946, 1.5);
    } else {
      EXPECT_NEAR(rises[0], 946, 1.5);
    }
  }
}

}  // namespace
}  // namespace timekeeping
