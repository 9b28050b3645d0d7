#include "devices/gnss_receiver.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>

namespace devices {
namespace {

constexpr engine::Cycles kSecond = engine::kCoreHz;
constexpr std::size_t kNoEpoch = static_cast<std::size_t>(-1);
constexpr std::size_t kRingSize = 256;

// Satellites the model reports, most visible first.
constexpr int kGpsPrns[] = {2, 5, 7, 9, 13, 15, 18, 20, 23, 25, 29, 30};
constexpr int kGlonassPrns[] = {65, 66, 67, 72, 73, 74, 75, 81, 82, 83, 87, 88};
constexpr int kGalileoPrns[] = {2, 4, 7, 11, 12, 18, 19, 26, 33};
constexpr int kBeidouPrns[] = {1, 3, 4, 8, 10, 12, 13, 19, 21, 22};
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

// hhmmss with `decimals` zeros after a point (none: no point).
std::string timeField(const std::tm& tm, int decimals = 2) {
  std::string text = format("%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (decimals > 0) text += "." + std::string(static_cast<std::size_t>(decimals), '0');
  return text;
}
std::string dateField(const std::tm& tm) {
  return format("%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
}

// ddmm.mmmmm (latitude) or dddmm.mmmmm (longitude), rounded to the last of
// `decimals` digits of a minute.
std::string angleField(double degrees, int degreeDigits, int decimals = 5) {
  long long scale = 1;
  for (int k = 0; k < decimals; ++k) scale *= 10;
  const long long units = std::llround(std::fabs(degrees) * 60.0 * static_cast<double>(scale));
  return format("%0*lld%02lld.%0*lld", degreeDigits, units / (60 * scale), units / scale % 60, decimals,
                units % scale);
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

// GSV sentences for `count` satellites of `prns`; with a `signal` (NMEA
// 4.10) the signal's ID ends each of them.
void addSatellitesInView(std::vector<std::string>& out, const char* talker, const int* prns, int count,
                         int signal = -1) {
  const int messages = std::max(1, (count + 3) / 4);
  for (int m = 0; m < messages; ++m) {
    std::string body = format("%sGSV,%d,%d,%02d", talker, messages, m + 1, count);
    for (int k = m * 4; k < std::min(count, m * 4 + 4); ++k) {
      const int prn = prns[k];
      const int strength = 20 + prn * 7 % 25 - (signal > 1 ? 4 : 0);
      body += format(",%02d,%02d,%03d,%02d", prn, 10 + prn * 37 % 80, prn * 53 % 360, strength);
    }
    if (signal >= 0) body += format(",%d", signal);
    out.push_back(nmeaSentence(body));
  }
}

// A sentence from its fields, talker and type first.
std::string sentenceOf(std::initializer_list<std::string> fields) {
  std::string body;
  for (const std::string& f : fields) body += (body.empty() ? "" : ",") + f;
  return nmeaSentence(body);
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


// What one synthesised epoch describes.
struct Scene {
  std::tm tm{};
  double latitude = 0, longitude = 0;
  int satellites = 0;
  GnssFix fix = GnssFix::Fix;

  char ns() const { return latitude < 0 ? 'S' : 'N'; }
  char ew() const { return longitude < 0 ? 'W' : 'E'; }
  std::string date() const { return dateField(tm); }
};

// u-blox output: talker GN over GPS and GLONASS (NMEA 4.0, an M8's
// default) or GP over GPS alone (NMEA 2.3); RMC, VTG, GGA, GSA per
// constellation, GSV, GLL.
std::vector<std::string> composeU8(const Scene& s, const char* talker, int constellations) {
  const std::string time = timeField(s.tm);
  const std::string date = s.date();
  const std::string lat = angleField(s.latitude, 2);
  const std::string lon = angleField(s.longitude, 3);
  const int used = std::min(s.satellites, constellations * kPerConstellation);
  const int gps = constellations == 1 ? used : (used + 1) / 2;
  const int glonass = used - gps;
  const std::string t = talker;

  std::vector<std::string> out;
  switch (s.fix) {
    case GnssFix::NoTime:
      out.push_back(nmeaSentence(t + "RMC,,V,,,,,,,,,,N"));
      out.push_back(nmeaSentence(t + "VTG,,,,,,,,,N"));
      out.push_back(nmeaSentence(t + "GGA,,,,,,0,00,99.99,,,,,,"));
      break;
    case GnssFix::TimeOnly:
      out.push_back(nmeaSentence(format("%sRMC,%s,V,,,,,,,%s,,,N", talker, time.c_str(), date.c_str())));
      out.push_back(nmeaSentence(t + "VTG,,,,,,,,,N"));
      out.push_back(nmeaSentence(format("%sGGA,%s,,,,,0,%02d,99.99,,,,,,", talker, time.c_str(), used)));
      break;
    case GnssFix::Fix:
      out.push_back(nmeaSentence(format("%sRMC,%s,A,%s,%c,%s,%c,0.013,,%s,,,A", talker, time.c_str(), lat.c_str(),
                                        s.ns(), lon.c_str(), s.ew(), date.c_str())));
      out.push_back(nmeaSentence(t + "VTG,,T,,M,0.013,N,0.024,K,A"));
      out.push_back(nmeaSentence(format("%sGGA,%s,%s,%c,%s,%c,1,%02d,0.91,40.0,M,39.5,M,,", talker, time.c_str(),
                                        lat.c_str(), s.ns(), lon.c_str(), s.ew(), used)));
      break;
  }
  for (int k = 0; k < constellations; ++k) {
    if (s.fix == GnssFix::Fix) {
      const std::string list = satelliteList(k == 0 ? kGpsPrns : kGlonassPrns, k == 0 ? gps : glonass);
      out.push_back(nmeaSentence(t + "GSA,A,3" + list + ",1.56,0.91,1.27"));
    } else {
      out.push_back(nmeaSentence(t + "GSA,A,1" + satelliteList(kGpsPrns, 0) + ",99.99,99.99,99.99"));
    }
  }
  const bool tracking = s.fix != GnssFix::NoTime;
  addSatellitesInView(out, "GP", kGpsPrns, tracking ? gps : 0);
  if (constellations > 1) addSatellitesInView(out, "GL", kGlonassPrns, tracking ? glonass : 0);
  switch (s.fix) {
    case GnssFix::NoTime:
      out.push_back(nmeaSentence(t + "GLL,,,,,,V,N"));
      break;
    case GnssFix::TimeOnly:
      out.push_back(nmeaSentence(format("%sGLL,,,,,%s,V,N", talker, time.c_str())));
      break;
    case GnssFix::Fix:
      out.push_back(nmeaSentence(format("%sGLL,%s,%c,%s,%c,%s,A,A", talker, lat.c_str(), s.ns(), lon.c_str(), s.ew(),
                                        time.c_str())));
      break;
  }
  return out;
}

// NMEA 2.1 as older Garmin handhelds send it: no mode fields, the time in
// whole seconds, minutes to three decimals, magnetic variation given; RMC,
// GGA, GSA, GSV, GLL.
std::vector<std::string> composeNmea21(const Scene& s) {
  const std::string time = timeField(s.tm, 0);
  const std::string lat = angleField(s.latitude, 2, 3);
  const std::string lon = angleField(s.longitude, 3, 3);
  const std::string ns(1, s.ns()), ew(1, s.ew());
  const int used = std::min(s.satellites, kPerConstellation);
  std::vector<std::string> out;
  switch (s.fix) {
    case GnssFix::NoTime:
      out.push_back(sentenceOf({"GPRMC", "", "V", "", "", "", "", "", "", "", "", ""}));
      out.push_back(sentenceOf({"GPGGA", "", "", "", "", "", "0", "00", "", "", "", "", "", "", ""}));
      break;
    case GnssFix::TimeOnly:
      out.push_back(sentenceOf({"GPRMC", time, "V", "", "", "", "", "", "", s.date(), "", ""}));
      out.push_back(sentenceOf({"GPGGA", time, "", "", "", "", "0", format("%02d", used), "", "", "", "", "", "", ""}));
      break;
    case GnssFix::Fix:
      out.push_back(sentenceOf({"GPRMC", time, "A", lat, ns, lon, ew, "000.0", "094.5", s.date(), "003.1", "W"}));
      out.push_back(sentenceOf({"GPGGA", time, lat, ns, lon, ew, "1", format("%02d", used), "2.1", "40.0", "M", "39.5",
                                "M", "", ""}));
      break;
  }
  const bool fix = s.fix == GnssFix::Fix;
  out.push_back(nmeaSentence(std::string(fix ? "GPGSA,A,3" : "GPGSA,A,1") + satelliteList(kGpsPrns, fix ? used : 0) +
                             (fix ? ",3.1,2.1,2.0" : ",,,")));
  addSatellitesInView(out, "GP", kGpsPrns, s.fix == GnssFix::NoTime ? 0 : used);
  if (fix) {
    out.push_back(sentenceOf({"GPGLL", lat, ns, lon, ew, time, "A"}));
  } else {
    out.push_back(sentenceOf({"GPGLL", "", "", "", "", s.fix == GnssFix::NoTime ? "" : time, "V"}));
  }
  return out;
}

// A SiRF-like GPS receiver: GGA, GSA, GSV, then RMC (NMEA 2.3, times with
// milliseconds, minutes to four decimals). Without the time (NoTime) it
// reports its own default clock, status V and a zero position, as a SiRF
// cold start does.
std::vector<std::string> composeSirf(const Scene& s) {
  const std::string time = timeField(s.tm, 3);
  const std::string lat = angleField(s.latitude, 2, 4);
  const std::string lon = angleField(s.longitude, 3, 4);
  const std::string ns(1, s.ns()), ew(1, s.ew());
  const int used = std::min(s.satellites, kPerConstellation);
  std::vector<std::string> out;
  switch (s.fix) {
    case GnssFix::NoTime:
      out.push_back(sentenceOf({"GPGGA", time, "0000.0000", "N", "00000.0000", "E", "0", "00", "", "0.0", "M", "0.0",
                                "M", "", "0000"}));
      out.push_back(nmeaSentence("GPGSA,A,1" + satelliteList(kGpsPrns, 0) + ",,,"));
      addSatellitesInView(out, "GP", kGpsPrns, 0);
      out.push_back(sentenceOf({"GPRMC", time, "V", "0000.0000", "N", "00000.0000", "E", "", "0.00", s.date(), "", "",
                                "N"}));
      break;
    case GnssFix::TimeOnly:
      out.push_back(sentenceOf({"GPGGA", time, "", "", "", "", "0", format("%02d", used), "", "", "M", "", "M", "",
                                "0000"}));
      out.push_back(nmeaSentence("GPGSA,A,1" + satelliteList(kGpsPrns, 0) + ",,,"));
      addSatellitesInView(out, "GP", kGpsPrns, used);
      out.push_back(sentenceOf({"GPRMC", time, "V", "", "", "", "", "", "", s.date(), "", "", "N"}));
      break;
    case GnssFix::Fix:
      out.push_back(sentenceOf({"GPGGA", time, lat, ns, lon, ew, "1", format("%02d", used), "1.2", "40.0", "M", "39.5",
                                "M", "", "0000"}));
      out.push_back(nmeaSentence("GPGSA,A,3" + satelliteList(kGpsPrns, used) + ",2.1,1.2,1.7"));
      addSatellitesInView(out, "GP", kGpsPrns, used);
      out.push_back(sentenceOf({"GPRMC", time, "A", lat, ns, lon, ew, "0.00", "0.00", s.date(), "", "", "A"}));
      break;
  }
  return out;
}

// NMEA 4.10 as a ZED-F9P sends it with every message on: RMC of 13 fields,
// VTG, GGA, GSA per constellation with its system ID, GSV per constellation
// and signal over a full sky (GPS, GLONASS, Galileo, BeiDou, two signals
// each), GLL, GST, ZDA: some 2 200 bytes a second while it tracks.
std::vector<std::string> composeNmea410(const Scene& s) {
  const std::string time = timeField(s.tm);
  const std::string date = s.date();
  const std::string lat = angleField(s.latitude, 2);
  const std::string lon = angleField(s.longitude, 3);
  const std::string ns(1, s.ns()), ew(1, s.ew());
  struct Constellation {
    const char* talker;
    const int* prns;
    int inView;
    int signals[2];
  };
  static const Constellation kSky[] = {{"GP", kGpsPrns, 12, {1, 6}},
                                       {"GL", kGlonassPrns, 10, {1, 3}},
                                       {"GA", kGalileoPrns, 9, {7, 2}},
                                       {"GB", kBeidouPrns, 10, {1, 3}}};
  const int used = std::min(s.satellites, 4 * 6);
  const std::string shownUsed = format("%02d", std::min(used, 12));  // GGA's count stops at 12
  std::vector<std::string> out;
  switch (s.fix) {
    case GnssFix::NoTime:
      out.push_back(nmeaSentence("GNRMC,,V,,,,,,,,,,N,V"));
      out.push_back(nmeaSentence("GNVTG,,,,,,,,,N"));
      out.push_back(nmeaSentence("GNGGA,,,,,,0,00,99.99,,,,,,"));
      break;
    case GnssFix::TimeOnly:
      out.push_back(sentenceOf({"GNRMC", time, "V", "", "", "", "", "", "", date, "", "", "N", "V"}));
      out.push_back(nmeaSentence("GNVTG,,,,,,,,,N"));
      out.push_back(sentenceOf({"GNGGA", time, "", "", "", "", "0", shownUsed, "99.99", "", "", "", "", "", ""}));
      break;
    case GnssFix::Fix:
      out.push_back(sentenceOf({"GNRMC", time, "A", lat, ns, lon, ew, "0.013", "", date, "", "", "A", "V"}));
      out.push_back(nmeaSentence("GNVTG,,T,,M,0.013,N,0.024,K,A"));
      out.push_back(sentenceOf({"GNGGA", time, lat, ns, lon, ew, "1", shownUsed, "0.64", "40.0", "M", "39.5", "M", "",
                                ""}));
      break;
  }
  const bool fix = s.fix == GnssFix::Fix;
  for (int k = 0; k < 4; ++k) {
    const int mine = fix ? (used + 3 - k) / 4 : 0;
    out.push_back(nmeaSentence(std::string(fix ? "GNGSA,A,3" : "GNGSA,A,1") + satelliteList(kSky[k].prns, mine) +
                               (fix ? ",1.05,0.64,0.83," : ",99.99,99.99,99.99,") + std::to_string(k + 1)));
  }
  const bool tracking = s.fix != GnssFix::NoTime;
  for (const Constellation& c : kSky) {
    for (int signal : c.signals) addSatellitesInView(out, c.talker, c.prns, tracking ? c.inView : 0, signal);
  }
  if (fix) {
    out.push_back(sentenceOf({"GNGLL", lat, ns, lon, ew, time, "A", "A"}));
    out.push_back(sentenceOf({"GNGST", time, "12", "", "", "", "1.4", "1.9", "3.1"}));
  } else {
    out.push_back(sentenceOf({"GNGLL", "", "", "", "", tracking ? time : "", "V", "N"}));
  }
  if (tracking) {
    out.push_back(sentenceOf({"GNZDA", time, format("%02d", s.tm.tm_mday), format("%02d", s.tm.tm_mon + 1),
                              format("%04d", s.tm.tm_year + 1900), "00", "00"}));
  } else {
    out.push_back(nmeaSentence("GNZDA,,,,,00,00"));
  }
  return out;
}

}  // namespace

bool lastDayOfMonth(std::int64_t utc) { return utcOf(utc + 86400).tm_mday == 1; }

std::int64_t monthEndOf(std::int64_t utc) {
  std::int64_t day = utc - ((utc % 86400) + 86400) % 86400;
  while (!lastDayOfMonth(day)) day += 86400;
  return day;
}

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
  rewindLog();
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

std::int64_t GnssReceiver::utcNow() const {
  if (nextUtc_ == 0) return config_.startUtc;  // not started yet
  const engine::Cycles elapsed = engine::boardClock().now() - startedAt_;
  return config_.startUtc + static_cast<std::int64_t>(elapsed / kSecond) - leapsSent_;
}

bool GnssReceiver::armLeapSecond() {
  const std::int64_t now = utcNow();
  if (log_ || !lastDayOfMonth(now)) return false;
  leapAfter_ = now - (now % 86400 + 86400) % 86400 + 86399;
  return true;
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
  leapsSent_ = 0;
  leapAfter_ = -1;
  defaultClock_ = kColdStartDefaultUtc;
  hadTime_ = false;
  if (config_.leapSecond) armLeapSecond();
  pps_.drive(ppsDriver_, engine::Drive::Low);
  if (log_) {
    rewindLog();
    logStartAt_ = startedAt_ + config_.logStart;
    if (!log_->preamble().empty()) {
      sendBytes(kNoEpoch, log_->preamble(), std::max(startedAt_, logStartAt_ - std::min(logStartAt_, kSecond)));
    }
    scheduleSecond(logStartAt_);
    return;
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
  sendsPending_ = 0;
  sending_ = false;
}

void GnssReceiver::scheduleSecond(engine::Cycles at) {
  nextSecondAt_ = at;
  schedule(at, [this, at] { second(at); });
}

engine::Cycles GnssReceiver::edgeOf(engine::Cycles at, bool pps) {
  engine::Cycles edge = 0;
  if (ppsEarlyAt_ != 0) {
    edge = pps ? ppsEarlyAt_ : 0;
    ppsEarlyAt_ = 0;
  } else if (pps && ppsShift_ > 0) {
    edge = at + static_cast<engine::Cycles>(ppsShift_);
    schedule(edge, [this] { pulse(); });
    ppsShift_ = 0;
  } else if (pps) {
    pulse();
    edge = at;
  }
  if (ppsShift_ < 0) scheduleEarlyPulse();
  return edge;
}

std::size_t GnssReceiver::record(GnssEpoch epoch) {
  epoch.index = epochsDropped_ + epochs_.size();
  const std::size_t index = epoch.index;
  epochs_.push_back(std::move(epoch));
  if (epochs_.size() > kEpochsKept) {
    epochs_.pop_front();
    ++epochsDropped_;
  }
  ++counters_.epochs;
  return index;
}

void GnssReceiver::rewindLog() {
  logCursor_ = log_->epochsFromStart();
  nextLogEpoch_.reset();
  takeLogEpoch();
}

void GnssReceiver::takeLogEpoch() {
  NmeaLogEpoch e;
  if (logCursor_->next(e)) nextLogEpoch_ = std::move(e);
  else nextLogEpoch_.reset();
}

void GnssReceiver::replaySecond(engine::Cycles at) {
  if (!nextLogEpoch_) return;  // the log is over: the receiver falls silent
  const std::int64_t second = static_cast<std::int64_t>((at - logStartAt_) / kSecond);
  // The PPS runs on whole seconds from the log's first epoch to its last.
  if (log_->lastAtMs() / 1000 > second) scheduleSecond(at + kSecond);
  const engine::Cycles edge = edgeOf(at, !faults_.ppsMissing);
  // The log's epochs of this second, each at its own fraction of it.
  while (nextLogEpoch_ && nextLogEpoch_->atMs / 1000 <= second) {
    const NmeaLogEpoch e = std::move(*nextLogEpoch_);
    takeLogEpoch();
    GnssEpoch epoch;
    epoch.rmc = e.rmc;
    epoch.gga = e.gga;
    epoch.ppsAt = edge;
    epoch.bytes = e.bytes.size();
    const std::size_t index = record(std::move(epoch));
    sendBytes(index, e.bytes,
              logStartAt_ + static_cast<engine::Cycles>(e.atMs) * engine::kCyclesPerMs + config_.sentenceDelay);
  }
  damages_.clear();  // they hit synthesised epochs only
}

void GnssReceiver::second(engine::Cycles at) {
  if (log_) {
    replaySecond(at);
    return;
  }
  GnssEpoch epoch;
  std::string bytes;
  epoch.leap = leapAfter_ >= 0 && nextUtc_ == leapAfter_ + 1;
  if (epoch.leap) {
    epoch.utc = leapAfter_;
    leapAfter_ = -1;
    ++leapsSent_;
  } else {
    epoch.utc = nextUtc_++;
  }
  // A cold-starting receiver runs its own default clock until it has the
  // time, and again from the start after losing it.
  const bool defaultClock = config_.dialect == GnssDialect::ColdStart &&
                            (config_.fix == GnssFix::NoTime || at - startedAt_ < config_.coldStartTime);
  if (defaultClock && hadTime_) defaultClock_ = kColdStartDefaultUtc;
  hadTime_ = !defaultClock;
  const bool pps = !faults_.ppsMissing && config_.fix != GnssFix::NoTime && !defaultClock;
  const std::uint64_t badBefore = counters_.badChecksums;
  const std::vector<std::string> composed =
      defaultClock ? compose(++defaultClock_, false, GnssFix::NoTime) : composeEpoch(epoch.utc, epoch.leap);
  for (const std::string& c : composed) {
    const std::string damaged = applyDamage(c);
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
  damages_.clear();  // they were for this epoch only
  epoch.ppsAt = edgeOf(at, pps);
  epoch.bytes = bytes.size();
  const std::size_t index = record(std::move(epoch));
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

std::string GnssReceiver::fitting(std::size_t index, const std::string& bytes) {
  std::size_t waiting = 0;
  for (const Segment& s : queue_) {
    waiting += s.bytes.size() - s.sent;
  }
  std::string kept;
  std::size_t dropped = 0;
  // A sentence runs to its line end (LF, CR LF or CR); binary bytes go with
  // the line they are in.
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos) end = bytes.size();
    else if (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') end += 2;
    else ++end;
    if (waiting + kept.size() + (end - at) <= kTxBufferBytes) {
      kept.append(bytes, at, end - at);
    } else {
      ++dropped;
    }
    at = end;
  }
  if (dropped > 0) {
    if (counters_.sentencesDropped == 0) counters_.firstDropAt = engine::boardClock().now();
    counters_.sentencesDropped += dropped;
  }
  if (GnssEpoch* e = epochAt(index)) {
    e->dropped = dropped;
    e->bytes = kept.size();
  }
  return kept;
}

void GnssReceiver::sendBytes(std::size_t index, std::string bytes, engine::Cycles at) {
  ++sendsPending_;
  schedule(at, [this, index, bytes = std::move(bytes)]() mutable {
    --sendsPending_;
    if (faults_.silent || bytes.empty()) {
      if (GnssEpoch* e = epochAt(index)) e->bytes = 0;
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
    std::string kept = fitting(index, bytes);
    if (kept.empty()) return;
    queue_.push_back(Segment{index, std::move(kept), 0});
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
  return compose(utc, leap, config_.fix);
}

std::vector<std::string> GnssReceiver::compose(std::int64_t utc, bool leap, GnssFix fix) const {
  std::tm tm = utcOf(utc);
  if (leap) tm.tm_sec = 60;
  Scene scene;
  scene.tm = tm;
  scene.latitude = config_.latitude;
  scene.longitude = config_.longitude;
  scene.satellites = config_.satellites;
  scene.fix = fix;
  switch (config_.dialect) {
    case GnssDialect::M8: return composeU8(scene, "GN", 2);
    case GnssDialect::GpsOnly: return composeU8(scene, "GP", 1);
    case GnssDialect::Nmea21: return composeNmea21(scene);
    case GnssDialect::ColdStart: return composeSirf(scene);
    case GnssDialect::Overfill: return composeNmea410(scene);
  }
  return {};
}

}  // namespace devices
