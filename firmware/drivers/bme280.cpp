#include "drivers/bme280.h"

#include "lib/printf_stdarg.h"

namespace {

constexpr uint8_t kRegCalib00 = 0x88;
constexpr uint8_t kRegId = 0xD0;
constexpr uint8_t kRegDigH1 = 0xA1;
constexpr uint8_t kRegDigH2 = 0xE1;
constexpr uint8_t kRegDigH3 = 0xE3;
constexpr uint8_t kRegDigH4 = 0xE4;
constexpr uint8_t kRegDigH5 = 0xE5;
constexpr uint8_t kRegDigH6 = 0xE7;
constexpr uint8_t kRegReset = 0xE0;
constexpr uint8_t kRegCtrlHum = 0xF2;
constexpr uint8_t kRegCtrlMeas = 0xF4;
constexpr uint8_t kRegConfig = 0xF5;
constexpr uint8_t kRegData = 0xF7;
constexpr uint8_t kResetWord = 0xB6;

constexpr uint8_t kOversampleX8 = 0x4;
constexpr uint8_t kModeSleep = 0x0;
constexpr uint8_t kModeNormal = 0x3;
constexpr uint8_t kStandby250ms = 0x3;
constexpr uint8_t kFilter2 = 0x1;

constexpr uint8_t kNackError = 0x01;

// Replaces one field of a register copy, leaving the other bits.
void setField(uint8_t& reg, uint8_t width, uint8_t shift, uint8_t value) {
  // Width 3 at shift 5 gives mask 0xE0; value 4 then turns a register copy of 0x10 into 0x90.
  // Value bits beyond the width are masked off.
  const uint8_t mask = static_cast<uint8_t>(((1u << width) - 1u) << shift);
  reg = static_cast<uint8_t>((reg & ~mask) | ((value << shift) & mask));
}

// Two's-complement arithmetic of a fixed width, as the Cortex-M3 does it.
// The compensation formulas overflow on nonsense calibration or raw data;
// plain signed C++ arithmetic would then be undefined, this wraps.
template <typename S, typename U>
struct Wrap {
  // Kept unsigned, so sums, products and left shifts wrap modulo the width; s() reads the same
  // bits as signed.
  U v;
  static Wrap of(S s) { return Wrap{static_cast<U>(s)}; }
  S s() const { return static_cast<S>(v); }
  friend Wrap operator+(Wrap a, Wrap b) { return Wrap{static_cast<U>(a.v + b.v)}; }
  friend Wrap operator-(Wrap a, Wrap b) { return Wrap{static_cast<U>(a.v - b.v)}; }
  friend Wrap operator*(Wrap a, Wrap b) { return Wrap{static_cast<U>(a.v * b.v)}; }
  friend Wrap operator<<(Wrap a, int n) { return Wrap{static_cast<U>(a.v << n)}; }
  // Shifts the signed value so the sign is kept: -8 >> 1 is -4, where shifting the unsigned bits
  // would give a large positive number.
  friend Wrap operator>>(Wrap a, int n) { return of(static_cast<S>(a.s() >> n)); }  // arithmetic
};
using I32 = Wrap<int32_t, uint32_t>;
using I64 = Wrap<int64_t, uint64_t>;

I32 w32(int32_t s) { return I32::of(s); }
I64 w64(int64_t s) { return I64::of(s); }

// Truncating division; the one overflowing case wraps instead of trapping.
I64 divide(I64 a, I64 b) {
  // The most negative value divided by -1 does not fit; 0 - a wraps back to that value. A zero
  // divisor must be excluded by the caller.
  if (b.s() == -1) return w64(0) - a;
  return w64(a.s() / b.s());
}

// dig_H4 and dig_H5 are signed 12-bit values.
int16_t signed12(unsigned v) { return static_cast<int16_t>((v & 0x800) ? static_cast<int>(v) - 0x1000 : v); }

}  // namespace

