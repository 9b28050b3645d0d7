#include "devices/nmea_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devices {
namespace {

std::string withoutComments(const std::string& contents) {
  std::string out;
  out.reserve(contents.size());
  bool lineStart = true;
  std::size_t i = 0;
  while (i < contents.size()) {
    if (lineStart && contents[i] == '#') {
      // A comment ends at its line end: LF, CR LF or CR.
      std::size_t end = contents.find_first_of("\r\n", i);
      if (end == std::string::npos) end = contents.size();
      else if (contents[end] == '\r' && end + 1 < contents.size() && contents[end + 1] == '\n') ++end;
      i = end == contents.size() ? end : end + 1;
      continue;
    }
    lineStart = contents[i] == '\n' || contents[i] == '\r';
    out += contents[i++];
  }
  return out;
}

// Start of the next "$xxRMC," at or after `from`, or npos.
std::size_t findRmc(const std::string& s, std::size_t from) {
  for (std::size_t at = s.find('$', from); at != std::string::npos; at = s.find('$', at + 1)) {
    if (at + 7 <= s.size() && s.compare(at + 3, 4, "RMC,") == 0) {
      return at;
    }
  }
  return std::string::npos;
}

// The sentence starting at `at`: up to and including the two digits after
// its '*', or to the line end if it has none.
std::string sentenceAt(const std::string& s, std::size_t at) {
  const std::size_t end = s.find_first_of("*\r\n", at);
  if (end == std::string::npos) {
    return s.substr(at);
  }
  if (s[end] != '*') {
    return s.substr(at, end - at);
  }
  return s.substr(at, std::min(end + 3, s.size()) - at);
}

std::optional<int> secondOfDay(const std::string& rmc) {
  const std::size_t comma = rmc.find(',');
  if (comma == std::string::npos || rmc.size() < comma + 7) {
    return std::nullopt;
  }
  int value[3];
  for (int k = 0; k < 3; ++k) {
    const char hi = rmc[comma + 1 + 2 * k];
    const char lo = rmc[comma + 2 + 2 * k];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') {
      return std::nullopt;
    }
    value[k] = (hi - '0') * 10 + (lo - '0');
  }
  return value[0] * 3600 + value[1] * 60 + value[2];
}

}  // namespace

NmeaLog NmeaLog::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read NMEA log '" + path + "': " + std::strerror(errno));
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) {
    throw std::runtime_error("cannot read NMEA log '" + path + "': read error");
  }
  return parse(contents.str(), "NMEA log '" + path + "'");
}

NmeaLog NmeaLog::parse(const std::string& contents, const std::string& name) {
  std::string stream = withoutComments(contents);
  NmeaLog log;
  // A log cut while its last sentence was being written: replay up to the
  // last line end and say what was left out.
  const std::size_t lastEnd = stream.find_last_of("\r\n");
  const std::size_t complete = lastEnd == std::string::npos ? 0 : lastEnd + 1;
  if (complete < stream.size()) {
    log.warning_ = name + " ends inside a sentence: its last " + std::to_string(stream.size() - complete) +
                   " bytes are left out";
    stream.resize(complete);
  }
  std::size_t at = findRmc(stream, 0);
  if (at == std::string::npos) {
    throw std::runtime_error(name + " holds no RMC sentence");
  }
  log.preamble_ = stream.substr(0, at);
  while (at != std::string::npos) {
    const std::size_t next = findRmc(stream, at + 1);
    NmeaLogEpoch epoch;
    epoch.bytes = stream.substr(at, next == std::string::npos ? std::string::npos : next - at);
    epoch.rmc = sentenceAt(epoch.bytes, 0);
    for (std::size_t g = epoch.bytes.find('$'); g != std::string::npos; g = epoch.bytes.find('$', g + 1)) {
      if (g + 7 <= epoch.bytes.size() && epoch.bytes.compare(g + 3, 4, "GGA,") == 0) {
        epoch.gga = sentenceAt(epoch.bytes, g);
        break;
      }
    }
    epoch.rmcSecondOfDay = secondOfDay(epoch.rmc);
    log.epochs_.push_back(std::move(epoch));
    at = next;
  }
  return log;
}

int NmeaLog::secondsBefore(std::size_t epoch) const {
  if (epoch == 0 || epoch >= epochs_.size()) {
    return 1;
  }
  const auto& now = epochs_[epoch].rmcSecondOfDay;
  const auto& before = epochs_[epoch - 1].rmcSecondOfDay;
  if (!now || !before) {
    return 1;
  }
  // A leap second (23:59:60, second 86400) is followed by 00:00:00 one
  // second later, as 23:59:59 is on other days.
  const int from = *before == 86400 ? 86399 : *before;
  const int delta = ((*now - from) % 86400 + 86400) % 86400;
  return delta == 0 ? 1 : delta;
}

std::string nmeaSentence(const std::string& body) {
  unsigned sum = 0;
  for (char c : body) {
    sum ^= static_cast<unsigned char>(c);
  }
  char digits[4];
  std::snprintf(digits, sizeof digits, "%02X", sum);
  return "$" + body + "*" + digits;
}

}  // namespace devices
