// Calendar conversion: worked values, the calendar's edge cases, fields
// below their ranges, and a randomized comparison with the C library.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>

#include "tasks/mk_time.h"

namespace {

// Days from 1970-01-01 to a civil date (month 1..12), independent of the
// code under test.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

tm makeTm(int year, int mon, int mday, int hour, int min, int sec) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // Input-only noise: these must have no effect, and isdst is never touched.
  t.tm_wday = 99;
  t.tm_yday = -5;
  t.tm_isdst = 42;
  return t;
}

void expectInRange(const tm& t) {
  EXPECT_GE(t.tm_sec, 0);
  EXPECT_LE(t.tm_sec, 59);
  EXPECT_GE(t.tm_min, 0);
  EXPECT_LE(t.tm_min, 59);
  EXPECT_GE(t.tm_hour, 0);
  EXPECT_LE(t.tm_hour, 23);
  EXPECT_GE(t.tm_mday, 1);
  EXPECT_LE(t.tm_mday, 31);
  EXPECT_GE(t.tm_mon, 0);
  EXPECT_LE(t.tm_mon, 11);
  EXPECT_GE(t.tm_year, 70);
  EXPECT_GE(t.tm_wday, 0);
  EXPECT_LE(t.tm_wday, 6);
  EXPECT_GE(t.tm_yday, 0);
  EXPECT_LE(t.tm_yday, 365);
}

struct Fields {
  int year, mon, mday, hour, min, sec;
};

struct Case {
  const char* what;
  Fields in;
  Fields out;  // mon as an index
  int wday;
  int yday;
};

TEST(MkTime, NormalisesOverflowingFields) {
  const Case cases[] = {
      {"epoch", {1970, 0, 1, 0, 0, 0}, {1970, 0, 1, 0, 0, 0}, 4, 0},
      {"clock input for 2019-12-31 15:00:59 UTC", {2019, 11, 31, 24, 0, 60}, {2020, 0, 1, 0, 1, 0}, 3, 0},
      {"first instant of February", {2019, 0, 31, 24, 0, 0}, {2019, 1, 1, 0, 0, 0}, 5, 31},
      {"first instant of a year", {2019, 11, 31, 24, 0, 0}, {2020, 0, 1, 0, 0, 0}, 3, 0},
      {"29 February 2000 (400 rule)", {2000, 1, 29, 0, 0, 0}, {2000, 1, 29, 0, 0, 0}, 2, 59},
      {"29 February 2100 (100 rule)", {2100, 1, 29, 0, 0, 0}, {2100, 2, 1, 0, 0, 0}, 1, 59},
      {"1 March 2019", {2019, 2, 1, 0, 0, 0}, {2019, 2, 1, 0, 0, 0}, 5, 59},
      {"1 March 2000", {2000, 2, 1, 0, 0, 0}, {2000, 2, 1, 0, 0, 0}, 3, 60},
      {"month index 12", {2019, 12, 1, 0, 0, 0}, {2020, 0, 1, 0, 0, 0}, 3, 0},
      {"month index 13", {2019, 13, 29, 0, 0, 0}, {2020, 1, 29, 0, 0, 0}, 6, 59},
      {"month index 14 counts index 13 as 31 days", {2019, 14, 1, 0, 0, 0}, {2020, 2, 3, 0, 0, 0}, 2, 62},
      {"hour 32", {2019, 1, 28, 32, 0, 0}, {2019, 2, 1, 8, 0, 0}, 5, 59},
      {"second 61 at the year's end", {2019, 11, 31, 23, 59, 61}, {2020, 0, 1, 0, 0, 1}, 3, 0},
      {"31 December of a leap year", {2020, 11, 31, 12, 30, 15}, {2020, 11, 31, 12, 30, 15}, 4, 365},
      {"last second of 2099", {2099, 11, 31, 23, 59, 59}, {2099, 11, 31, 23, 59, 59}, 4, 364},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tm t = makeTm(c.in.year, c.in.mon, c.in.mday, c.in.hour, c.in.min, c.in.sec);
    const int64_t seconds = mkTime(&t);
    EXPECT_EQ(t.tm_year + 1900, c.out.year);
    EXPECT_EQ(t.tm_mon, c.out.mon);
    EXPECT_EQ(t.tm_mday, c.out.mday);
    EXPECT_EQ(t.tm_hour, c.out.hour);
    EXPECT_EQ(t.tm_min, c.out.min);
    EXPECT_EQ(t.tm_sec, c.out.sec);
    EXPECT_EQ(t.tm_wday, c.wday);
    EXPECT_EQ(t.tm_yday, c.yday);
    EXPECT_EQ(t.tm_isdst, 42);
    EXPECT_EQ(seconds, daysFromCivil(c.out.year, c.out.mon + 1, c.out.mday) * 86400 + c.out.hour * 3600 +
                           c.out.min * 60 + c.out.sec);
  }
}