BME280::BME280(uint8_t address_, gpio scl_, gpio sda_)
    : SW_I2C(address_, scl_, sda_, I2cSpeed::Fast),
      temperature(0),
      pressure(0),
      humidity(0),
      t_fine(0),
      dig_T1(0),
      dig_T2(0),
      dig_T3(0),
      dig_P1(0),
      dig_P2(0),
      dig_P3(0),
      dig_P4(0),
      dig_P5(0),
      dig_P6(0),
      dig_P7(0),
      dig_P8(0),
      dig_P9(0),
      dig_H1(0),
      dig_H2(0),
      dig_H3(0),
      dig_H4(0),
      dig_H5(0),
      dig_H6(0),
      config(0),
      ctrl_meas(0),
      ctrl_hum(0),
      state(0),
      chipId(0) {}

void BME280::writeRegister(uint8_t reg, uint8_t value) { burstWriteDataBytes(address, reg, &value, 1); }

// A module sold as a BME280 may carry a BMP280; whatever else answers (or
// nothing) is not configured, so no register of an unknown chip is written.
bool BME280::identify() {
  uint8_t id = 0;
  burstReadDataBytes(address, kRegId, &id, 1);
  if (error & kNackError) {
    tiny_printf("sensor: no BME280 or BMP280 answers\n");
    return false;
  }
  chipId = id;
  if (id == kChipIdBmp280) {
    tiny_printf("sensor: BMP280, no humidity\n");
  } else if (id != kChipIdBme280) {
    tiny_printf("sensor: chip id 0x%X is no BME280 or BMP280\n", id);
    return false;
  }
  return true;
}

void BME280::configure() {
  setField(ctrl_meas, 2, 0, kModeSleep);
  writeRegister(kRegCtrlMeas, ctrl_meas);
  setField(ctrl_meas, 3, 2, kOversampleX8);  // pressure
  writeRegister(kRegCtrlMeas, ctrl_meas);
  setField(ctrl_meas, 3, 5, kOversampleX8);  // temperature
  writeRegister(kRegCtrlMeas, ctrl_meas);
  if (hasHumidity()) {
    setField(ctrl_hum, 3, 0, kOversampleX8);
    writeRegister(kRegCtrlHum, ctrl_hum);
    // A ctrl_hum change takes effect only with a later ctrl_meas write.
    writeRegister(kRegCtrlMeas, ctrl_meas);
  }
  setField(config, 3, 5, kStandby250ms);
  writeRegister(kRegConfig, config);
  setField(config, 3, 2, kFilter2);
  writeRegister(kRegConfig, config);
  readCompensationData();
  setField(ctrl_meas, 2, 0, kModeNormal);
  writeRegister(kRegCtrlMeas, ctrl_meas);
}

int BME280::handler() {
  switch (state) {
    case 0:
      state = 1;
      return 100;
    case 1:
      // A transfer cut short by a reset of the processor can leave the
      // sensor holding the data line.
      recoverBus();
      if (!identify()) {
        state = kNoSensor;
        return 1000;
      }
      writeRegister(kRegReset, kResetWord);
      state = 2;
      return 500;
    case 2:
      configure();
      state = kMeasuring;
      return 1000;
    case kMeasuring:
      readMeasuredAllData();
      return 1000;
    default:
      return 1000;  // no sensor
  }
}

