// The RTC on the chip: a 32-bit seconds counter behind a prescaler, in the
// backup domain. The date is kept in the handle, as the counter has none.
#include "stm32f1xx_hal.h"

#include "hal_internal.h"
#include "stm32f1/registers.h"

using namespace stm32f1;

namespace {

constexpr uint32_t kStateReady = 1, kStateBusy = 2, kStateTimeout = 3, kStateError = 4;

uint32_t rtcClockHz() {
  switch (rccRegs().BDCR & rcc::kBdcrRtcSelMask) {
    case rcc::kBdcrRtcSelLse:
      return rcc::kLseHz;
    case rcc::kBdcrRtcSelLsi:
      return rcc::kLsiHz;
    case rcc::kBdcrRtcSelHseDiv128:
      return rcc::kHseHz / rcc::kHseRtcDivider;
    default:
      return 0;
  }
}

// Prescaler, counter and alarm take writes only in configuration mode, and
// only once the previous write has reached the RTC's own clock domain.
bool enterConfig(RTC_TypeDef* r) {
  if (!waitBits(r->CRL, rtc::kCrlRtoff, rtc::kCrlRtoff, kRtcTimeoutMs)) {
    return false;
  }
  r->CRL |= rtc::kCrlCnf;
  return true;
}

bool leaveConfig(RTC_TypeDef* r) {
  r->CRL &= ~rtc::kCrlCnf;
  return waitBits(r->CRL, rtc::kCrlRtoff, rtc::kCrlRtoff, kRtcTimeoutMs);
}

uint8_t fromBcd(uint8_t value) { return static_cast<uint8_t>((value >> 4) * 10u + (value & 0xFu)); }

uint8_t plain(uint8_t value, uint32_t format) { return format == RTC_FORMAT_BCD ? fromBcd(value) : value; }

HAL_StatusTypeDef fail(RTC_HandleTypeDef* hrtc, uint32_t state, HAL_StatusTypeDef status) {
  hrtc->State = state;
  return status;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* hrtc) {
  if (hrtc == nullptr || hrtc->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (hrtc->State == 0u) {
    hrtc->Lock = HAL_UNLOCKED;
    HAL_RTC_MspInit(hrtc);
  }
  hrtc->State = kStateBusy;
  RTC_TypeDef* r = hrtc->Instance;

  // After a reset or a clock change the APB side must first resynchronise.
  r->CRL &= ~rtc::kCrlRsf;
  if (!waitBits(r->CRL, rtc::kCrlRsf, rtc::kCrlRsf, kRtcTimeoutMs)) {
    return fail(hrtc, kStateTimeout, HAL_TIMEOUT);
  }
  uint32_t prescaler = hrtc->Init.AsynchPrediv;
  if (prescaler == RTC_AUTO_1_SECOND) {
    const uint32_t hz = rtcClockHz();
    if (hz == 0u) {
      return fail(hrtc, kStateError, HAL_ERROR);
    }
    prescaler = hz - 1u;
  }
  if (!enterConfig(r)) {
    return fail(hrtc, kStateTimeout, HAL_TIMEOUT);
  }
  r->CRL &= ~(rtc::kCrlSecf | rtc::kCrlAlrf | rtc::kCrlOwf);
  // No calibration clock, alarm or second pulse on the tamper pin.
  bkpRegs().RTCCR = (bkpRegs().RTCCR & ~bkp::kRtccrOutputMask) | (hrtc->Init.OutPut & bkp::kRtccrOutputMask);
  r->PRLH = (prescaler >> 16) & 0xFu;
  r->PRLL = prescaler & 0xFFFFu;
  if (!leaveConfig(r)) {
    return fail(hrtc, kStateTimeout, HAL_TIMEOUT);
  }
  hrtc->State = kStateReady;
  return HAL_OK;
}

__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc) { (void)hrtc; }

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* hrtc, RTC_TimeTypeDef* sTime, uint32_t Format) {
  if (hrtc == nullptr || sTime == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t hours = plain(sTime->Hours, Format);
  const uint32_t minutes = plain(sTime->Minutes, Format);
  const uint32_t seconds = plain(sTime->Seconds, Format);
  if (hours > 23u || minutes > 59u || seconds > 59u) {
    return HAL_ERROR;
  }
  const uint32_t count = hours * 3600u + minutes * 60u + seconds;
  RTC_TypeDef* r = hrtc->Instance;
  if (!enterConfig(r)) {
    return fail(hrtc, kStateTimeout, HAL_TIMEOUT);
  }
  r->CNTH = count >> 16;
  r->CNTL = count & 0xFFFFu;
  r->CRL &= ~(rtc::kCrlSecf | rtc::kCrlOwf);
  if (!leaveConfig(r)) {
    return fail(hrtc, kStateTimeout, HAL_TIMEOUT);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* hrtc, RTC_DateTypeDef* sDate, uint32_t Format) {
  if (hrtc == nullptr || sDate == nullptr) {
    return HAL_ERROR;
  }
  RTC_DateTypeDef date = {plain(sDate->WeekDay, Format), plain(sDate->Month, Format), plain(sDate->Date, Format),
                          plain(sDate->Year, Format)};
  if (date.Month < 1u || date.Month > 12u || date.Date < 1u || date.Date > 31u || date.Year > 99u ||
      date.WeekDay > 6u) {
    return HAL_ERROR;
  }
  hrtc->DateToUpdate = date;
  return HAL_OK;
}

}  // extern "C"
