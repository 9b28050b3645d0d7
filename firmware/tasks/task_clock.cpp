// The PPS-locked millisecond schedule and the PPS interrupt callback.
#include "tasks/task_clock.h"

#include <cstdint>
#include <ctime>

#include "board/main.h"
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
};

// Milliseconds since the last PPS edge (or the last wrap); the clock task's
// alone. 0 when the task starts, so its first pass is a count-0 pass.
uint16_t msCount;

// The clock's own time: the UTC second being counted. It moves on by one
// at every second start and is confirmed or corrected by every RMC, so a
// lost sentence or a stray edge costs no second; without a receiver it
// holds the time over on the PPS edges, or on its own count when they stop.
Utc utc;
bool haveTime;        // false until the first RMC with a time and a date
bool held;            // the last second of a month ended: it may be a leap second, the RMC tells
uint8_t unconfirmed;  // seconds begun since an RMC last gave the time (saturating)
uint8_t lastRmc;      // rmcCount of the last RMC looked at

// Local time of utc, as the displays show it, and of the coming second
// (from count 945 on, while nextReady).
tm localTime;
tm nextTime;
bool nextReady;

// A correction's work that waits for a pass with nothing else to do, so
// that no pass converts two times or sends more than its budget allows.
bool timeDue;     // the LED time
bool lcdTimeDue;  // the LCD time, a pass later
bool nextDue;     // the coming second and its date, when count 945 is past

// The date on the LCD (year, month, day packed), 0 while it shows dashes.
uint32_t shownDate;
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
// gave it: one lost RMC does not count as holdover.
constexpr uint8_t kTrustedSeconds = 2;

constexpr int kUtcOffsetHours = 9;
constexpr uint16_t kCenturyStart = 2000;  // the receiver's two-digit year counts from 2000

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char GNS_OK[] = "A";
constexpr char GNS_NG[] = "v";

void timingOutput(GPIO_PinState level) { HAL_GPIO_WritePin(TIMING_GPIO_Port, TIMING_Pin, level); }

bool sameSecond(const Utc& a, const Utc& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day && a.month == b.month &&
         a.year == b.year;
}

