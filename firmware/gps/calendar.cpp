#include "gps/calendar.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

}  // namespace

uint32_t secondsSince2000(uint32_t yy, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                          uint32_t second) {
  // 2000 is a leap year and 2100 lies outside the century: every fourth
  // year from 2000 on is one.
  uint32_t days = yy * 365u + (yy + 3u) / 4u + day - 1u;
  for (uint32_t m = 0; m + 1u < month; ++m) {
    days += monthDays(m, 2000u + yy);
  }
  const uint32_t s = second > 59u ? 59u : second;
  return days * kSecondsPerDay + hour * 3600u + minute * 60u + s;
}
