#include "bus_monitor.h"

#include <cstdio>

#include "engine/clock.h"

namespace drivertest {

I2cMonitor::I2cMonitor(engine::Net& scl, engine::Net& sda) : scl_(scl), sda_(sda) {
  scl_.addListener([this](bool level, engine::Cycles) { onScl(level); });
  sda_.addListener([this](bool level, engine::Cycles) { onSda(level); });
}

void I2cMonitor::onSda(bool level) {
  if (!scl_.level()) return;  // data changes while the clock is low are bits
  if (!level) {
    tokens_.push_back(inTransfer_ ? "Sr" : "S");
    transfers_.push_back(Transfer{{}, inTransfer_});
    inTransfer_ = true;
  } else {
    tokens_.push_back("P");
    inTransfer_ = false;
  }
  bit_ = 0;
  shift_ = 0;
}

void I2cMonitor::onScl(bool level) {
  if (!level || !inTransfer_) return;
  const bool sda = sda_.level();
  bits_.push_back(sda);
  if (++bit_ <= 8) {
    shift_ = static_cast<std::uint8_t>(shift_ << 1 | (sda ? 1 : 0));
    return;
  }
  char token[8];
  std::snprintf(token, sizeof token, "%02X%c", shift_, sda ? '-' : '+');
  tokens_.push_back(token);
  transfers_.back().bytes.push_back(Byte{shift_, !sda});
  bit_ = 0;
  shift_ = 0;
}

namespace {

void keepShorter(std::uint64_t& field, engine::Cycles from, engine::Cycles to) {
  const std::uint64_t ns = engine::cyclesToNs(to - from);
  if (ns < field) field = ns;
}

}  // namespace

I2cTimingMonitor::I2cTimingMonitor(engine::Net& scl, engine::Net& sda) : scl_(scl), sda_(sda) {
  scl_.addListener([this](bool level, engine::Cycles at) { onScl(level, at); });
  sda_.addListener([this](bool level, engine::Cycles at) { onSda(level, at); });
}

void I2cTimingMonitor::onScl(bool level, engine::Cycles at) {
  if (level) {
    if (seenSclFall_) keepShorter(minima_.low, sclFell_, at);
    if (seenSclRise_) keepShorter(minima_.clockPeriod, sclRose_, at);
    // Data set-up counts for changes made while the clock was low.
    if (seenSdaChange_ && seenSclFall_ && sdaChanged_ >= sclFell_) keepShorter(minima_.dataSetup, sdaChanged_, at);
    sclRose_ = at;
    seenSclRise_ = true;
  } else {
    if (seenSclRise_) keepShorter(minima_.high, sclRose_, at);
    if (seenStart_ && started_ >= sclRose_) keepShorter(minima_.startHold, started_, at);
    sclFell_ = at;
    seenSclFall_ = true;
  }
}

void I2cTimingMonitor::onSda(bool level, engine::Cycles at) {
  sdaChanged_ = at;
  seenSdaChange_ = true;
  if (!scl_.level()) return;
  if (!level) {  // START or repeated START
    if (seenSclRise_) keepShorter(minima_.startSetup, sclRose_, at);
    if (seenStop_) keepShorter(minima_.busFree, stopped_, at);
    started_ = at;
    seenStart_ = true;
  } else {  // STOP
    if (seenSclRise_) keepShorter(minima_.stopSetup, sclRose_, at);
    stopped_ = at;
    seenStop_ = true;
  }
}

std::string I2cMonitor::text() const {
  std::string out;
  for (const auto& t : tokens_) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::vector<std::vector<std::uint8_t>> I2cMonitor::writesTo(std::uint8_t address8) const {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : transfers_) {
    if (t.bytes.empty() || t.bytes[0].value != address8) continue;
    std::vector<std::uint8_t> data;
    for (std::size_t i = 1; i < t.bytes.size(); ++i) data.push_back(t.bytes[i].value);
    out.push_back(data);
  }
  return out;
}

void I2cMonitor::clear() {
  tokens_.clear();
  bits_.clear();
  transfers_.clear();
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", v);
    out += b;
  }
  return out;
}

}  // namespace drivertest