// One transfer per value through one buffer, cleared once: an absent sensor
// leaves every value at 0.
void BME280::readCompensationData() {
  uint8_t buf[2] = {0, 0};
  auto u16 = [&buf]() { return static_cast<uint16_t>(buf[0] | buf[1] << 8); };
  auto read = [&](uint8_t reg, uint8_t n) { burstReadDataBytes(address, reg, buf, n); };

  uint16_t w[12];  // 0x88..0x9F, low byte first
  for (uint8_t i = 0; i < 12; ++i) {
    read(static_cast<uint8_t>(kRegCalib00 + 2 * i), 2);
    w[i] = u16();
  }
  dig_T1 = w[0];
  dig_T2 = static_cast<int16_t>(w[1]);
  dig_T3 = static_cast<int16_t>(w[2]);
  dig_P1 = w[3];
  dig_P2 = static_cast<int16_t>(w[4]);
  dig_P3 = static_cast<int16_t>(w[5]);
  dig_P4 = static_cast<int16_t>(w[6]);
  dig_P5 = static_cast<int16_t>(w[7]);
  dig_P6 = static_cast<int16_t>(w[8]);
  dig_P7 = static_cast<int16_t>(w[9]);
  dig_P8 = static_cast<int16_t>(w[10]);
  dig_P9 = static_cast<int16_t>(w[11]);
  if (!hasHumidity()) return;
  read(kRegDigH1, 1);
  dig_H1 = buf[0];
  read(kRegDigH2, 2);
  dig_H2 = static_cast<int16_t>(u16());
  read(kRegDigH3, 1);
  dig_H3 = buf[0];
  read(kRegDigH4, 2);
  dig_H4 = signed12(static_cast<unsigned>(buf[0]) << 4 | (buf[1] & 0x0F));
  read(kRegDigH5, 2);
  dig_H5 = signed12(static_cast<unsigned>(buf[1]) << 4 | buf[0] >> 4);
  read(kRegDigH6, 1);
  dig_H6 = static_cast<int8_t>(buf[0]);
}

void BME280::readMeasuredAllData() {
  // Pressure and temperature, and on a BME280 humidity (0xFD, 0xFE) too.
  uint8_t d[8] = {};
  burstReadDataBytes(address, kRegData, d, hasHumidity() ? 8 : 6);
  // A sensor that stopped answering keeps the previous readings.
  if (error & kNackError) return;

  const int32_t adcP = d[0] << 12 | d[1] << 4 | d[2] >> 4;
  const int32_t adcT = d[3] << 12 | d[4] << 4 | d[5] >> 4;
  const int32_t adcH = d[6] << 8 | d[7];

  // Temperature, 32-bit.
  const I32 t = w32(adcT);
  const I32 t1 = w32(dig_T1);
  const I32 tx = (((t >> 3) - t1 * w32(2)) * w32(dig_T2)) >> 11;
  const I32 td = (t >> 4) - t1;
  const I32 ty = (((td * td) >> 12) * w32(dig_T3)) >> 14;
  t_fine = (tx + ty).s();
  temperature = ((w32(t_fine) * w32(5) + w32(128)) >> 8).s();

  // Pressure, 64-bit.
  uint32_t newPressure = 0;
  {
    I64 x = w64(t_fine) - w64(128000);
    I64 y = x * x * w64(dig_P6);
    y = y + ((x * w64(dig_P5)) << 17);
    y = y + (w64(dig_P4) << 35);
    x = ((x * x * w64(dig_P3)) >> 8) + ((x * w64(dig_P2)) << 12);
    x = ((w64(int64_t{1} << 47) + x) * w64(dig_P1)) >> 33;
    if (x.s() != 0) {
      I64 p = w64(1048576) - w64(adcP);
      p = divide(((p << 31) - y) * w64(3125), x);
      x = (w64(dig_P9) * (p >> 13) * (p >> 13)) >> 25;
      y = (w64(dig_P8) * p) >> 19;
      p = ((p + x + y) >> 8) + (w64(dig_P7) << 4);
      newPressure = static_cast<uint32_t>(p.s()) >> 8;
    }
  }

  if (!hasHumidity()) {
    pressure = newPressure;
    return;
  }

  // Humidity, 32-bit.
  I32 v = w32(t_fine) - w32(76800);
  v = ((((w32(adcH) << 14) - (w32(dig_H4) << 20) - w32(dig_H5) * v) + w32(16384)) >> 15) *
      (((((((v * w32(dig_H6)) >> 10) * (((v * w32(dig_H3)) >> 11) + w32(32768))) >> 10) + w32(2097152)) *
            w32(dig_H2) +
        w32(8192)) >>
       14);
  v = v - (((((v >> 15) * (v >> 15)) >> 7) * w32(dig_H1)) >> 4);
  int32_t h = v.s();
  if (h < 0) h = 0;
  if (h > 419430400) h = 419430400;

  pressure = newPressure;
  humidity = static_cast<uint32_t>(h >> 12) * 100u / 1024u;
}
