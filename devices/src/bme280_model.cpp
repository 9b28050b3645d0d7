#include "devices/bme280_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace devices {

// Written in the engine's terms (cycles, nets), as when nested in it.
using namespace engine;

namespace {

// Register addresses by their data-sheet names (the memory map).
constexpr std::uint8_t kRegCalib00 = 0x88;  // calib00..calib25: 0x88..0xA1
constexpr std::uint8_t kRegCalib25 = 0xA1;
constexpr std::uint8_t kRegId = 0xD0;
constexpr std::uint8_t kRegReset = 0xE0;
constexpr std::uint8_t kRegCalib26 = 0xE1;  // calib26..calib32: 0xE1..0xE7
constexpr std::uint8_t kRegCalib32 = 0xE7;
constexpr std::uint8_t kRegCalib41 = 0xF0;  // calib33..calib41: reserved for humidity
constexpr std::uint8_t kRegCtrlHum = 0xF2;
constexpr std::uint8_t kRegStatus = 0xF3;
constexpr std::uint8_t kRegCtrlMeas = 0xF4;
constexpr std::uint8_t kRegConfig = 0xF5;
constexpr std::uint8_t kRegPressMsb = 0xF7;  // press_msb..hum_lsb: 0xF7..0xFE
constexpr std::uint8_t kRegHumMsb = 0xFD;
constexpr std::uint8_t kRegHumLsb = 0xFE;
// The calibration block holds calib00..calib25, then calib26..
constexpr int kCalib26Index = kRegCalib25 - kRegCalib00 + 1;
// The word that soft-resets the chip when written to reset.
constexpr std::uint8_t kResetWord = 0xB6;
// status: a conversion running. (Its im_update bit, the NVM copy of the
// power-on reset, is over before the chip answers.)
constexpr std::uint8_t kStatusMeasuring = 0x08;
// At most this many measurements are worked through when the model catches
// up with a long stretch of normal mode: older ones are lost in the filter.
constexpr std::uint64_t kCatchUpLimit = 256;

unsigned samples(unsigned osrs) { return osrs == 0 ? 0 : 1u << (std::min(osrs, 5u) - 1); }

std::string hex(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

void checkRange(const char* what, double v, double lo, double hi, const char* unit) {
  if (std::isfinite(v) && v >= lo && v <= hi) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "BME280: %s %g %s is outside %g..%g %s", what, v, unit, lo, hi, unit);
  throw std::out_of_range(buf);
}

}  // namespace

Bme280Model::Bme280Model(Net& scl, Net& sda, std::uint8_t address7, SensorChip chip)
    : I2cSlave(scl, sda, address7, chip == SensorChip::Bmp280 ? "BMP280" : "BME280", kBme280Timing),
      chip_(chip),
      cal_(Bme280Calibration::typical()) {
  calBlock_ = cal_.toBlock();
  recompute();
  resetRegisters();
}

void Bme280Model::reset() {
  I2cSlave::reset();
  resetRegisters();
  pointer_ = 0;
  expectAddress_ = true;
}

void Bme280Model::resetRegisters() {
  ctrlHum_ = ctrlMeas_ = config_ = 0;
  mode_ = 0;
  osrsT_ = osrsP_ = osrsH_ = 0;
  data_ = {0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00};
  shadow_ = data_;
  filterT_ = filterP_ = Filter{};
  cyclesDone_ = 0;
  startedAt_ = boardClock().now() + kStartUp;
}

void Bme280Model::fitChip(SensorChip chip) {
  chip_ = chip;
  reset();
}

bool Bme280Model::started() const { return boardClock().now() >= startedAt_; }

bool Bme280Model::answersAddress() {
  if (started()) return true;
  char detail[96];
  std::snprintf(detail, sizeof detail, "addressed %.3f ms before the end of its %.0f ms start-up",
                static_cast<double>(startedAt_ - boardClock().now()) / kCyclesPerMs,
                static_cast<double>(kStartUp) / kCyclesPerMs);
  violations_.report("t-startup", detail);
  return false;
}