// One second on; from second 59 or from a leap second 60 to the next
// minute. The receiver announces no leap second: its RMC brings second 60.
void stepSecond(Utc& t) {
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
// fix and has given the time lately; in holdover, and while a month's last
// second waits for its RMC, the LED shows "--" and the status "v".
bool showsValid() { return haveTime && !held && unconfirmed <= kTrustedSeconds && gns.valid != 0; }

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

void showLcdTime() {
  if (!haveTime) {
    sendSc1602Text(kLcdTime, kLcdNoCommand, "wait message 02\n", "--:--:--");
    return;
  }
  sendSc1602Text(kLcdTime, kLcdNoCommand, "wait message 02\n", "%02d:%02d:%02d", localTime.tm_hour,
                 localTime.tm_min, localTime.tm_sec);
}

void showDate(const tm& t) {
  if (!haveTime) {
    sendSc1602Text(kLcdDate, kLcdNoCommand, "wait message 06\n", "----/--/--  ");
    sendSc1602Text(kLcdWeekday, kLcdNoCommand, "wait message 07\n", "[---]");
    shownDate = 0;
    return;
  }
  sendSc1602Text(kLcdDate, kLcdNoCommand, "wait message 06\n", "%3d/%02d/%02d  ", t.tm_year + 1900, t.tm_mon + 1,
                 t.tm_mday);
  sendSc1602Text(kLcdWeekday, kLcdNoCommand, "wait message 07\n", "[%s]", kWeekdayNames[t.tm_wday]);
  shownDate = packedDate(t);
}

// The date the LCD should show now: that of the coming second from count
// 945 on, else that of this one.
const tm& dateNow() { return nextReady ? nextTime : localTime; }

// A new RMC gives the UTC of the second being counted: the receiver sends
// it after that second's edge. True when the time on the displays has to
// be shown again: it was corrected, or its marks changed.
bool takeRmc() {
  if (gns.rmcCount == lastRmc) {  // one byte, written whole by the parser
    return false;
  }
  GnsData g;
  readGns(&g);
  lastRmc = g.rmcCount;
  if (g.timeKnown == 0) {
    return ledValid != showsValid();  // the receiver has lost the time: the clock holds it over
  }
  unconfirmed = 0;
  held = false;
  const Utc told{static_cast<uint16_t>(kCenturyStart + g.year), g.month, g.day, g.hour, g.minute, g.second};
  if (haveTime && sameSecond(told, utc)) {
    return ledValid != showsValid();
  }
  utc = told;
  haveTime = true;
  nextReady = false;
  return true;
}

// Count 0. A new second moves the clock's time on, except after the last
// second of a month while the receiver is giving the time: that may be a
// leap second, and its RMC says which (the clock shows the old second,
// not a wrong one, until then).
void startSecond(bool newSecond) {
  if (newSecond && haveTime) {
    if (unconfirmed < UINT8_MAX) {
      ++unconfirmed;
    }
    if (!held && unconfirmed <= kTrustedSeconds && lastSecondOfMonth(utc)) {
      held = true;
    } else {
      if (held) {
        // No RMC told whether a leap second came: this second may be one
        // behind, so it is not shown as confirmed until an RMC gives it.
        unconfirmed = kTrustedSeconds + 1;
      }
      held = false;
      stepSecond(utc);
      if (nextReady) {
        localTime = nextTime;
      } else {
        toLocal(utc, &localTime);
      }
      nextReady = false;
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
  GnsData g;
  readGns(&g);
  sendSc1602Text(kLcdPosition, kLcdNoCommand, "wait message 03\n", "%2d.%05d%c,%3d.%05d%c", g.latDeg,
                 degreeFraction(g.latMin, g.latMinFrac), g.latNS == 1 ? 'S' : 'N', g.lonDeg,
                 degreeFraction(g.lonMin, g.lonMinFrac), g.lonEW == 3 ? 'W' : 'E');
  sendSc1602Text(kLcdSatellites, kLcdNoCommand, "wait message 04\n", "S%02d,F%d,%s", g.numSat, g.fixQuality,
                 showsValid() ? GNS_OK : GNS_NG);
}

// Count 945: the local time of the coming second. The date and weekday
// lines therefore change 55 ms before their second.
void prepareNextSecond() {
  if (haveTime) {
    Utc next = utc;
    stepSecond(next);
    toLocal(next, &nextTime);
    nextReady = true;
  }
  nextDue = false;
  showDate(nextTime);
}

}  // namespace

void TaskClock(void const* argument) {
  (void)argument;
  msCount = 0;
  utc = Utc{};
  haveTime = held = nextReady = timeDue = lcdTimeDue = nextDue = ledValid = false;
  unconfirmed = 0;
  lastRmc = gns.rmcCount;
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
      msCount = 0;
    } else if (msCount >= kWrapCount) {
      newSecond = true;  // no PPS for a second: the schedule runs on unaligned
      msCount = 0;
    }
    if (msCount == 0) {
      startSecond(newSecond);
      timingOutput(GPIO_PIN_RESET);
    } else if (msCount == kPositionCount) {
      showPosition();
    } else if (msCount == kLocalTimeCount) {
      timingOutput(GPIO_PIN_SET);
      prepareNextSecond();
      timingOutput(GPIO_PIN_RESET);
    } else if (msCount == kReadoutCount) {
      bme280DataSendLcd();
    } else if (timeDue) {
      showCorrection();  // with this pass's hundredths
    } else if (showsValid() && msCount % kHundredthsStep == 0) {
      showHundredths();
    } else if (lcdTimeDue) {
      showLcdTime();
      lcdTimeDue = false;
    } else if (nextDue) {
      prepareNextSecond();
    } else if (haveTime && packedDate(dateNow()) != shownDate) {
      showDate(dateNow());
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
