// The PPS-locked millisecond schedule and the PPS interrupt callback.
#include "tasks/task_clock.h"

#include <cstdint>
#include <ctime>

#include "board/main.h"
#include "gps/calendar.h"
#include "gps/nmea.h"
#include "tasks/bme280_readout.h"
#include "tasks/display_mail.h"
#include "tasks/mk_time.h"
#include "task.h"

namespace {

// A UTC second as the clock counts it; second 60 is a leap second.
struct Utc {
  uint16_t year;  // in full
  uint8_t month;  // 1..12
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint32_t count;  // seconds from 2000 (calendar.h); the leap second has its 23:59:59's
};

// A second as the receiver or the clock names it, for comparing: the leap
// second comes after the 23:59:59 whose count it shares.
struct Second {
  uint32_t count;
  bool leap;
};

Second secondOf(const Utc& t) { return {t.count, t.second == 60}; }
bool same(Second a, Second b) { return a.count == b.count && a.leap == b.leap; }
bool earlier(Second a, Second b) { return a.count < b.count || (a.count == b.count && !a.leap && b.leap); }
// Seconds from a to b (b not earlier); a leap second counts only when it is b.
uint32_t secondsFrom(Second a, Second b) { return b.count - a.count + (b.leap && !a.leap ? 1u : 0u); }

// Milliseconds since the last PPS edge (or the last wrap); the clock task's
// alone. 0 when the task starts, so its first pass is a count-0 pass.
uint16_t msCount;

// The clock's own time: the UTC second being counted. It moves on by one
// at every second start; RMCs confirm it, and it follows the receiver only
// where its rules below say so; without a receiver it holds the time over
// on the PPS edges, or on its own count when they stop.
Utc utc;
bool haveTime;     // false until the clock has a time (and again past its calendar's end)
bool fromValid;    // the time was given or confirmed by a valid RMC
bool ended;        // the count ran past the calendar: no time is taken again
uint32_t seconds;  // second starts since the task began, wrapping: the RMCs' spacing is checked against it
uint8_t unconfirmed;  // second starts since an RMC last agreed with the count (saturating)
bool countExact;      // every second since then had its PPS edge
bool edgeThisSecond;  // the second being counted had a PPS edge (at its start or re-aligning it)
bool lastOnTime;      // the last agreeing RMC came within the second it named
uint8_t lastRmc;      // rmcCount of the last RMC looked at
Second lastTold;      // the second the last RMC looked at named
bool haveLastTold;
// An RMC that disagreed with the count, and the second start it came in:
// the receiver's time is taken when the next one agrees with it.
Second candidate;
uint32_t candidateAt;
bool haveCandidate;
uint8_t dwell;  // second starts that keep the second (the count was ahead of the receiver)
// After a month's last second, a leap second may come: held while the
// receiver is expected to tell within the second, and in question until
// its RMCs have gone past that 23:59:59 (counted as leapAt).
bool held;
bool leapOpen;
uint32_t leapAt;

// Local time of utc, as the displays show it, and of the coming second
// (from count 945 on, while nextReady).
tm localTime;
tm nextTime;
bool nextReady;

// A correction's work that waits for a pass with nothing else to do, so
// that no pass converts two times or sends more than its budget allows.
bool timeDue;      // the LED time
bool lcdTimeDue;   // the LCD time, a pass later (or once the LCD takes texts again)
bool positionDue;  // the position and status lines, once the LCD takes texts again
bool readoutDue;   // the environment readout, likewise
bool nextDue;      // the coming second, when count 945 is past

// The date on the LCD (year, month, day packed), 0 while it shows dashes,
// kDateOwed while the LCD task could not take it.
uint32_t shownDate;
constexpr uint32_t kDateOwed = 1;
// The LED's time was last shown with hundredths (not "--").
bool ledValid;

constexpr uint16_t kWrapCount = 1000;
// An edge this soon after the last second start belongs to that second:
// it re-aligns the count but counts no new second (an edge just after a
// wrap, or one out of place).
constexpr uint16_t kNewSecondCount = 500;
constexpr uint16_t kHundredthsStep = 10;
constexpr uint16_t kHundredthsDotUntil = 100;  // "SS.hh" up to count 100, "SShh" after
constexpr uint16_t kReadoutCount = 405;
constexpr uint16_t kPositionCount = 555;
constexpr uint16_t kLocalTimeCount = 945;
// The time is shown as valid for this many second starts after an RMC
// agreed with it: one lost RMC does not count as holdover.
constexpr uint8_t kTrustedSeconds = 2;
// The latest an RMC can come behind its second: a receiver's transmit
// buffer holds a few kilobytes, some 4 s of a 9600-baud line. An RMC that
// far behind the count or less is a late one, never a correction.
constexpr uint32_t kLateSeconds = 5;

constexpr int kUtcOffsetHours = 9;
constexpr uint16_t kCenturyStart = 2000;  // the receiver's two-digit year counts from 2000
// The first UTC second whose local date is past 2099-12-31: the two-digit
// year cannot name what follows.
constexpr uint32_t kCalendarEnd = 3155727600u;  // 2099-12-31 15:00:00 UTC

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char GNS_OK[] = "A";
constexpr char GNS_NG[] = "v";

void timingOutput(GPIO_PinState level) { HAL_GPIO_WritePin(TIMING_GPIO_Port, TIMING_Pin, level); }

// One second on; from second 59 or from a leap second 60 to the next
// minute. The receiver announces no leap second: its RMC brings second 60.
void stepSecond(Utc& t) {
  ++t.count;
  if (t.second < 59) {
    ++t.second;
    return;
  }
  t.second = 0;
  if (++t.minute < 60) {
    return;
  }
  t.minute = 0;
  if (++t.hour < 24) {
    return;
  }
  t.hour = 0;
  if (++t.day <= monthDays(t.month - 1u, t.year)) {
    return;
  }
  t.day = 1;
  if (++t.month <= 12) {
    return;
  }
  t.month = 1;
  ++t.year;
}

// Leap seconds are inserted after the last second of a month.
bool lastSecondOfMonth(const Utc& t) {
  return t.hour == 23 && t.minute == 59 && t.second == 59 && t.day == monthDays(t.month - 1u, t.year);
}

// Local time (UTC + 9 h), normalised by mkTime; a leap second stays
// second 60 of its minute.
void toLocal(const Utc& t, tm* local) {
  const bool leap = t.second == 60;
  local->tm_sec = leap ? 59 : t.second;
  local->tm_min = t.minute;
  local->tm_hour = t.hour + kUtcOffsetHours;
  local->tm_mday = t.day;
  local->tm_mon = t.month - 1;
  local->tm_year = t.year - 1900;
  mkTime(local);
  if (leap) {
    local->tm_sec = 60;
  }
}

uint32_t packedDate(const tm& t) {
  return static_cast<uint32_t>(t.tm_year + 1900) * 10000u + static_cast<uint32_t>(t.tm_mon + 1) * 100u +
         static_cast<uint32_t>(t.tm_mday);
}

// Hundredths and the marks of a valid fix only while the receiver has a
// fix and its RMCs agree with the count lately; in holdover, while a
// month's last second waits for its RMC, and while the count and the
// receiver disagree, the LED shows "--" and the status "v".
bool showsValid() {
  return haveTime && fromValid && !held && !leapOpen && !haveCandidate && dwell == 0 &&
         unconfirmed <= kTrustedSeconds && gns.valid != 0;
}

// The whole LED: hours and minutes (the point after the hours on in even
// seconds), seconds, then the hundredths of `count` (with the point after
// the seconds up to count 100) or "--".
void showLedTime(uint16_t count) {
  if (!haveTime) {
    ledValid = false;
    sendMax7219Text(kLedTimePos, "------.--");
    return;
  }
  static const char* const kWithHundredths[2][2] = {
      {"%02d%02d%02d%02d", "%02d%02d%02d.%02d"},     // odd second: without, with the point
      {"%02d.%02d%02d%02d", "%02d.%02d%02d.%02d"}};  // even second
  const bool even = localTime.tm_sec % 2 == 0;
  ledValid = showsValid();
  const char* format = ledValid ? kWithHundredths[even][count <= kHundredthsDotUntil]
                                    : (even ? "%02d.%02d%02d.--" : "%02d%02d%02d.--");
  sendMax7219Text(kLedTimePos, format, localTime.tm_hour, localTime.tm_min, localTime.tm_sec,
                  count / kHundredthsStep);
}

// The LCD task is in its splash or a command's wait: a text of this second
// (the environment readout's included) would be written seconds later, so
// the clock keeps its texts until the task takes texts again, and sends
// them afresh then. (Before the queue exists, a send fails with its note
// as usual.)
bool lcdWaits() { return SC1602MailHandle != NULL && !SC1602TakesTexts; }

void showLcdTime() {
  if (lcdWaits()) {
    lcdTimeDue = true;
    return;
  }
  if (!haveTime) {
    sendSc1602Text(kLcdTime, kLcdNoCommand, "wait message 02\n", "--:--:--");
    return;
  }
  sendSc1602Text(kLcdTime, kLcdNoCommand, "wait message 02\n", "%02d:%02d:%02d", localTime.tm_hour,
                 localTime.tm_min, localTime.tm_sec);
}

// The date and weekday of the second being shown (dashes without a time).
void showDate() {
  if (lcdWaits()) {
    shownDate = kDateOwed;
    return;
  }
  if (!haveTime) {
    sendSc1602Text(kLcdDate, kLcdNoCommand, "wait message 06\n", "----/--/--  ");
    sendSc1602Text(kLcdWeekday, kLcdNoCommand, "wait message 07\n", "[---]");
    shownDate = 0;
    return;
  }
  sendSc1602Text(kLcdDate, kLcdNoCommand, "wait message 06\n", "%3d/%02d/%02d  ", localTime.tm_year + 1900,
                 localTime.tm_mon + 1, localTime.tm_mday);
  sendSc1602Text(kLcdWeekday, kLcdNoCommand, "wait message 07\n", "[%s]", kWeekdayNames[localTime.tm_wday]);
  shownDate = packedDate(localTime);
}

uint32_t wantedDate() { return haveTime ? packedDate(localTime) : 0; }

void note(Second told) {
  lastTold = told;
  haveLastTold = true;
}

// The next RMC after the candidate agrees with it: a later second, as far
// on as the seconds counted in between.
bool followsCandidate(Second told) {
  return haveCandidate && earlier(candidate, told) && secondsFrom(candidate, told) == seconds - candidateAt;
}

void setCandidate(Second told) {
  candidate = told;
  candidateAt = seconds;
  haveCandidate = true;
  note(told);
}

// The count agrees with the receiver (the RMC named this second, or an
// earlier one that came late).
void agree(Second told, bool onTime) {
  unconfirmed = 0;
  countExact = true;
  lastOnTime = onTime;
  if (onTime) {
    dwell = 0;
  }
  note(told);
  haveCandidate = false;
}

// The count is ahead of the receiver: it keeps its second for `starts`
// second starts, marked until an RMC agrees after them.
void keepSecond(uint8_t starts, Second told) {
  dwell = starts;
  nextReady = false;
  unconfirmed = kTrustedSeconds + 1;
  note(told);
  haveCandidate = false;
}

// The receiver's time, from now on the clock's.
void adopt(const GnsData& g, Second told, bool valid) {
  utc = Utc{static_cast<uint16_t>(kCenturyStart + g.year), g.month, g.day, g.hour, g.minute, g.second, told.count};
  haveTime = true;
  fromValid = valid;
  held = leapOpen = false;
  nextReady = false;
  agree(told, true);
}

// Takes the time an RMC names although the count says otherwise. A count
// ahead of the receiver by no more than a late RMC could be waits for it
// (the clock keeps its second that many starts), so that no second is
// shown twice; further ahead, or behind, the clock goes to the receiver's
// time. True when the time shown changes now.
bool take(const GnsData& g, Second told, bool valid) {
  const Second now = secondOf(utc);
  if (earlier(told, now) && secondsFrom(told, now) <= kLateSeconds) {
    keepSecond(static_cast<uint8_t>(secondsFrom(told, now)), told);
    fromValid = fromValid || valid;
    return false;
  }
  adopt(g, told, valid);
  return true;
}

// An RMC that disagrees with the count: remembered, and taken when the
// next one agrees with it (and is timely: it cannot be seconds late).
bool disagree(const GnsData& g, Second told, bool valid) {
  if (followsCandidate(told) && g.timely != 0) {
    return take(g, told, valid);
  }
  setCandidate(told);
  return false;
}

// While a month's last second is held: the receiver's next second says
// whether it was a leap second. True when the time shown changes.
bool answerHeld(Second told, bool& answered) {
  answered = true;
  if (told.count == leapAt && told.leap) {
    utc.second = 60;  // 23:59:60, the count stays that of 23:59:59
  } else if (told.count == leapAt + 1 && !told.leap) {
    stepSecond(utc);  // no leap second: 00:00:00
  } else {
    answered = false;
    return false;
  }
  held = leapOpen = false;
  nextReady = false;
  agree(told, true);
  return true;
}

// The RMC of a clock that has a time: the held second's answer, a leap
// second the count went past, agreement (on time or late), or
// disagreement. True when the time shown changes now.
bool considerTold(const GnsData& g, Second told, bool valid) {
  if (held) {
    bool answered = false;
    const bool changed = answerHeld(told, answered);
    if (answered) {
      fromValid = fromValid || valid;
      return changed;
    }
  }
  if (leapOpen) {
    if (told.count == leapAt && told.leap) {
      // The receiver had a leap second that the count went past: the
      // clock is a second ahead, and keeps its second once.
      leapOpen = false;
      keepSecond(1, told);
      return false;
    }
    if (told.count > leapAt) {
      leapOpen = false;  // the receiver went past that 23:59:59 without one
    }
  }
  const Second now = secondOf(utc);
  if (same(told, now)) {
    agree(told, true);
    fromValid = fromValid || valid;
    return false;
  }
  if (haveLastTold && same(told, lastTold)) {
    return false;  // another RMC of a second already looked at (a 2 Hz receiver)
  }
  // A late RMC: its second is behind the count, but after the last one,
  // and every second since the count agreed had its edge.
  if (earlier(told, now) && (!haveLastTold || earlier(lastTold, told)) && secondsFrom(told, now) <= kLateSeconds &&
      countExact) {
    agree(told, false);
    fromValid = fromValid || valid;
    return false;
  }
  if (valid && !fromValid && g.timely != 0) {
    return take(g, told, valid);  // the first valid time: the count was not the receiver's with a fix
  }
  return disagree(g, told, valid);
}

// A new RMC gives the UTC of a second that began at an edge before it
// came: the second being counted, or an earlier one when it came late.
// True when the time on the displays has to be shown again: it changed,
// or its marks did.
bool takeRmc() {
  if (gns.rmcCount == lastRmc) {  // one byte, written whole by the parser
    return false;
  }
  GnsData g;
  readGns(&g);
  lastRmc = g.rmcCount;
  const bool wasValid = ledValid;
  bool changed = false;
  if (g.timeKnown != 0 && g.utcSeconds >= kCalendarEnd) {
    changed = haveTime;  // the receiver is past the calendar too
    haveTime = false;
    ended = true;
  } else if (g.timeKnown != 0 && !ended) {
    const Second told{g.utcSeconds, g.second == 60};
    const bool valid = g.valid != 0;
    if (!haveTime) {
      // A valid time at once; a not-valid one once the next RMC agrees.
      // Either only from a timely RMC: on a line that has been full for
      // over a second an RMC may be seconds late, and which second it
      // names cannot be told.
      if (g.timely != 0 && (valid || followsCandidate(told))) {
        adopt(g, told, valid);
        changed = true;
      } else {
        setCandidate(told);
      }
    } else if (valid || !fromValid) {  // a not-valid RMC never changes a time from valid ones
      changed = considerTold(g, told, valid);
    }
  }
  return changed || wasValid != showsValid();
}

// The local time of the second the count has just moved to.
void showNextLocal() {
  if (nextReady) {
    localTime = nextTime;
  } else {
    toLocal(utc, &localTime);
  }
  nextReady = false;
}

// Count 0. A new second moves the clock's time on, except where it waits:
// after the last second of a month while the receiver is expected to say
// within the second whether a leap second comes (the clock shows the old
// second, not a wrong one, until then), and for a count that was ahead.
void startSecond(bool newSecond, bool byEdge) {
  if (newSecond) {
    ++seconds;
    if (!edgeThisSecond) {
      countExact = false;  // the count ran on its own for a second
    }
    edgeThisSecond = byEdge;
    if (unconfirmed < UINT8_MAX) {
      ++unconfirmed;
    }
  }
  if (newSecond && haveTime) {
    if (dwell > 0) {
      --dwell;  // the receiver's time has come to the count's second
    } else if (held) {
      // No RMC told within the held second. No leap second is taken to
      // have come (most months have none): the held second was 00:00:00,
      // this one is 00:00:01, marked until an RMC agrees.
      held = false;
      stepSecond(utc);
      stepSecond(utc);
      unconfirmed = kTrustedSeconds + 1;
      nextReady = false;
      showNextLocal();
    } else if (lastSecondOfMonth(utc)) {
      leapOpen = true;
      leapAt = utc.count;
      held = fromValid && unconfirmed <= kTrustedSeconds && lastOnTime && !haveCandidate;
      if (!held) {
        // The receiver cannot tell in time (it is late, or silent): on to
        // 00:00:00, in question until its RMCs go past 23:59:59.
        stepSecond(utc);
        showNextLocal();
      }
    } else {
      stepSecond(utc);
      showNextLocal();
    }
    if (leapOpen && utc.count > leapAt + kLateSeconds + 1) {
      leapOpen = false;  // no RMC that could tell is to come
    }
    if (utc.count >= kCalendarEnd) {
      haveTime = false;
      ended = true;
    }
  }
  timeDue = lcdTimeDue = nextDue = false;
  showLedTime(0);
  showLcdTime();
}

// A corrected time (or new marks) on the LED at once, and on the LCD in
// the next free pass.
void showCorrection() {
  toLocal(utc, &localTime);
  showLedTime(msCount);
  timeDue = false;
  lcdTimeDue = true;
}

void showHundredths() {
  const char* format = msCount <= kHundredthsDotUntil ? "%02d.%02d" : "%02d%02d";
  sendMax7219Text(kLedHundredthsPos, format, localTime.tm_sec, msCount / kHundredthsStep);
}

// Minutes and their fraction (0.00001 minute units) as the fraction of a
// degree in 0.00001 degree units, truncated.
uint32_t degreeFraction(uint8_t minutes, uint32_t minuteFraction) {
  return (static_cast<uint32_t>(minutes) * 100000u + minuteFraction) / 60u;
}

// Count 555.
void showPosition() {
  positionDue = lcdWaits();
  if (positionDue) {
    return;
  }
  GnsData g;
  readGns(&g);
  sendSc1602Text(kLcdPosition, kLcdNoCommand, "wait message 03\n", "%2d.%05d%c,%3d.%05d%c", g.latDeg,
                 degreeFraction(g.latMin, g.latMinFrac), g.latNS == 1 ? 'S' : 'N', g.lonDeg,
                 degreeFraction(g.lonMin, g.lonMinFrac), g.lonEW == 3 ? 'W' : 'E');
  sendSc1602Text(kLcdSatellites, kLcdNoCommand, "wait message 04\n", "S%02d,F%d,%s", g.numSat, g.fixQuality,
                 showsValid() ? GNS_OK : GNS_NG);
}

// Count 945: the local time of the coming second, converted ahead so that
// the second's start has none to do; the date line of this second.
void prepareNextSecond() {
  if (haveTime) {
    Utc next = utc;
    stepSecond(next);
    toLocal(next, &nextTime);
    nextReady = true;
  }
  nextDue = false;
  showDate();
}

}  // namespace

