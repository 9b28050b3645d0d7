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
}

TEST(NmeaLog, SecondsBetweenEpochsFromTheirRmcTimes) {
  const NmeaLog log = NmeaLog::parse(kLog);
  EXPECT_EQ(log.secondsBefore(0), 1);
  EXPECT_EQ(log.secondsBefore(1), 2);  // 23:59:59 to 00:00:01, over midnight
  EXPECT_EQ(log.secondsBefore(2), 1);  // no time
  EXPECT_EQ(log.secondsBefore(3), 1);

  // A leap second is one second after 23:59:59 and one before 00:00:00.
  const NmeaLog leap = NmeaLog::read(GPS_TEST_DATA_DIR "/leap-second.log");
  ASSERT_EQ(leap.epochs().size(), 17u);
  ASSERT_EQ(leap.epochs()[10].rmcSecondOfDay, 86400);
  for (std::size_t k = 1; k < leap.epochs().size(); ++k) EXPECT_EQ(leap.secondsBefore(k), 1) << k;
  const NmeaLog gap = NmeaLog::parse("$GNRMC,235960.00,A*00\r\n$GNRMC,000001.00,A*00\r\n");
  EXPECT_EQ(gap.secondsBefore(1), 2);
}

TEST(NmeaLog, ErrorsNameTheFile) {
  try {
    NmeaLog::read("/nonexistent/capture.log");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'/nonexistent/capture.log'"), std::string::npos) << e.what();
  }
  try {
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
    for (std::size_t e = 1; e < log.epochs().size(); ++e) {
      EXPECT_EQ(log.secondsBefore(e), 1) << "epoch " << e;
    }
  }
}

}  // namespace
