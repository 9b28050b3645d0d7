// From power-on to the first complete screen: console banner and address
// scan, the LCD splash, the cleared screen and the first full screen.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_support.h"

namespace e2e {
namespace {

const char* const kStart = "2021-06-15T03:04:50Z";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> waitMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& l : lines) {
    if (startsWith(l, "wait message")) found.push_back(l);
  }
  return found;
}

TEST(StartUp, ConsoleShowsBannerScanReportAndOneEarlyTimeNote) {
  // In 100 ms the LCD queue can hold no more than the sensor task's two
  // command items, so a note now means the queue did not exist yet.
  SimRun run = runSim({"--duration", "100ms", "--start", kStart});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.console.find('\0'), std::string::npos) << "the console file is plain text";
  std::vector<std::string> lines = consoleLines(run.console);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "SC1602 + BME280 STM32F103C8T6 FreeRTOS");
  EXPECT_FALSE(lines[3].empty());  // the maker's notice

  std::vector<std::string> rest(lines.begin() + 4, lines.end());
  const std::vector<std::string> scan = {
      "-- I2C Address scan start --",
      "address found -> 0x27,  Please use slave address 0x4E for the SW_I2C class.",
      "-- I2C Address scan end --",
  };
  std::vector<std::string> scanSeen;
  std::copy_if(rest.begin(), rest.end(), std::back_inserter(scanSeen),
               [](const std::string& l) { return !startsWith(l, "wait message"); });
  EXPECT_EQ(scanSeen, scan);
  EXPECT_EQ(waitMessages(rest), std::vector<std::string>{"wait message 02"});
}

TEST(StartUp, SplashForAboutFourSecondsThenClearedThenTheFullScreen) {
  const std::int64_t start = unixFromIso(kStart);
  SimRun run = runSim({"--duration", "9s", "--start", kStart, "--snapshot-every", "50ms", "--snapshot-phase", "25ms"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 180u);

  auto isSplash = [](const nlohmann::json& s) {
    return lcdRow(s, 0) == "SC2004+BME280+GPS   " && lcdRow(s, 1) == " GPS U-blox NEO-M8N " &&
           lcdRow(s, 2) == "   Morvandelquist   " && startsWith(lcdRow(s, 3), "V1.0.0");
  };
  auto isBlank = [](const nlohmann::json& s) {
    for (int r = 0; r < 4; ++r) {
      if (lcdRow(s, r) != std::string(20, ' ')) return false;
    }
    return true;
  };
  auto tOf = [](const nlohmann::json& s) { return s["t_ms"].get<std::uint64_t>(); };

  auto firstSplash = std::find_if(run.snapshots.begin(), run.snapshots.end(), isSplash);
  ASSERT_NE(firstSplash, run.snapshots.end());
  EXPECT_LE(tOf(*firstSplash), 350u);  // power-up wait, initialisation, glyphs and four lines on a standard-mode bus
  auto splashEnd = std::find_if_not(firstSplash, run.snapshots.end(), isSplash);
  ASSERT_NE(splashEnd, run.snapshots.end());
  EXPECT_GE(tOf(*splashEnd), 4075u);  // the splash has stood for about 4.1 s
  EXPECT_LE(tOf(*splashEnd), 4475u);  // after some 250 ms of standard-mode bus time for glyphs and splash

  auto blankEnd = std::find_if_not(splashEnd, run.snapshots.end(), isBlank);
  ASSERT_NE(blankEnd, run.snapshots.end());
  EXPECT_GE(tOf(*blankEnd) - tOf(*splashEnd), 950u);  // a second's pause after the clear

  auto firstFull = std::find_if(blankEnd, run.snapshots.end(),
                                [&](const nlohmann::json& s) { return screenOf(s) == defaultScreenAt(start, tOf(s)); });
  ASSERT_NE(firstFull, run.snapshots.end());
  EXPECT_LE(tOf(*firstFull), 7500u);
  // The clock keeps its texts through the LCD task's waits and sends them
  // afresh once the task takes texts: every field is written at once after
  // the clear's pause, not at its next moment in the second.
  EXPECT_LE(tOf(*firstFull) - tOf(*blankEnd), 400u);
  // Nothing was refused while the queue had room: the one note is the
  // first pass's, before the LCD task created its queue.
  EXPECT_EQ(waitMessages(consoleLines(run.console)), std::vector<std::string>{"wait message 02"});
  // Nothing sent during the splash or the clear's pauses shows up late:
  // each field is blank until its true text comes, every field within a
  // second of the clear's pause (and a snapshot's step).
  EXPECT_EQ(staleScreenFaults(run, start, 2150), std::vector<std::string>{});
  for (auto s = firstFull; s != run.snapshots.end(); ++s) {
    ASSERT_EQ(screenOf(*s), defaultScreenAt(start, tOf(*s))) << "t=" << tOf(*s);
  }
  for (const nlohmann::json& s : run.snapshots) {
    EXPECT_EQ(s["violations"], 0) << "t=" << tOf(s);
    // The heartbeat LED stays on (PC13 low) from the pin set-up until the
    // 100 ms flash of the first pulse, at 1 s, is over.
    if (tOf(s) < 1100) {
      EXPECT_EQ(s["pc13"], 0) << "t=" << tOf(s);
    }
  }
  EXPECT_EQ((*run.at(1125))["pc13"], 1);
}

}  // namespace
}  // namespace e2e
