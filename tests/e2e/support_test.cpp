// The expectations of the other scenarios come from these helpers, so they
// are checked against the C library and against worked display examples.
#include <gtest/gtest.h>

#include <ctime>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST(Support, CalendarAgreesWithTheCLibrary) {
  // Every six hours plus a few seconds over 1999-2031: month ends, leap
  // days (2000 and 2024 are leap years) and weekdays.
  for (std::int64_t t = unixFromIso("1999-01-01T00:00:00Z"); t < unixFromIso("2031-01-01T00:00:00Z"); t += 21607) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm g{};
    gmtime_r(&tt, &g);
    Civil c = civilFromUnix(t);
    ASSERT_EQ(c.year, g.tm_year + 1900) << t;
    ASSERT_EQ(c.month, g.tm_mon + 1) << t;
    ASSERT_EQ(c.day, g.tm_mday) << t;
    ASSERT_EQ(c.hour, g.tm_hour) << t;
    ASSERT_EQ(c.minute, g.tm_min) << t;
    ASSERT_EQ(c.second, g.tm_sec) << t;
    ASSERT_EQ(c.weekday, g.tm_wday) << t;
  }
  Civil newYear = localOf(unixFromIso("2019-12-31T15:00:00Z"));
  EXPECT_EQ(lcdDate(newYear) + lcdTime(newYear), "2020/01/01  00:00:00");
  EXPECT_EQ(lcdWeekday(newYear), "[Wed]");
}

TEST(Support, LedTextThroughTheSecond) {
  Civil even = civilFromUnix(unixFromIso("2020-01-01T12:34:56Z"));
  Civil odd = civilFromUnix(unixFromIso("2020-01-01T12:34:59Z"));
  struct Case {
    const Civil& t;
    int ms;
    bool valid;
    const char* shown;
  } cases[] = {
      {even, 3, true, "12.3456.00"}, {even, 15, true, "12.3456.01"}, {even, 105, true, "12.3456.10"},
      {even, 115, true, "12.345611"}, {even, 947, true, "12.345694"}, {even, 955, true, "12.345695"},
      {odd, 505, true, "12345950"},   {odd, 999, true, "12345999"},   {odd, 505, false, "123459.--"},
      {odd, 999, false, "123459.--"},
  };
  for (const Case& c : cases) EXPECT_EQ(ledAt(c.t, c.ms, c.valid), c.shown) << c.ms;
}

TEST(Support, SensorLinesFollowTheScreenMap) {
  EXPECT_EQ(climateLine(23.45, 45.67), " 23.45\x08,45.67%");
  EXPECT_EQ(climateLine(-0.5, 5.67), " -0.50\x08, 5.67%");
  EXPECT_EQ(climateLine(-40, 100), "-40.00\x08,99.99%");
  EXPECT_EQ(pressureLine(1013.25), "1013.25hPa");
  EXPECT_EQ(pressureLine(999.99), " 999.99hPa");
}

}  // namespace
}  // namespace e2e
