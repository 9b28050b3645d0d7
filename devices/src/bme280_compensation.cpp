#include "devices/bme280_compensation.h"

#include <cmath>
#include <limits>

namespace devices {

namespace {

// Two's complement wrap to 32 bits, as the 32-bit routines behave on the chip.
std::int32_t w32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))); }
// Wrapping 64-bit multiply and left shift.
std::int64_t mul64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t shl64(std::int64_t a, int n) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << n); }
std::int32_t shl32(std::int32_t a, int n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << n); }

std::uint16_t u16(const Bme280CalibrationBlock& b, int i) { return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8); }
std::int16_t s16(const Bme280CalibrationBlock& b, int i) { return static_cast<std::int16_t>(u16(b, i)); }
std::int16_t s12(unsigned v) { return static_cast<std::int16_t>((v & 0x800) ? static_cast<int>(v & 0xFFF) - 0x1000 : v & 0xFFF); }

constexpr int kE1 = 26;  // index of register 0xE1 in the block

// Finds the x in [0, maxX] for which f(x), monotonic in either direction,
// meets target: the closest value, or with atLeast the smallest value not
// below it (for results the reader truncates). Clears *exact when that
// value is more than one step of f away.
template <class F>
std::int32_t search(F f, std::int32_t maxX, double target, bool atLeast, bool* exact) {
  bool increasing = f(maxX) >= f(0);
  // lo = the first x at which f has reached (increasing) or fallen below
  // (decreasing) the target.
  std::int32_t lo = 0, hi = maxX + 1;
  while (lo < hi) {
    std::int32_t mid = lo + (hi - lo) / 2;
    if (increasing ? f(mid) >= target : f(mid) < target)
      hi = mid;
    else
      lo = mid + 1;
  }
  std::int32_t above = increasing ? lo : lo - 1;  // f >= target
  std::int32_t below = increasing ? lo - 1 : lo;  // f < target
  bool aboveOk = above >= 0 && above <= maxX, belowOk = below >= 0 && below <= maxX;
  std::int32_t best = aboveOk ? above : below;
  if (!atLeast && aboveOk && belowOk && std::fabs(f(below) - target) < std::fabs(f(above) - target)) best = below;
  double err = std::fabs(f(best) - target);
  double step = 0;
  if (best > 0) step = std::fmax(step, std::fabs(f(best) - f(best - 1)));
  if (best < maxX) step = std::fmax(step, std::fabs(f(best + 1) - f(best)));
  *exact = *exact && err <= step + 1e-9;
  return best;
}

}  // namespace

Bme280Calibration Bme280Calibration::fromBlock(const Bme280CalibrationBlock& b) {
  Bme280Calibration c;
  c.t1 = u16(b, 0);
  c.t2 = s16(b, 2);
  c.t3 = s16(b, 4);
  c.p1 = u16(b, 6);
  c.p2 = s16(b, 8);
  c.p3 = s16(b, 10);
  c.p4 = s16(b, 12);
  c.p5 = s16(b, 14);
  c.p6 = s16(b, 16);
  c.p7 = s16(b, 18);
  c.p8 = s16(b, 20);
  c.p9 = s16(b, 22);
  c.h1 = b[25];
  c.h2 = s16(b, kE1);
  c.h3 = b[kE1 + 2];
  c.h4 = s12(static_cast<unsigned>(b[kE1 + 3]) << 4 | (b[kE1 + 4] & 0x0F));
  c.h5 = s12(static_cast<unsigned>(b[kE1 + 5]) << 4 | b[kE1 + 4] >> 4);
  c.h6 = static_cast<std::int8_t>(b[kE1 + 6]);
  return c;
}

