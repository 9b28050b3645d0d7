// Reading GPSD-format NMEA logs: comments, binary bytes, epochs, pacing,
// and the errors for files that cannot serve.
#include "devices/nmea_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "devices/gnss_receiver.h"

namespace {

using devices::NmeaLog;
using namespace std::string_literals;

// The s suffix makes this a std::string of the full length, so the 0x00 inside the binary frame
// does not end the log early. Four RMC sentences are in it, one without a time.
const std::string kLog =
    "# Name: test\n"
    "$GNGLL,4404.14066,N,12118.85481,W,235958.00,A,A*66\r\n"
    "# a comment inside the stream\n"
    "$GNRMC,235959.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76\r\n"
    "\xb5\x62\x01\x07#\n\x00\x01"  // a binary frame, with a '#' and a line feed inside
    "$GNGGA,235959.00,4404.14063,N,12118.85478,W,1,12,0.91,1147.2,M,-21.3,M,,*44\r\n"
    "# between epochs\r\n"
    "$GPRMC,000001.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76\r\n"
    "$GNRMC,,V,,,,,,,,,,N*4D\r\n"
    "$GNRMC,000002.00,V,,,,,,,,,,N*4D\r\n"s;

TEST(NmeaLog, DropsCommentLinesKeepsEverythingElseAndCutsAtEachRmc) {
  const NmeaLog log = NmeaLog::parse(kLog);
  EXPECT_EQ(log.preamble(), "$GNGLL,4404.14066,N,12118.85481,W,235958.00,A,A*66\r\n");
  ASSERT_EQ(log.epochs().size(), 4u);
  const auto& first = log.epochs()[0];
  EXPECT_EQ(first.rmc, "$GNRMC,235959.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76");
  EXPECT_EQ(first.gga, "$GNGGA,235959.00,4404.14063,N,12118.85478,W,1,12,0.91,1147.2,M,-21.3,M,,*44");
  EXPECT_EQ(first.bytes, first.rmc + "\r\n" + "\xb5\x62\x01\x07#\n\x00\x01"s + first.gga + "\r\n");
  EXPECT_EQ(log.epochs()[1].rmc.substr(0, 6), "$GPRMC");
  EXPECT_EQ(log.epochs()[1].gga, "");
  EXPECT_EQ(log.epochs()[2].rmcSecondOfDay, std::nullopt);
  EXPECT_EQ(log.epochs()[3].rmcSecondOfDay, 2);
  // 23:59:59 to 00:00:01 over midnight: two seconds, the log's period; the
  // epoch without a time one period after it, and the last one after that
  // although its time is only a second on.
  std::vector<std::int64_t> at;
  for (const auto& e : log.epochs()) at.push_back(e.atMs);
  EXPECT_EQ(at, (std::vector<std::int64_t>{0, 2000, 4000, 6000}));
  EXPECT_TRUE(log.jumps().empty());
}

// A log of RMCs at these times (empty: no time), one to an epoch.
NmeaLog logOf(const std::vector<std::string>& times) {
  std::string text;
  for (const std::string& t : times) text += devices::nmeaSentence("GPRMC," + t + ",A") + "\r\n";
  return NmeaLog::parse(text);
}

TEST(NmeaLog, PacedByItsOwnTimes) {
  struct Case {
    const char* name;
    std::vector<std::string> times;
    std::int64_t periodMs;
    std::vector<std::int64_t> atMs;  // each epoch after the first one's whole second
    std::size_t jumps;
  };
  const Case cases[] = {
      {"1 Hz, over midnight", {"235958.00", "235959.00", "000000.00"}, 1000, {0, 1000, 2000}, 0},
      {"over a leap second", {"235959", "235960", "000000"}, 1000, {0, 1000, 2000}, 0},
      {"2 Hz", {"152505.00", "152505.50", "152506.00", "152506.50"}, 500, {0, 500, 1000, 1500}, 0},
      {"5 Hz from a fraction", {"120000.4", "120000.6", "120000.8", "120001.0"}, 200, {400, 600, 800, 1000}, 0},
      {"milliseconds kept", {"235951.952", "235952.953"}, 1001, {952, 1953}, 0},
      {"2 s apart, a gap of 16 s as recorded", {"225308", "225310", "225312", "225328"}, 2000,
       {0, 2000, 4000, 20000}, 0},
      // A step back, a repeat and a jump forward of more than a minute each
      // come one period after the epoch before, at their own fraction.
      {"a step back", {"194119", "194121", "194123", "194111", "194113"}, 2000, {0, 2000, 4000, 6000, 8000}, 1},
      {"a step back at 2 Hz", {"152508.00", "152508.50", "143306.50", "143307.00"}, 500, {0, 500, 1500, 2000}, 1},
      {"a time repeated", {"120000", "120001", "120001", "120002"}, 1000, {0, 1000, 2000, 3000}, 1},
      {"a jump forward", {"083735.00", "083736.00", "085516.00", "085517.00"}, 1000, {0, 1000, 2000, 3000}, 1},
      {"a jump from a default clock", {"235951.952", "235952.953", "102523.342", "102524.342"}, 1000,
       {952, 1953, 3342, 4342}, 1},
      // Epochs without a time: one period each, then the first time at its
      // own fraction.
      {"no time first", {"", "", "152505.50", "152506.00"}, 500, {0, 500, 1500, 2000}, 0},
      {"no time at all", {"", "", ""}, 1000, {0, 1000, 2000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NmeaLog log = logOf(c.times);
    EXPECT_EQ(log.periodMs(), c.periodMs);
    std::vector<std::int64_t> at;
    for (const auto& e : log.epochs()) at.push_back(e.atMs);
    EXPECT_EQ(at, c.atMs);
    EXPECT_EQ(log.jumps().size(), c.jumps);
  }
  // A jump's warning names the epoch, both times and the step.
  EXPECT_EQ(logOf({"194121", "194123", "194111"}).jumps(),
            (std::vector<std::string>{"NMEA log: epoch 3: RMC time 194111 after 194123 steps back 12 s from it; paced "
                                      "as one epoch (2 s)"}));
  EXPECT_NE(logOf({"083736.00", "085516.00"}).jumps().at(0).find("jumps 1060 s forward"), std::string::npos);
}

TEST(NmeaLog, ErrorsNameTheFile) {
  try {
    NmeaLog::read("/nonexistent/capture.log");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'/nonexistent/capture.log'"), std::string::npos) << e.what();
  }
  try {
    // A file that can be read but has no RMC must fail too, since it would yield no epochs.
    NmeaLog::read(GPS_TEST_DATA_DIR "/COPYING.gpsd");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("COPYING.gpsd' holds no RMC sentence"), std::string::npos) << e.what();
  }
}

TEST(NmeaLog, RealCaptures) {
  struct Case {
    const char* file;
    std::size_t epochs;
    const char* firstRmcTime;
  };
  // The MAX-M8Q capture ends inside a 73rd RMC sentence.
  const Case cases[] = {{"neo-m8n.log", 23, "171926.00"}, {"max-m8q.log", 73, "000941.00"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const NmeaLog log = NmeaLog::read(std::string(GPS_TEST_DATA_DIR "/") + k.file);
    ASSERT_EQ(log.epochs().size(), k.epochs);
    EXPECT_EQ(log.epochs()[0].rmc.substr(7, 9), k.firstRmcTime);
    for (std::size_t e = 0; e < log.epochs().size(); ++e) {
      EXPECT_EQ(log.epochs()[e].atMs, static_cast<std::int64_t>(e) * 1000) << "epoch " << e;
    }
  }
}

// The other receivers' captures: their rates, and the jumps each holds.
TEST(NmeaLog, OtherReceiversCaptures) {
  struct Case {
    const char* file;
    std::int64_t periodMs;
    std::size_t jumps;
    std::int64_t lastAtMs;
  };
  const Case cases[] = {
      {"mt3339.log", 1000, 0, 29000},          {"ublox-lea-5h.log", 1000, 1, 18000},
      {"garmin48.log", 2000, 0, 26000},        {"mtk-3329.log", 1000, 0, 4000},
      {"rgm3800.log", 1000, 1, 4342},          {"ublox-zed-f9p-nmea.log", 1000, 0, 28000},
      {"bt451.log", 500, 1, 8500},             {"humminbird-M37.log", 2000, 1, 32000},
      {"GPSmap-76S.log", 2000, 0, 22000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const NmeaLog log = NmeaLog::read(std::string(GPS_TEST_DATA_DIR "/receivers/") + k.file);
    EXPECT_EQ(log.periodMs(), k.periodMs);
    EXPECT_EQ(log.jumps().size(), k.jumps);
    EXPECT_EQ(log.epochs().back().atMs, k.lastAtMs);
    for (std::size_t e = 1; e < log.epochs().size(); ++e) EXPECT_GT(log.epochs()[e].atMs, log.epochs()[e - 1].atMs);
  }
}

}  // namespace
