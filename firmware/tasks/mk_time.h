// Calendar conversion for the clock: a broken-down time whose fields may
// have run past their ranges (second 60, hour 32, day 32 ...) becomes a
// count of seconds since 1970-01-01 00:00:00 on the proleptic Gregorian
// calendar, and the record is rewritten in normalised form with weekday and
// day of the year. No time zones, daylight saving or leap seconds.
#pragma once

#include <cstdint>
#include <ctime>

#include "gps/calendar.h"  // monthDays: the same calendar

// Returns the seconds since 1970-01-01 00:00:00 and normalises *t
// (tm_isdst untouched). A year before 1970 gives -1 and leaves *t as it was.
//
// Fields below their ranges lie outside the conversion's domain; they are
// given a meaning that keeps every field of the result in range:
// - a negative day offset (tm_mday 0 or below) counts back from the first
//   of the month, so day 0 of January 2000 is 31 December 1999;
// - a negative tm_mon adds no months (it counts as January);
// - an instant that ends up before 1970 is clamped to 1970-01-01 00:00:00
//   and 0 is returned.
int64_t mkTime(tm* t);
