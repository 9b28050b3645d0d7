// The RTC: a 32-bit seconds counter fed by the RTC clock through a 20-bit
// prescaler. The date lives in the handle, as the HAL keeps it on this chip.
#include <cstring>
#include <initializer_list>
#include <string>

#include "detail.h"
#include "mcu/cpu_core.h"
#include "mcu/peripherals.h"
#include "engine/clock.h"
#include "stm32f1xx_hal.h"

RTC_TypeDef hostRtc;

namespace mcu {
namespace {

constexpr std::uint32_t kRtcStateReset = 0, kRtcStateReady = 1, kRtcStateBusy = 2, kRtcStateError = 4;

struct Rtc {
  bool running = false;
  std::uint32_t prescaler = 0;  // PRL: the counter steps every PRL + 1 clock ticks
  std::uint32_t clockHz = 0;
  engine::Cycles anchorCycle = 0;
  std::uint32_t anchorCount = 0;
};

Rtc& rtc() {
  static Rtc r;
  return r;
}

std::uint32_t countNow(const Rtc& r) {
  if (!r.running) return r.anchorCount;
  unsigned __int128 ticks =
      static_cast<unsigned __int128>(engine::boardClock().now() - r.anchorCycle) * r.clockHz / engine::kCoreHz;
  return r.anchorCount + static_cast<std::uint32_t>(ticks / (r.prescaler + 1ull));
}

void mirrorCount(std::uint32_t count) {
  hostRtc.CNTH = count >> 16;
  hostRtc.CNTL = count & 0xFFFFu;
}

bool fromBcd(std::uint8_t& value) {
  if ((value & 0xF) > 9 || (value >> 4) > 9) return false;
  value = static_cast<std::uint8_t>((value >> 4) * 10 + (value & 0xF));
  return true;
}

// Plain values pass; BCD ones are converted. False for a bad format or digit.
bool toBinary(std::uint32_t format, std::initializer_list<std::uint8_t*> fields) {
  if (format == RTC_FORMAT_BIN) return true;
  if (format != RTC_FORMAT_BCD) return false;
  for (std::uint8_t* f : fields)
    if (!fromBcd(*f)) return false;
  return true;
}

bool checkHandle(const char* call, RTC_HandleTypeDef* hrtc) {
  if (!hrtc) return false;
  if (hrtc->Instance != &hostRtc) {
    reportMisuse(std::string(call) + " on a handle whose instance is not the RTC");
    return false;
  }
  return true;
}

}  // namespace

std::uint32_t rtcCounter() {
  std::uint32_t count = countNow(rtc());
  mirrorCount(count);
  return count;
}

namespace detail {

void resetRtc() {
  rtc() = Rtc{};
  std::memset(&hostRtc, 0, sizeof hostRtc);
  hostRtc.CRL = 0x20;  // RTOFF: ready for writes
  hostRtc.PRLL = 0x8000;
}

}  // namespace detail
}  // namespace mcu

extern "C" {

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
  mcu::detail::chargeHal();
  if (!mcu::checkHandle("HAL_RTC_Init", hrtc)) return HAL_ERROR;
  if (hrtc->State == mcu::kRtcStateReset) {
    hrtc->Lock = HAL_UNLOCKED;
    HAL_RTC_MspInit(hrtc);
  }
  hrtc->State = mcu::kRtcStateBusy;
  std::string why = !mcu::detail::backupAccess()              ? "the backup domain is write-protected"
                    : !mcu::detail::gateOn(RCC_GATE_RTC)     ? "the RTC clock is not enabled"
                    : mcu::detail::rtcClockHz() == 0         ? "no running oscillator is selected as RTC clock"
                    : hrtc->Init.AsynchPrediv != RTC_AUTO_1_SECOND && hrtc->Init.AsynchPrediv > 0xFFFFFu
                        ? "the prescaler is a 20-bit value"
                        : "";
  if (!why.empty()) {
    mcu::reportMisuse("HAL_RTC_Init: " + why);
    hrtc->State = mcu::kRtcStateError;
    return HAL_ERROR;
  }
  mcu::Rtc& r = mcu::rtc();
  std::uint32_t hz = mcu::detail::rtcClockHz();
  r.prescaler = hrtc->Init.AsynchPrediv == RTC_AUTO_1_SECOND ? hz - 1 : hrtc->Init.AsynchPrediv;
  r.clockHz = hz;
  r.anchorCount = mcu::countNow(r);
  r.anchorCycle = engine::boardClock().now();
  r.running = true;
  hostRtc.PRLH = r.prescaler >> 16;
  hostRtc.PRLL = r.prescaler & 0xFFFFu;
  hrtc->State = mcu::kRtcStateReady;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime, uint32_t Format) {
  mcu::detail::chargeHal();
  if (!mcu::checkHandle("HAL_RTC_SetTime", hrtc) || !sTime) return HAL_ERROR;
  RTC_TimeTypeDef t = *sTime;
  if (!mcu::toBinary(Format, {&t.Hours, &t.Minutes, &t.Seconds}) || t.Hours > 23 || t.Minutes > 59 ||
      t.Seconds > 59)
    return HAL_ERROR;
  if (!mcu::rtc().running) {
    mcu::reportMisuse("HAL_RTC_SetTime before the RTC runs");
    return HAL_ERROR;
  }
  mcu::Rtc& r = mcu::rtc();
  r.anchorCount = t.Hours * 3600u + t.Minutes * 60u + t.Seconds;
  r.anchorCycle = engine::boardClock().now();
  mcu::mirrorCount(r.anchorCount);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate, uint32_t Format) {
  mcu::detail::chargeHal();
  if (!mcu::checkHandle("HAL_RTC_SetDate", hrtc) || !sDate) return HAL_ERROR;
  RTC_DateTypeDef d = *sDate;
  if (!mcu::toBinary(Format, {&d.Month, &d.Date, &d.Year}) || d.Month < 1 || d.Month > 12 || d.Date < 1 ||
      d.Date > 31 || d.Year > 99 || d.WeekDay > 6)
    return HAL_ERROR;
  hrtc->DateToUpdate = d;
  return HAL_OK;
}

}  // extern "C"
