// Calendar conversion: fields are folded into one total of seconds, which
// is then walked back year by year and month by month from 1970.
#include "tasks/mk_time.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kFirstYear = 1970;

uint64_t yearSeconds(uint32_t year) { return uint64_t{isLeapYear(year) ? 366u : 365u} * kSecondsPerDay; }

// A signed 32-bit product as the chip forms it, without the host's
// undefined behaviour on overflow.
int32_t product32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Zeller's congruence moved to a Sunday origin: 0 Sunday .. 6 Saturday.
int weekday(uint32_t year, uint32_t monthIndex, uint32_t mday) {
  uint32_t m = monthIndex + 1;
  uint32_t y = year;
  if (monthIndex < 2) {
    m = monthIndex + 13;
    y = year - 1;
  }
  return static_cast<int>((mday + (13 * m + 8) / 5 + y + y / 4 - y / 100 + y / 400) % 7);
}

}  // namespace

int64_t mkTime(tm* t) {
  const uint16_t year = static_cast<uint16_t>(static_cast<uint32_t>(t->tm_year) + 1900u);
  if (year < kFirstYear) {
    return -1;
  }

  uint64_t total = 0;
  for (uint32_t y = kFirstYear; y < year; ++y) {
    total += yearSeconds(y);
  }

  int64_t days = int64_t{t->tm_mday} - 1;
  if (t->tm_mon > 0) {
    const int32_t months = t->tm_mon;
    for (int32_t m = 0; m < months && m < 12; ++m) {
      days += monthDays(static_cast<uint32_t>(m), year);
    }
    if (months > 12) {
      days += int64_t{31} * (months - 12);
    }
  }

  // Hours and minutes enter as signed 32-bit products, seconds as they are.
  total += static_cast<uint64_t>(int64_t{product32(t->tm_hour, 3600)});
  total += static_cast<uint64_t>(int64_t{product32(t->tm_min, 60)});
  total += static_cast<uint64_t>(int64_t{t->tm_sec});
  if (days >= 0) {
    // A 32-bit product, added as an unsigned 32-bit quantity.
    total += static_cast<uint32_t>(static_cast<uint32_t>(days) * kSecondsPerDay);
  } else {
    total += static_cast<uint64_t>(days * int64_t{kSecondsPerDay});  // back from the 1st
  }
  if (static_cast<int64_t>(total) < 0) {
    total = 0;  // before 1970: clamped to the epoch
  }

  uint64_t rest = total;
  uint32_t y = kFirstYear;
  while (rest >= yearSeconds(y)) {
    rest -= yearSeconds(y);
    ++y;
  }
  // Less than a year is left, so this stops at December at the latest.
  uint32_t m = 0;
  uint32_t daysBefore = 0;
  while (rest >= uint64_t{monthDays(m, y)} * kSecondsPerDay) {
    rest -= uint64_t{monthDays(m, y)} * kSecondsPerDay;
    daysBefore += monthDays(m, y);
    ++m;
  }

  t->tm_mday = static_cast<int>(rest / kSecondsPerDay + 1);
  t->tm_hour = static_cast<int>((rest % kSecondsPerDay) / 3600);
  t->tm_min = static_cast<int>((rest % 3600) / 60);
  t->tm_sec = static_cast<int>(rest % 60);
  t->tm_mon = static_cast<int>(m);
  t->tm_year = static_cast<int>(y - 1900);
  t->tm_yday = static_cast<int>(daysBefore) + t->tm_mday - 1;
  t->tm_wday = weekday(y, m, static_cast<uint32_t>(t->tm_mday));
  return static_cast<int64_t>(total);
}