void TaskClock(void const* argument) {
  (void)argument;
  msCount = 0;
  utc = Utc{};
  haveTime = fromValid = ended = false;
  seconds = 0;
  unconfirmed = 0;
  countExact = edgeThisSecond = lastOnTime = false;
  lastRmc = gns.rmcCount;
  haveLastTold = haveCandidate = false;
  dwell = 0;
  held = leapOpen = false;
  nextReady = timeDue = lcdTimeDue = positionDue = readoutDue = nextDue = ledValid = false;
  localTime = nextTime = tm{};
  shownDate = 0;
  uint32_t previousWake = xTaskGetTickCount();
  for (;;) {
    const bool edge = ulTaskNotifyTake(pdTRUE, 1) != 0;
    if (edge) {
      timingOutput(GPIO_PIN_SET);
    }
    // An RMC seen now came in the second counted so far, before this
    // pass's edge.
    if (takeRmc()) {
      timeDue = true;
      nextDue = !nextReady && msCount > kLocalTimeCount;
    }
    bool newSecond = false;
    if (edge) {
      newSecond = msCount >= kNewSecondCount;
      edgeThisSecond = edgeThisSecond || !newSecond;  // an edge that re-aligns the second counted
      msCount = 0;
    } else if (msCount >= kWrapCount) {
      newSecond = true;  // no PPS for a second: the schedule runs on unaligned
      msCount = 0;
    }
    if (msCount == 0) {
      startSecond(newSecond, edge);
      timingOutput(GPIO_PIN_RESET);
    } else if (msCount == kPositionCount) {
      showPosition();
    } else if (msCount == kLocalTimeCount) {
      timingOutput(GPIO_PIN_SET);
      prepareNextSecond();
      timingOutput(GPIO_PIN_RESET);
    } else if (msCount == kReadoutCount) {
      readoutDue = lcdWaits();
      if (!readoutDue) {
        bme280DataSendLcd();
      }
    } else if (timeDue) {
      showCorrection();  // with this pass's hundredths
    } else if (showsValid() && msCount % kHundredthsStep == 0) {
      showHundredths();
    } else if (lcdTimeDue && !lcdWaits()) {
      lcdTimeDue = false;
      showLcdTime();
    } else if (positionDue && !lcdWaits()) {
      showPosition();
    } else if (readoutDue && !lcdWaits()) {
      readoutDue = false;
      bme280DataSendLcd();
    } else if (nextDue) {
      prepareNextSecond();
    } else if (wantedDate() != shownDate && !lcdWaits()) {
      showDate();  // a new date (or none) once its second has begun
    }
    ++msCount;
    osDelayUntil(&previousWake, 1);
  }
}

// EXTI line 4 (PB4, PPS rising edge), in interrupt context.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  if (GPIO_Pin != GPS_PPS_Pin) {
    return;
  }
  HAL_GPIO_WritePin(HEARTBEAT_GPIO_Port, HEARTBEAT_Pin, GPIO_PIN_RESET);
  // The edge can come before start-up has created the tasks.
  BaseType_t clockWoken = pdFALSE;
  BaseType_t heartbeatWoken = pdFALSE;
  if (clockTaskHandle != NULL) {
    vTaskNotifyGiveFromISR(clockTaskHandle, &clockWoken);
  }
  if (defaultTaskHandle != NULL) {
    vTaskNotifyGiveFromISR(defaultTaskHandle, &heartbeatWoken);
  }
  portYIELD_FROM_ISR(clockWoken);
  portYIELD_FROM_ISR(heartbeatWoken);
}
