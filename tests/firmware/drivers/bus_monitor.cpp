#include "bus_monitor.h"

#include <cstdio>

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
