// The proleptic Gregorian calendar as the clock needs it: month lengths,
// and a UTC second of the receiver's century (2000..2099) as one count.
#pragma once

#include <cstdint>

// Inline: mkTime walks the years and months with them once a second.
inline bool isLeapYear(uint32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// Days in month index (0 = January) of year. Indexes past December count
// 31 days each: no caller passes them.
inline uint32_t monthDays(uint32_t index, uint32_t year) {
  // Bit (index - 1) set for the 30-day months April, June, September and
  // November (indexes 3, 5, 8, 10); February is decided before the mask.
  constexpr uint32_t kThirtyDayMonths = 0x295;
  if (index == 1) {
    return isLeapYear(year) ? 29 : 28;
  }
  if (index >= 1 && index <= 10 && ((kThirtyDayMonths >> (index - 1)) & 1u) != 0) {
    return 30;
  }
  return 31;
}

// Seconds from 2000-01-01 00:00:00 to that UTC second of year 2000 + yy
// (month 1..12, day 1..monthDays). No leap seconds are counted: second 60
// gives the same count as second 59 of its minute.
uint32_t secondsSince2000(uint32_t yy, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                          uint32_t second);