// The BME280's humidity registers, which the BMP280 has not.
bool Bme280Model::lacks(std::uint8_t a) const {
  return chip_ == SensorChip::Bmp280 &&
         ((a >= kRegCalib26 && a <= kRegCalib41) || a == kRegCtrlHum || a == kRegHumMsb || a == kRegHumLsb);
}

void Bme280Model::reportLacking(const std::string& access, std::uint8_t a) {
  violations_.report("no-register", access + " " + hex(a) + ": a humidity register the BMP280 lacks");
}

void Bme280Model::setEnvironment(double celsius, double hPa, double percentRh) {
  checkRange("temperature", celsius, -40, 85, "degC");
  checkRange("pressure", hPa, 300, 1100, "hPa");
  checkRange("humidity", percentRh, 0, 100, "%RH");
  sync();
  celsius_ = celsius;
  hPa_ = hPa;
  rh_ = percentRh;
  rawOverride_ = false;
  recompute();
}

void Bme280Model::setRaw(const Bme280Raw& raw) {
  sync();
  raw_.adcT = raw.adcT & 0xFFFFF;
  raw_.adcP = raw.adcP & 0xFFFFF;
  raw_.adcH = raw.adcH & 0xFFFF;
  rawOverride_ = true;
}

void Bme280Model::loadCalibration(const Bme280CalibrationBlock& block) {
  sync();
  calBlock_ = block;
  cal_ = Bme280Calibration::fromBlock(block);
  if (!rawOverride_) recompute();
}

void Bme280Model::recompute() {
  Bme280Inversion inv = bme280RawFor(celsius_, hPa_, rh_, cal_);
  raw_ = inv.raw;
  reachable_ = inv.exact;
}

// The data sheet's maximum (its typical: 1 ms + 2 ms per sample + 0.5 ms).
Cycles Bme280Model::measurementTime() const {
  unsigned t = samples(osrsT_), p = samples(osrsP_), h = samples(osrsH_);
  std::uint64_t us = 1250 + 2300 * t + (p ? 2300 * p + 575 : 0) + (h ? 2300 * h + 575 : 0);
  return usToCycles(us);
}

Cycles Bme280Model::standbyTime() const {
  static constexpr std::uint32_t kBme280StandbyUs[8] = {500, 62500, 125000, 250000, 500000, 1000000, 10000, 20000};
  static constexpr std::uint32_t kBmp280StandbyUs[8] = {500, 62500, 125000, 250000, 500000, 1000000, 2000000, 4000000};
  return usToCycles((chip_ == SensorChip::Bmp280 ? kBmp280StandbyUs : kBme280StandbyUs)[config_ >> 5]);
}

void Bme280Model::sync() {
  Cycles now = boardClock().now();
  Cycles tm = measurementTime();
  if (mode_ == 1 && now >= cycleStart_ + tm) {
    finishMeasurement();
    mode_ = 0;
  } else if (mode_ == 3 && now >= cycleStart_ + tm) {
    std::uint64_t done = (now - cycleStart_ - tm) / (tm + standbyTime()) + 1;
    std::uint64_t todo = std::min(done - cyclesDone_, kCatchUpLimit);
    for (std::uint64_t i = 0; i < todo; ++i) finishMeasurement();
    cyclesDone_ = done;
  }
}

std::int32_t Bme280Model::channel(std::int32_t raw, unsigned osrs, Filter& filter) const {
  if (osrs == 0) return 0x80000;
  static constexpr unsigned kCoefficient[8] = {1, 2, 4, 8, 16, 16, 16, 16};
  unsigned coefficient = kCoefficient[(config_ >> 2) & 7];
  if (coefficient > 1) {
    filter.value = filter.primed ? (filter.value * (coefficient - 1) + raw) / coefficient : raw;
    filter.primed = true;
  }
  if (rawOverride_) return raw;
  if (coefficient > 1) return std::clamp<std::int32_t>(static_cast<std::int32_t>(std::lround(filter.value)), 0, 0xFFFFF);
  unsigned bits = 16 + std::min(osrs, 5u) - 1;
  return raw & ~((1 << (20 - bits)) - 1);
}