Bme280CalibrationBlock Bme280Calibration::toBlock() const {
  Bme280CalibrationBlock b{};
  auto put = [&b](int i, std::uint16_t v) {
    b[i] = static_cast<std::uint8_t>(v);
    b[i + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const std::uint16_t words[12] = {t1,
                                   static_cast<std::uint16_t>(t2),
                                   static_cast<std::uint16_t>(t3),
                                   p1,
                                   static_cast<std::uint16_t>(p2),
                                   static_cast<std::uint16_t>(p3),
                                   static_cast<std::uint16_t>(p4),
                                   static_cast<std::uint16_t>(p5),
                                   static_cast<std::uint16_t>(p6),
                                   static_cast<std::uint16_t>(p7),
                                   static_cast<std::uint16_t>(p8),
                                   static_cast<std::uint16_t>(p9)};
  for (int i = 0; i < 12; ++i) put(2 * i, words[i]);
  b[25] = h1;
  put(kE1, static_cast<std::uint16_t>(h2));
  b[kE1 + 2] = h3;
  unsigned u4 = static_cast<unsigned>(h4) & 0xFFF, u5 = static_cast<unsigned>(h5) & 0xFFF;
  b[kE1 + 3] = static_cast<std::uint8_t>(u4 >> 4);
  b[kE1 + 4] = static_cast<std::uint8_t>((u4 & 0x0F) | (u5 & 0x0F) << 4);
  b[kE1 + 5] = static_cast<std::uint8_t>(u5 >> 4);
  b[kE1 + 6] = static_cast<std::uint8_t>(h6);
  return b;
}

Bme280Calibration Bme280Calibration::typical() {
  return Bme280Calibration{
      27504, 26435,  -1000,                                      // T1..T3
      36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000,  // P1..P9
      75,    362,    0,    333,  48,  30,                        // H1..H6
  };
}

std::int32_t bme280CompensateTemperature(std::int32_t adcT, const Bme280Calibration& c, std::int32_t* tFine) {
  std::int32_t var1 = w32(std::int64_t{w32(std::int64_t{adcT >> 3} - (std::int32_t{c.t1} << 1))} * c.t2) >> 11;
  std::int32_t d = w32(std::int64_t{adcT >> 4} - c.t1);
  std::int32_t var2 = w32(std::int64_t{w32(std::int64_t{d} * d) >> 12} * c.t3) >> 14;
  std::int32_t fine = w32(std::int64_t{var1} + var2);
  if (tFine) *tFine = fine;
  return w32(std::int64_t{fine} * 5 + 128) >> 8;
}

std::uint32_t bme280CompensatePressure(std::int32_t adcP, std::int32_t tFine, const Bme280Calibration& c) {
  std::int64_t var1 = std::int64_t{tFine} - 128000;
  std::int64_t var2 = mul64(mul64(var1, var1), c.p6);
  var2 = var2 + shl64(mul64(var1, c.p5), 17);
  var2 = var2 + shl64(c.p4, 35);
  var1 = (mul64(mul64(var1, var1), c.p3) >> 8) + shl64(mul64(var1, c.p2), 12);
  var1 = mul64(shl64(1, 47) + var1, c.p1) >> 33;
  if (var1 == 0) return 0;
  std::int64_t p = 1048576 - std::int64_t{adcP};
  std::int64_t num = mul64(shl64(p, 31) - var2, 3125);
  if (num == std::numeric_limits<std::int64_t>::min() && var1 == -1) return 0;
  p = num / var1;
  var1 = mul64(mul64(c.p9, p >> 13), p >> 13) >> 25;
  var2 = mul64(c.p8, p) >> 19;
  p = ((p + var1 + var2) >> 8) + shl64(c.p7, 4);
  return static_cast<std::uint32_t>(p);
}

std::uint32_t bme280CompensateHumidity(std::int32_t adcH, std::int32_t tFine, const Bme280Calibration& c) {
  std::int32_t v = w32(std::int64_t{tFine} - 76800);
  std::int32_t a = w32(std::int64_t{shl32(adcH, 14)} - shl32(c.h4, 20) - w32(std::int64_t{c.h5} * v));
  a = w32(std::int64_t{a} + 16384) >> 15;
  std::int32_t b = w32(std::int64_t{w32(std::int64_t{v} * c.h6) >> 10} * w32(std::int64_t{w32(std::int64_t{v} * c.h3) >> 11} + 32768)) >> 10;
  b = w32(std::int64_t{w32(std::int64_t{b} + 2097152)} * c.h2 + 8192) >> 14;
  v = w32(std::int64_t{a} * b);
  std::int32_t sq = w32(std::int64_t{v >> 15} * (v >> 15)) >> 7;
  v = w32(std::int64_t{v} - (w32(std::int64_t{sq} * c.h1) >> 4));
  if (v < 0) v = 0;
  if (v > 419430400) v = 419430400;
  return static_cast<std::uint32_t>(v >> 12);
}

Bme280Inversion bme280RawFor(double celsius, double hPa, double percentRh, const Bme280Calibration& cal) {
  Bme280Inversion out;
  out.exact = true;
  auto fineOf = [&cal](std::int32_t adc) {
    std::int32_t fine = 0;
    bme280CompensateTemperature(adc, cal, &fine);
    return fine;
  };
  // Temperature is rounded to hundredths by its reader, pressure and
  // humidity are truncated.
  out.raw.adcT = search([&](std::int32_t adc) { return fineOf(adc) / 5120.0; }, 0xFFFFF, celsius, false, &out.exact);
  std::int32_t fine = fineOf(out.raw.adcT);
  // Pressure is read signed: at the top of the raw range the result goes
  // below zero and would wrap to a huge value as unsigned.
  out.raw.adcP = search(
      [&](std::int32_t adc) { return static_cast<std::int32_t>(bme280CompensatePressure(adc, fine, cal)) / 25600.0; },
      0xFFFFF, hPa, true, &out.exact);
  out.raw.adcH = search([&](std::int32_t adc) { return bme280CompensateHumidity(adc, fine, cal) / 1024.0; }, 0xFFFF,
                        percentRh, true, &out.exact);
  return out;
}

}  // namespace devices
