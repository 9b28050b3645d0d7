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

// Milliseconds since the last PPS edge (or the last wrap); the clock task's
// alone. 0 when the task starts, so its first pass is a count-0 pass.
uint16_t msCount;

// Local time shown at count 0 and by the 10 ms updates; rebuilt at every
// count 945. Cleared when the task starts, so the count-0 passes before the
// first count 945 show 00:00:00.
tm localTime;

constexpr uint16_t kWrapCount = 1000;
constexpr uint16_t kHundredthsStep = 10;
constexpr uint16_t kHundredthsDotUntil = 100;  // "SS.hh" up to count 100, "SShh" after
constexpr uint16_t kReadoutCount = 405;
constexpr uint16_t kPositionCount = 555;
constexpr uint16_t kLocalTimeCount = 945;

constexpr int kUtcOffsetHours = 9;
constexpr int kCenturyYears = 100;  // the receiver's two-digit year counts from 2000

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char GNS_OK[] = "A";
constexpr char GNS_NG[] = "v";

void timingOutput(GPIO_PinState level) { HAL_GPIO_WritePin(TIMING_GPIO_Port, TIMING_Pin, level); }

// Count 0: the time prepared at the last count 945, on both displays.
void showSecondStart() {
  // The point after the hour digits blinks with the seconds (on when even);
  // the one after the seconds is on at the start of every second.
  const bool even = localTime.tm_sec % 2 == 0;
  const char* format;
  if (gns.valid) {
    format = even ? "%02d.%02d%02d.%02d" : "%02d%02d%02d.%02d";
  } else {
    format = even ? "%02d.%02d%02d.--" : "%02d%02d%02d.--";
  }
  sendMax7219Text(kLedTimePos, format, localTime.tm_hour, localTime.tm_min, localTime.tm_sec, 0);
  sendSc1602Text(kLcdTime, kLcdNoCommand, "wait message 02\n", "%02d:%02d:%02d", localTime.tm_hour,
                 localTime.tm_min, localTime.tm_sec);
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

// Count 555. The hemisphere letters are fixed: the clock's position line
// always reads N and E.
void showPosition() {
  GnsData g;
  readGns(&g);
  sendSc1602Text(kLcdPosition, kLcdNoCommand, "wait message 03\n", "%2d.%05dN,%3d.%05dE", g.latDeg,
                 degreeFraction(g.latMin, g.latMinFrac), g.lonDeg, degreeFraction(g.lonMin, g.lonMinFrac));
  sendSc1602Text(kLcdSatellites, kLcdNoCommand, "wait message 04\n", "S%02d,F%d,%s", g.numSat, g.fixQuality,
                 g.status != 0 ? GNS_OK : GNS_NG);
}

// Count 945: the local time of the coming second from the UTC last parsed.
// The date and weekday lines therefore change 55 ms before their second.
void prepareNextSecond() {
  GnsData g;
  readGns(&g);
  localTime.tm_sec = g.second + 1;
  localTime.tm_min = g.minute;
  localTime.tm_hour = g.hour + kUtcOffsetHours;
  localTime.tm_mday = g.day;
  localTime.tm_mon = g.month - 1;  // -1 before the receiver has sent a date
  localTime.tm_year = g.year + kCenturyYears;
  mkTime(&localTime);
  sendSc1602Text(kLcdDate, kLcdNoCommand, "wait message 06\n", "%3d/%02d/%02d  ", localTime.tm_year + 1900,
                 localTime.tm_mon + 1, localTime.tm_mday);
  sendSc1602Text(kLcdWeekday, kLcdNoCommand, "wait message 07\n", "[%s]", kWeekdayNames[localTime.tm_wday]);
}

}  // namespace

void TaskClock(void const* argument) {
  (void)argument;
  msCount = 0;
  localTime = tm{};
  uint32_t previousWake = xTaskGetTickCount();
  for (;;) {
    if (ulTaskNotifyTake(pdTRUE, 1) != 0) {
      msCount = 0;
      timingOutput(GPIO_PIN_SET);
    }
    if (msCount >= kWrapCount) {
      msCount = 0;  // no PPS for a second: the schedule runs on unaligned
    }
    if (msCount == 0) {
      showSecondStart();
      timingOutput(GPIO_PIN_RESET);
    }
    if (gns.valid && msCount != 0 && msCount % kHundredthsStep == 0) {
      showHundredths();
    }
    if (msCount == kPositionCount) {
      showPosition();
    }
    if (msCount == kLocalTimeCount) {
      timingOutput(GPIO_PIN_SET);
      prepareNextSecond();
      timingOutput(GPIO_PIN_RESET);
    }
    if (msCount == kReadoutCount) {
      bme280DataSendLcd();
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
