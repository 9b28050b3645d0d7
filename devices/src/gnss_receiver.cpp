#include "devices/gnss_receiver.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace devices {
namespace {

constexpr engine::Cycles kSecond = engine::kCoreHz;
constexpr std::size_t kNoEpoch = static_cast<std::size_t>(-1);
constexpr std::size_t kRingSize = 256;
// Output waiting for the line; an epoch that does not fit is not sent, as a
// receiver whose transmit buffer is full drops messages.
constexpr std::size_t kTxBufferBytes = 4096;

// Satellites the model reports, most visible first.
constexpr int kGpsPrns[] = {2, 5, 7, 9, 13, 15, 18, 20, 23, 25, 29, 30};
constexpr int kGlonassPrns[] = {65, 66, 67, 72, 73, 74, 75, 81, 82, 83, 87, 88};
constexpr int kPerConstellation = 12;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

std::tm utcOf(std::int64_t utc) {
  std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string timeField(const std::tm& tm) { return format("%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec); }
std::string dateField(const std::tm& tm) {
  return format("%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
}

// ddmm.mmmmm (latitude) or dddmm.mmmmm (longitude), rounded to 0.00001'.
std::string angleField(double degrees, int degreeDigits) {
  const long long units = std::llround(std::fabs(degrees) * 60.0 * 100000.0);
  return format("%0*lld%02lld.%05lld", degreeDigits, units / 6000000, units / 100000 % 60, units % 100000);
}

std::string satelliteList(const int* prns, int count) {
  std::string list;
  for (int k = 0; k < kPerConstellation; ++k) {
    list += ',';
    if (k < count) {
      list += format("%02d", prns[k]);
    }
  }
  return list;
}

void addSatellitesInView(std::vector<std::string>& out, const char* talker, const int* prns, int count) {
  const int messages = std::max(1, (count + 3) / 4);
  for (int m = 0; m < messages; ++m) {
    std::string body = format("%sGSV,%d,%d,%02d", talker, messages, m + 1, count);
    for (int k = m * 4; k < std::min(count, m * 4 + 4); ++k) {
      const int prn = prns[k];
      body += format(",%02d,%02d,%03d,%02d", prn, 10 + prn * 37 % 80, prn * 53 % 360, 20 + prn * 7 % 25);
    }
    out.push_back(nmeaSentence(body));
  }
}

std::vector<std::string> fieldsOf(const std::string& body) {
  std::vector<std::string> fields(1);
  for (char c : body) {
    if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string joined(const std::vector<std::string>& fields) {
  std::string body = fields.front();
  for (std::size_t k = 1; k < fields.size(); ++k) body += "," + fields[k];
  return body;
}

// `sentence` ('$' to checksum) with `damage` done to it.
std::string damaged(const std::string& sentence, SentenceDamage damage) {
  std::string out = sentence;
  std::vector<std::string> fields = fieldsOf(sentence.substr(1, sentence.find('*') - 1));
  switch (damage) {
    case SentenceDamage::Drop:
      return "";
    case SentenceDamage::Corrupt:
      out[7] = static_cast<char>(out[7] ^ 0x01);  // the first byte of the first field
      return out;
    case SentenceDamage::Trailing:
      return out + kTrailingBytes;
    case SentenceDamage::Short:
      fields.resize(std::min<std::size_t>(fields.size(), 6));
      return nmeaSentence(joined(fields));
    case SentenceDamage::Letters:
      if (fields[0].compare(2, 3, "GGA") == 0 && fields.size() > 7) {
        fields[6] = "F";
        fields[7] = "FF";
      } else if (fields.size() > 1 && fields[1].size() >= 6) {
        fields[1].replace(4, 2, "5F");
      }
      return nmeaSentence(joined(fields));
  }
  return out;
}

}  // namespace

GnssReceiver::GnssReceiver(ByteSink sink, engine::Net& pps, GnssConfig config)
    : sink_(std::move(sink)), pps_(pps), ppsDriver_(pps.addDriver("gnss")), config_(config) {
  setSatellites(config_.satellites);
}

GnssReceiver::~GnssReceiver() {
  stop();
  pps_.drive(ppsDriver_, engine::Drive::Release);
}

void GnssReceiver::replay(NmeaLog log) {
  log_ = std::move(log);
  nextLogEpoch_ = 0;
}

void GnssReceiver::setPosition(double latitude, double longitude) {
  config_.latitude = latitude;
  config_.longitude = longitude;
}

void GnssReceiver::setSatellites(int satellites) { config_.satellites = std::clamp(satellites, 0, 2 * kPerConstellation); }

void GnssReceiver::setSeed(std::uint64_t seed) { rng_ = seed * 0x9E3779B97F4A7C15ull + 1; }

void GnssReceiver::damageNext(const std::string& type, SentenceDamage damage) { damages_.emplace_back(type, damage); }

void GnssReceiver::shiftNextPps(std::int64_t offset) {
  ppsShift_ = offset;
  if (offset < 0) scheduleEarlyPulse();
}

void GnssReceiver::scheduleEarlyPulse() {
  if (ppsEarlyAt_ != 0 || nextSecondAt_ <= engine::boardClock().now() + static_cast<engine::Cycles>(-ppsShift_)) return;
  ppsEarlyAt_ = nextSecondAt_ - static_cast<engine::Cycles>(-ppsShift_);
  ppsShift_ = 0;
  schedule(ppsEarlyAt_, [this] {
    if (!faults_.ppsMissing) pulse();
  });
}

void GnssReceiver::armLeapSecond() {
  const std::int64_t next = nextUtc_ != 0 ? nextUtc_ : config_.startUtc + 1;
  leapAfter_ = next - (next % 86400 + 86400) % 86400 + 86399;
}

std::string GnssReceiver::applyDamage(const std::string& sentence) {
  std::string out = sentence;
  for (const auto& [type, damage] : damages_) {
    if (!out.empty() && sentence.compare(3, 3, type) == 0) out = damaged(out, damage);
  }
  return out;
}

void GnssReceiver::schedule(engine::Cycles at, engine::Clock::Action action) {
  auto id = std::make_shared<engine::Clock::EventId>(0);
  *id = engine::boardClock().scheduleAt(at, [this, id, action = std::move(action)] {
    scheduled_.erase(std::find(scheduled_.begin(), scheduled_.end(), *id));
    action();
  });
  scheduled_.push_back(*id);
}

void GnssReceiver::start() {
  startedAt_ = engine::boardClock().now();
  nextUtc_ = config_.startUtc + 1;
  if (config_.leapSecond) armLeapSecond();
  pps_.drive(ppsDriver_, engine::Drive::Low);
  if (log_ && !log_->preamble().empty()) {
    sendBytes(kNoEpoch, log_->preamble(), startedAt_);
  }
  scheduleSecond(startedAt_ + kSecond);
}

void GnssReceiver::stop() {
  for (engine::Clock::EventId id : scheduled_) {
    engine::boardClock().cancel(id);
  }
  scheduled_.clear();
  if (byteEvent_ != 0) {
    engine::boardClock().cancel(byteEvent_);
    byteEvent_ = 0;
  }
  queue_.clear();
  sending_ = false;
}

void GnssReceiver::scheduleSecond(engine::Cycles at) {
  nextSecondAt_ = at;
  schedule(at, [this, at] { second(at); });
}

void GnssReceiver::second(engine::Cycles at) {
  GnssEpoch epoch;
  std::string bytes;
  bool pps = !faults_.ppsMissing;
  if (log_) {
    if (nextLogEpoch_ >= log_->epochs().size()) {
      return;  // the log is over: the receiver falls silent
    }
    const NmeaLogEpoch& recorded = log_->epochs()[nextLogEpoch_++];
    epoch.rmc = recorded.rmc;
    epoch.gga = recorded.gga;
    bytes = recorded.bytes;
    if (nextLogEpoch_ < log_->epochs().size()) {
      scheduleSecond(at + kSecond * static_cast<engine::Cycles>(log_->secondsBefore(nextLogEpoch_)));
    }
  } else {
    epoch.leap = leapAfter_ >= 0 && nextUtc_ == leapAfter_ + 1;
    if (epoch.leap) {
      epoch.utc = leapAfter_;
      leapAfter_ = -1;
    } else {
      epoch.utc = nextUtc_++;
    }
    pps = pps && config_.fix != GnssFix::NoTime;
    const std::uint64_t badBefore = counters_.badChecksums;
    for (const std::string& composed : composeEpoch(epoch.utc, epoch.leap)) {
      const std::string damaged = applyDamage(composed);
      if (damaged.empty()) continue;
      const std::string sentence = applySentenceFaults(damaged);
      if (sentence.compare(3, 3, "RMC") == 0) {
        epoch.rmc = sentence;
      } else if (sentence.compare(3, 3, "GGA") == 0) {
        epoch.gga = sentence;
      }
      bytes += sentence + "\r\n";
      ++counters_.sentences;
    }
    epoch.badChecksums = counters_.badChecksums - badBefore;
    scheduleSecond(at + kSecond);
  }
  damages_.clear();  // they were for this epoch only
  if (ppsEarlyAt_ != 0) {
    epoch.ppsAt = pps ? ppsEarlyAt_ : 0;
    ppsEarlyAt_ = 0;
  } else if (pps && ppsShift_ > 0) {
    epoch.ppsAt = at + static_cast<engine::Cycles>(ppsShift_);
    schedule(epoch.ppsAt, [this] { pulse(); });
    ppsShift_ = 0;
  } else if (pps) {
    pulse();
    epoch.ppsAt = at;
  }
  if (ppsShift_ < 0) scheduleEarlyPulse();
  epoch.index = epochsDropped_ + epochs_.size();
  epoch.bytes = bytes.size();
  const std::size_t index = epoch.index;
  epochs_.push_back(std::move(epoch));
  if (epochs_.size() > kEpochsKept) {
    epochs_.pop_front();
    ++epochsDropped_;
  }
  ++counters_.epochs;
  sendBytes(index, std::move(bytes), at + config_.sentenceDelay);
}

GnssEpoch* GnssReceiver::epochAt(std::size_t index) {
  if (index == kNoEpoch || index < epochsDropped_ || index - epochsDropped_ >= epochs_.size()) return nullptr;
  return &epochs_[index - epochsDropped_];
}

void GnssReceiver::pulse() {
  pps_.drive(ppsDriver_, engine::Drive::High);
  ++counters_.ppsPulses;
  schedule(engine::boardClock().now() + config_.ppsWidth, [this] { pps_.drive(ppsDriver_, engine::Drive::Low); });
}

std::string GnssReceiver::applySentenceFaults(const std::string& sentence) {
  std::string result = sentence;
  if (faults_.overlongRate > 0 && uniform() < faults_.overlongRate) {
    const std::size_t length = 129 + static_cast<std::size_t>(uniform() * 32);
    std::string body = sentence.substr(1, sentence.size() - 4) + ",";
    body.resize(length - 4, '0');
    result = nmeaSentence(body);
    ++counters_.overlongSentences;
  }
  if (faults_.checksumRate > 0 && uniform() < faults_.checksumRate) {
    const unsigned sum = std::stoul(result.substr(result.size() - 2), nullptr, 16);
    const unsigned wrong = sum ^ (1 + static_cast<unsigned>(uniform() * 255));
    result.replace(result.size() - 2, 2, format("%02X", wrong & 0xFF));
    ++counters_.badChecksums;
  }
  return result;
}

bool GnssReceiver::lineTakes(std::size_t index, const std::string& bytes) {
  std::size_t waiting = 0;
  for (const Segment& s : queue_) {
    waiting += s.bytes.size() - s.sent;
  }
  const bool overflow = waiting + bytes.size() > kTxBufferBytes;
  if (overflow) {
    ++counters_.txOverflows;
  }
  if (faults_.silent || bytes.empty() || overflow) {
    if (GnssEpoch* e = epochAt(index)) {
      e->bytes = 0;
    }
    return false;
  }
  return true;
}

void GnssReceiver::sendBytes(std::size_t index, std::string bytes, engine::Cycles at) {
  schedule(at, [this, index, bytes = std::move(bytes)]() mutable {
    if (!lineTakes(index, bytes)) {
      return;
    }
    if (burstPending_) {
      burstPending_ = false;
      ++counters_.bursts;
      if (GnssEpoch* e = epochAt(index)) {
        e->burst = true;
      }
      std::string burst = bytes;
      while (burst.size() <= kRingSize) {
        burst += bytes;
      }
      for (char c : burst) {
        sink_(static_cast<std::uint8_t>(c));
        ++counters_.bytesSent;
      }
      finishSegment(Segment{index, std::move(bytes), 0}, engine::boardClock().now());
      return;
    }
    queue_.push_back(Segment{index, std::move(bytes), 0});
    if (!sending_) {
      sending_ = true;
      sendNextByte();
    }
  });
}

void GnssReceiver::sendNextByte() {
  if (faults_.silent) {
    queue_.clear();
  }
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  Segment& s = queue_.front();
  const engine::Cycles now = engine::boardClock().now();
  if (s.sent == 0) {
    if (GnssEpoch* e = epochAt(s.epoch)) e->firstByteAt = now;
  }
  std::uint8_t byte = static_cast<std::uint8_t>(s.bytes[s.sent++]);
  if (faults_.dropRate > 0 && uniform() < faults_.dropRate) {
    ++counters_.bytesDropped;
  } else {
    if (faults_.corruptRate > 0 && uniform() < faults_.corruptRate) {
      byte = static_cast<std::uint8_t>(byte ^ (1u << static_cast<unsigned>(uniform() * 8)));
      ++counters_.bytesCorrupted;
    }
    sink_(byte);
    ++counters_.bytesSent;
  }
  if (s.sent == s.bytes.size()) {
    finishSegment(s, now);
    queue_.pop_front();
  }
  // Its own event, not schedule()'s: one per byte, so it should cost little.
  byteEvent_ = engine::boardClock().scheduleAt(now + config_.byteTime, [this] {
    byteEvent_ = 0;
    sendNextByte();
  });
}

void GnssReceiver::finishSegment(const Segment& s, engine::Cycles at) {
  GnssEpoch* kept = epochAt(s.epoch);
  if (kept == nullptr) {
    return;
  }
  GnssEpoch& e = *kept;
  if (e.firstByteAt == 0) {
    e.firstByteAt = at;
  }
  e.lastByteAt = at;
  e.complete = true;
  if (listener_) {
    listener_(e);
  }
}

double GnssReceiver::uniform() {
  // xorshift64*: small, fast and the same on every host.
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  return static_cast<double>((rng_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
}

std::vector<std::string> GnssReceiver::composeEpoch(std::int64_t utc, bool leap) const {
  std::tm tm = utcOf(utc);
  if (leap) tm.tm_sec = 60;
  const std::string time = timeField(tm);
  const std::string date = dateField(tm);
  const std::string lat = angleField(config_.latitude, 2);
  const char ns = config_.latitude < 0 ? 'S' : 'N';
  const std::string lon = angleField(config_.longitude, 3);
  const char ew = config_.longitude < 0 ? 'W' : 'E';
  const int gps = (config_.satellites + 1) / 2;
  const int glonass = config_.satellites / 2;

  std::vector<std::string> out;
  switch (config_.fix) {
    case GnssFix::NoTime:
      out.push_back(nmeaSentence("GNRMC,,V,,,,,,,,,,N"));
      out.push_back(nmeaSentence("GNVTG,,,,,,,,,N"));
      out.push_back(nmeaSentence("GNGGA,,,,,,0,00,99.99,,,,,,"));
      break;
    case GnssFix::TimeOnly:
      out.push_back(nmeaSentence(format("GNRMC,%s,V,,,,,,,%s,,,N", time.c_str(), date.c_str())));
      out.push_back(nmeaSentence("GNVTG,,,,,,,,,N"));
      out.push_back(nmeaSentence(format("GNGGA,%s,,,,,0,%02d,99.99,,,,,,", time.c_str(), config_.satellites)));
      break;
    case GnssFix::Fix:
      out.push_back(nmeaSentence(format("GNRMC,%s,A,%s,%c,%s,%c,0.013,,%s,,,A", time.c_str(), lat.c_str(), ns,
                                        lon.c_str(), ew, date.c_str())));
      out.push_back(nmeaSentence("GNVTG,,T,,M,0.013,N,0.024,K,A"));
      out.push_back(nmeaSentence(format("GNGGA,%s,%s,%c,%s,%c,1,%02d,0.91,40.0,M,39.5,M,,", time.c_str(),
                                        lat.c_str(), ns, lon.c_str(), ew, config_.satellites)));
      break;
  }
  if (config_.fix == GnssFix::Fix) {
    out.push_back(nmeaSentence("GNGSA,A,3" + satelliteList(kGpsPrns, gps) + ",1.56,0.91,1.27"));
    out.push_back(nmeaSentence("GNGSA,A,3" + satelliteList(kGlonassPrns, glonass) + ",1.56,0.91,1.27"));
  } else {
    for (int k = 0; k < 2; ++k) {
      out.push_back(nmeaSentence("GNGSA,A,1" + satelliteList(kGpsPrns, 0) + ",99.99,99.99,99.99"));
    }
  }
  const bool tracking = config_.fix != GnssFix::NoTime;
  addSatellitesInView(out, "GP", kGpsPrns, tracking ? gps : 0);
  addSatellitesInView(out, "GL", kGlonassPrns, tracking ? glonass : 0);
  switch (config_.fix) {
    case GnssFix::NoTime:
      out.push_back(nmeaSentence("GNGLL,,,,,,V,N"));
      break;
    case GnssFix::TimeOnly:
      out.push_back(nmeaSentence(format("GNGLL,,,,,%s,V,N", time.c_str())));
      break;
    case GnssFix::Fix:
      out.push_back(nmeaSentence(format("GNGLL,%s,%c,%s,%c,%s,A,A", lat.c_str(), ns, lon.c_str(), ew, time.c_str())));
      break;
  }
  return out;
}

}  // namespace devices
