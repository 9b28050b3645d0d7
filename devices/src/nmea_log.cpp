#include "devices/nmea_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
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

// The RMC's time field (between its first and second commas).
std::string timeFieldOf(const std::string& rmc) {
  const std::size_t comma = rmc.find(',');
  if (comma == std::string::npos) return "";
  const std::size_t end = rmc.find_first_of(",*", comma + 1);
  return rmc.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
}

// hhmmss with an optional fraction (".5", ".00", ".952"), as ms of the day;
// the fraction's first three digits count.
std::optional<std::int64_t> msOfDay(const std::string& field) {
  if (field.size() < 6) return std::nullopt;
  int value[3];
  for (int k = 0; k < 3; ++k) {
    const char hi = field[2 * k];
    const char lo = field[2 * k + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') {
      return std::nullopt;
    }
    value[k] = (hi - '0') * 10 + (lo - '0');
  }
  std::int64_t ms = (value[0] * 3600 + value[1] * 60 + value[2]) * std::int64_t{1000};
  if (field.size() > 6) {
    if (field[6] != '.') return std::nullopt;
    std::int64_t scale = 100;
    for (std::size_t k = 7; k < field.size(); ++k) {
      if (field[k] < '0' || field[k] > '9') return std::nullopt;
      ms += (field[k] - '0') * scale;
      scale /= 10;
    }
  }
  return ms;
}

constexpr std::int64_t kDayMs = 86'400'000;

// How far `to` lies after `from`, forward across midnight (and across a
// leap second when `from` is in it); a whole day for the same time.
std::int64_t forwardMs(std::int64_t from, std::int64_t to) {
  const std::int64_t d = to - from;
  return d > 0 ? d : d + (from >= kDayMs ? kDayMs + 1000 : kDayMs);
}

std::string secondsText(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
  return text;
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
    epoch.rmcMsOfDay = msOfDay(timeFieldOf(epoch.rmc));
    if (epoch.rmcMsOfDay) epoch.rmcSecondOfDay = static_cast<int>(*epoch.rmcMsOfDay / 1000);
    log.epochs_.push_back(std::move(epoch));
    at = next;
  }
  log.pace(name);
  return log;
}

void NmeaLog::pace(const std::string& name) {
  // The period first: the commonest step between neighbouring timed epochs.
  std::map<std::int64_t, int> steps;
  for (std::size_t e = 1; e < epochs_.size(); ++e) {
    const auto& before = epochs_[e - 1].rmcMsOfDay;
    const auto& now = epochs_[e].rmcMsOfDay;
    if (!before || !now) continue;
    const std::int64_t step = forwardMs(*before, *now);
    if (step <= kLongestGapMs) ++steps[step];
  }
  int most = 0;
  for (const auto& [step, count] : steps) {
    if (count > most) {
      most = count;
      periodMs_ = step;
    }
  }
  // Then each epoch's place: in step with the last timed epoch, or one
  // period after the epoch before it.
  std::optional<std::size_t> lastTimed;
  for (std::size_t e = 0; e < epochs_.size(); ++e) {
    NmeaLogEpoch& epoch = epochs_[e];
    const std::int64_t earliest = e == 0 ? 0 : epochs_[e - 1].atMs + periodMs_;
    if (!epoch.rmcMsOfDay) {
      epoch.atMs = e == 0 ? 0 : earliest;
      continue;
    }
    const std::int64_t ms = *epoch.rmcMsOfDay;
    // The first time at or after `earliest` with this epoch's own fraction.
    const std::int64_t fraction = ms % 1000;
    const std::int64_t next = e == 0 ? fraction : (earliest - fraction + 999) / 1000 * 1000 + fraction;
    epoch.atMs = next;
    if (lastTimed) {
      const NmeaLogEpoch& last = epochs_[*lastTimed];
      const std::int64_t step = forwardMs(*last.rmcMsOfDay, ms);
      if (step <= kLongestGapMs) {
        // In step with the last time; epochs without one in between may
        // have taken its place.
        epoch.atMs = std::max(last.atMs + step, next);
      } else {
        const std::string what = step >= kDayMs      ? "repeats it"
                                 : step > kDayMs / 2 ? "steps back " + secondsText(kDayMs - step) + " from it"
                                                     : "jumps " + secondsText(step) + " forward from it";
        jumps_.push_back(name + ": epoch " + std::to_string(e + 1) + ": RMC time " + timeFieldOf(epoch.rmc) +
                         " after " + timeFieldOf(last.rmc) + " " + what + "; paced as one epoch (" +
                         secondsText(periodMs_) + ")");
      }
    }
    lastTimed = e;
  }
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