void Bme280Model::finishMeasurement() {
  std::int32_t t = channel(raw_.adcT, osrsT_, filterT_);
  std::int32_t p = channel(raw_.adcP, osrsP_, filterP_);
  std::int32_t h = osrsH_ ? raw_.adcH : 0x8000;
  data_ = {static_cast<std::uint8_t>(p >> 12), static_cast<std::uint8_t>(p >> 4), static_cast<std::uint8_t>((p & 0xF) << 4),
           static_cast<std::uint8_t>(t >> 12), static_cast<std::uint8_t>(t >> 4), static_cast<std::uint8_t>((t & 0xF) << 4),
           static_cast<std::uint8_t>(h >> 8),  static_cast<std::uint8_t>(h)};
  ++measurements_;
}

void Bme280Model::startMeasuring(std::uint8_t value) {
  ctrlMeas_ = value;
  osrsT_ = value >> 5;
  osrsP_ = (value >> 2) & 7;
  osrsH_ = chip_ == SensorChip::Bmp280 ? 0 : ctrlHum_ & 7;
  std::uint8_t m = value & 3;
  mode_ = m == 2 ? 1 : m;
  cycleStart_ = boardClock().now();
  cyclesDone_ = 0;
}

void Bme280Model::writeRegister(std::uint8_t address, std::uint8_t value) {
  if (lacks(address)) return reportLacking("write of " + hex(value) + " to", address);
  switch (address) {
    case kRegReset:
      if (value == kResetWord) resetRegisters();
      break;
    case kRegCtrlHum:
      ctrlHum_ = value & 7;
      break;
    case kRegCtrlMeas:
      startMeasuring(value);
      break;
    case kRegConfig:
      if (mode_ == 3)
        violations_.report("config-in-normal-mode", "config " + hex(value) + " written in normal mode, ignored");
      else
        config_ = value & 0xFD;
      break;
    default:
      violations_.report("read-only", hex(value) + " written to read-only register " + hex(address));
  }
}

std::uint8_t Bme280Model::readRegister(std::uint8_t a, bool fromShadow) {
  if (a >= kRegCalib00 && a <= kRegCalib25) return calBlock_[a - kRegCalib00];
  if (a >= kRegCalib26 && a <= kRegCalib32) return calBlock_[kCalib26Index + a - kRegCalib26];
  if (a >= kRegPressMsb && a <= kRegHumLsb) return (fromShadow ? shadow_ : data_)[a - kRegPressMsb];
  switch (a) {
    case kRegId:
      return chip_ == SensorChip::Bmp280 ? kBmp280ChipId : kChipId;
    case kRegCtrlHum:
      return ctrlHum_;
    case kRegStatus:
      return measuring() ? kStatusMeasuring : 0;
    case kRegCtrlMeas:
      return mode_ == 0 ? ctrlMeas_ & 0xFC : ctrlMeas_;
    case kRegConfig:
      return config_;
    default:
      return 0;
  }
}

std::uint8_t Bme280Model::reg(std::uint8_t address) {
  sync();
  return readRegister(address, false);
}

std::uint8_t Bme280Model::mode() {
  sync();
  return mode_;
}

bool Bme280Model::measuring() {
  sync();
  if (mode_ == 1) return true;
  if (mode_ != 3) return false;
  Cycles tm = measurementTime();
  return (boardClock().now() - cycleStart_) % (tm + standbyTime()) < tm;
}

std::uint64_t Bme280Model::measurements() {
  sync();
  return measurements_;
}

void Bme280Model::onAddressed(bool read) {
  sync();
  if (read)
    shadow_ = data_;  // held still for the whole read
  else
    expectAddress_ = true;
}

bool Bme280Model::onWrite(std::uint8_t byte) {
  sync();
  // A soft reset earlier in this transfer: the chip takes nothing more.
  if (!started()) return answersAddress();
  if (expectAddress_)
    pointer_ = byte;
  else
    writeRegister(pointer_, byte);
  expectAddress_ = !expectAddress_;
  return true;
}

std::uint8_t Bme280Model::onRead() {
  if (lacks(pointer_)) reportLacking("read of", pointer_);
  return readRegister(pointer_++, true);
}

}  // namespace devices