TEST(MkTime, YearBefore1970IsRejectedAndTheRecordKept) {
  for (int year : {1969, 1900, 65536 + 1969}) {  // the year is taken in 16 bits
    SCOPED_TRACE(year);
    tm t = makeTm(year, 5, 40, 30, 70, 70);
    const tm before = t;
    EXPECT_EQ(mkTime(&t), -1);
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
  }
}

TEST(MkTime, FieldsBelowTheirRangesReturnNormallyWithEveryFieldInRange) {
  // What the clock passes before the receiver has sent any date: day 0,
  // month index -1, year 2000, the UTC zeros plus 9 hours and 1 second.
  tm t = makeTm(2000, -1, 0, 9, 0, 1);
  EXPECT_EQ(mkTime(&t), daysFromCivil(1999, 12, 31) * 86400 + 9 * 3600 + 1);
  EXPECT_EQ(t.tm_year + 1900, 1999);
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_mday, 31);
  EXPECT_EQ(t.tm_wday, 5);
  EXPECT_EQ(t.tm_yday, 364);

  // Whatever lies below range, the result is a normalised record.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> year(1970, 2155), mon(-3, 11), mday(-40, 31), hour(-30, 32), minute(-70, 59),
      second(-70, 61);
  for (int i = 0; i < 2000; ++i) {
    tm r = makeTm(year(rng), mon(rng), mday(rng), hour(rng), minute(rng), second(rng));
    const int64_t seconds = mkTime(&r);
    ASSERT_GE(seconds, 0);
    expectInRange(r);
  }

  tm beforeEpoch = makeTm(1970, 0, 1, -1, 0, 0);
  EXPECT_EQ(mkTime(&beforeEpoch), 0);
  EXPECT_EQ(beforeEpoch.tm_year, 70);
  EXPECT_EQ(beforeEpoch.tm_hour, 0);
  EXPECT_EQ(beforeEpoch.tm_wday, 4);
}

TEST(MkTime, AgreesWithTimegmOverTheClocksFieldsIn2000To2099) {
  // The clock's local time: UTC + 9 hours + 1 second, so second up to 60
  // and hour up to 32, on any day up to the month's end.
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::mt19937 rng(20191231);
  std::uniform_int_distribution<int> year(2000, 2099), mon(0, 11), hour(9, 32), minute(0, 59), second(1, 60);
  for (int i = 0; i < 20000; ++i) {
    const int y = year(rng);
    const int m = mon(rng);
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    const int last = kMonthDays[m] + (m == 1 && leap ? 1 : 0);
    const int d = i % 4 == 0 ? last : std::uniform_int_distribution<int>(1, last)(rng);
    tm ours = makeTm(y, m, d, hour(rng), minute(rng), second(rng));
    tm theirs = ours;
    SCOPED_TRACE(testing::Message() << y << "-" << m + 1 << "-" << d << " " << ours.tm_hour << ":" << ours.tm_min
                                    << ":" << ours.tm_sec);
    const int64_t seconds = mkTime(&ours);
    ASSERT_EQ(seconds, static_cast<int64_t>(timegm(&theirs)));
    ASSERT_EQ(ours.tm_year, theirs.tm_year);
    ASSERT_EQ(ours.tm_mon, theirs.tm_mon);
    ASSERT_EQ(ours.tm_mday, theirs.tm_mday);
    ASSERT_EQ(ours.tm_hour, theirs.tm_hour);
    ASSERT_EQ(ours.tm_min, theirs.tm_min);
    ASSERT_EQ(ours.tm_sec, theirs.tm_sec);
    ASSERT_EQ(ours.tm_wday, theirs.tm_wday);
    ASSERT_EQ(ours.tm_yday, theirs.tm_yday);
  }
}

// The month lengths the clock counts its own days by while it holds the
// time over, checked against the civil calendar above.
TEST(MonthDays, EveryMonthOfCommonLeapAndCenturyYears) {
  for (uint32_t year : {2019u, 2020u, 2000u, 2100u}) {
    for (uint32_t index = 0; index < 12; ++index) {
      const int64_t next = index == 11 ? daysFromCivil(year + 1, 1, 1) : daysFromCivil(year, index + 2, 1);
      EXPECT_EQ(int64_t{monthDays(index, year)}, next - daysFromCivil(year, index + 1, 1)) << year << " " << index;
    }
  }
}

}  // namespace
