#include "devices/nmea_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace devices {
namespace {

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

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

bool isRmcStart(const char* w) { return w[0] == '$' && w[3] == 'R' && w[4] == 'M' && w[5] == 'C' && w[6] == ','; }

}  // namespace

// The log's bytes without its comment lines, a piece at a time: the
// contents given, or the file read in blocks.
class LogBytes {
 public:
  LogBytes(const std::shared_ptr<const std::string>& contents, const std::string& path)
      : contents_(contents) {
    if (!contents_) file_.open(path, std::ios::binary);
  }
  bool opened() const { return contents_ || file_.is_open(); }
  bool failed() const { return !contents_ && file_.bad(); }
  // Appends the next bytes after comments are dropped; false at the end.
  bool next(std::string& out) {
    char block[64 * 1024];
    std::size_t n = 0;
    if (contents_) {
      n = std::min(sizeof block, contents_->size() - at_);
      std::memcpy(block, contents_->data() + at_, n);
      at_ += n;
    } else if (file_) {
      file_.read(block, sizeof block);
      n = static_cast<std::size_t>(file_.gcount());
    }
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = block[i];
      if (skipLf_) {
        skipLf_ = false;
        if (c == '\n') continue;
      }
      if (inComment_) {
        // A comment ends at its line end: LF, CR LF or CR, which goes too.
        if (lineEnd(c)) {
          inComment_ = false;
          skipLf_ = c == '\r';
        }
        continue;
      }
      if (lineStart_ && c == '#') {
        inComment_ = true;
        continue;
      }
      lineStart_ = lineEnd(c);
      out.push_back(c);
    }
    return true;
  }

 private:
  std::shared_ptr<const std::string> contents_;
  std::ifstream file_;
  std::size_t at_ = 0;
  bool lineStart_ = true, inComment_ = false, skipLf_ = false;
};

// Cuts the bytes at each RMC into the preamble and then the epochs, each
// kept up to kMaxEpochBytes. A piece is handed out only once a line end has
// come after the start of the piece after it, so that bytes after the
// log's last line end (a log cut while it was written) are left out as if
// the log ended there.
class LogPieces {
 public:
  LogPieces(const std::shared_ptr<const std::string>& contents, const std::string& path) : bytes_(contents, path) {}
  bool opened() const { return bytes_.opened(); }
  bool failed() const { return bytes_.failed(); }

  struct Piece {
    std::string bytes;
    bool preamble = false;
    bool cut = false;  // longer than kMaxEpochBytes
  };
  // The next piece; false after the last.
  bool next(Piece& out) {
    while (ready_.empty() && !ended_) more();
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  // Bytes after the last line end, left out (known at the end).
  std::uint64_t tailBytes() const { return tail_; }

  // Whether the reading stopped for want of an RMC in the first bytes.
  bool noEarlyRmc() const { return noEarlyRmc_; }

 private:
  void more() {
    std::string chunk;
    if (current_.preamble && length_ > NmeaLog::kMaxBytesBeforeRmc) {
      noEarlyRmc_ = ended_ = true;
      return;
    }
    if (!bytes_.next(chunk)) return finish();
    for (char c : chunk) take(c);
  }
  void append(char c) {
    ++length_;
    if (current_.bytes.size() < NmeaLog::kMaxEpochBytes) current_.bytes.push_back(c);
    else current_.cut = true;
  }
  void take(char c) {
    std::memmove(window_, window_ + 1, 6);
    window_[6] = c;
    seen_ = std::min<std::size_t>(seen_ + 1, 7);
    if (seen_ == 7 && isRmcStart(window_)) {
      // Its first six bytes went to the piece before (those of them that
      // fitted): they start this one.
      const std::size_t kept = current_.bytes.size();
      current_.bytes.resize(std::min<std::uint64_t>(kept, length_ - 6));
      waiting_.push_back(std::move(current_));
      current_ = Piece{};
      current_.bytes.assign(window_, 7);
      length_ = 7;
      return;
    }
    append(c);
    if (lineEnd(c)) {
      for (Piece& p : waiting_) ready_.push_back(std::move(p));
      waiting_.clear();
    }
  }
  // At the end: what lies after the last line end is left out, and with
  // it any RMC there. That line end is in the first piece still waiting
  // (no line end came after the start of the next), or in the current one.
  void finish() {
    ended_ = true;
    Piece& last = waiting_.empty() ? current_ : waiting_.front();
    std::uint64_t after = current_.bytes.size();
    for (const Piece& p : waiting_) after += p.bytes.size();
    const std::size_t end = last.bytes.find_last_of("\r\n");
    const std::size_t complete = end == std::string::npos ? 0 : end + 1;
    tail_ = after - complete;
    last.bytes.resize(complete);
    if (!last.bytes.empty() || last.preamble) ready_.push_back(std::move(last));
    waiting_.clear();
  }

  LogBytes bytes_;
  Piece current_{{}, true, false};  // the preamble first
  std::uint64_t length_ = 0;        // of the current piece, kept or not
  std::deque<Piece> waiting_, ready_;
  char window_[7] = {};
  std::size_t seen_ = 0;
  bool ended_ = false, noEarlyRmc_ = false;
  std::uint64_t tail_ = 0;
};

namespace {

// An epoch's fields from its bytes.
NmeaLogEpoch epochOf(std::string bytes) {
  NmeaLogEpoch epoch;
  epoch.bytes = std::move(bytes);
  epoch.rmc = sentenceAt(epoch.bytes, 0);
  for (std::size_t g = epoch.bytes.find('$'); g != std::string::npos; g = epoch.bytes.find('$', g + 1)) {
    if (g + 7 <= epoch.bytes.size() && epoch.bytes.compare(g + 3, 4, "GGA,") == 0) {
      epoch.gga = sentenceAt(epoch.bytes, g);
      break;
    }
  }
  epoch.rmcMsOfDay = msOfDay(timeFieldOf(epoch.rmc));
  if (epoch.rmcMsOfDay) epoch.rmcSecondOfDay = static_cast<int>(*epoch.rmcMsOfDay / 1000);
  return epoch;
}

// Each epoch's place, in order: in step with the last timed epoch, or one
// period after the epoch before it.
struct Pacer {
  explicit Pacer(std::int64_t period) : periodMs(period) {}
  std::int64_t periodMs;
  std::size_t index = 0;
  std::int64_t previousAtMs = 0;
  std::optional<std::int64_t> lastTimedMs;
  std::int64_t lastTimedAtMs = 0;
  std::string lastTimedField;

  // Sets epoch.atMs; the line about a jump to it, or empty.
  std::string pace(NmeaLogEpoch& epoch, const std::string& name) {
    const std::size_t e = index++;
    const std::int64_t earliest = e == 0 ? 0 : previousAtMs + periodMs;
    std::string jump;
    if (!epoch.rmcMsOfDay) {
      epoch.atMs = earliest;
    } else {
      const std::int64_t ms = *epoch.rmcMsOfDay;
      // The first time at or after `earliest` with this epoch's own fraction.
      const std::int64_t fraction = ms % 1000;
      const std::int64_t next = e == 0 ? fraction : (earliest - fraction + 999) / 1000 * 1000 + fraction;
      epoch.atMs = next;
      if (lastTimedMs) {
        const std::int64_t step = forwardMs(*lastTimedMs, ms);
        if (step <= NmeaLog::kLongestGapMs) {
          // In step with the last time; epochs without one in between may
          // have taken its place.
          epoch.atMs = std::max(lastTimedAtMs + step, next);
        } else {
          const std::string what = step >= kDayMs      ? "repeats it"
                                   : step > kDayMs / 2 ? "steps back " + secondsText(kDayMs - step) + " from it"
                                                       : "jumps " + secondsText(step) + " forward from it";
          jump = name + ": epoch " + std::to_string(e + 1) + ": RMC time " + timeFieldOf(epoch.rmc) + " after " +
                 lastTimedField + " " + what + "; paced as one epoch (" + secondsText(periodMs) + ")";
        }
      }
      lastTimedMs = ms;
      lastTimedAtMs = epoch.atMs;
      lastTimedField = timeFieldOf(epoch.rmc);
    }
    previousAtMs = epoch.atMs;
    return jump;
  }
};

}  // namespace

struct NmeaLog::Cursor::Impl {
  LogPieces pieces;
  Pacer pacer;
};

NmeaLog::Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NmeaLog::Cursor::~Cursor() = default;
NmeaLog::Cursor::Cursor(Cursor&&) noexcept = default;
NmeaLog::Cursor& NmeaLog::Cursor::operator=(Cursor&&) noexcept = default;

bool NmeaLog::Cursor::next(NmeaLogEpoch& epoch) {
  LogPieces::Piece piece;
  do {
    if (!impl_->pieces.next(piece)) return false;
  } while (piece.preamble);
  epoch = epochOf(std::move(piece.bytes));
  impl_->pacer.pace(epoch, "");
  return true;
}

NmeaLog::Cursor NmeaLog::epochsFromStart() const {
  return Cursor(std::make_unique<Cursor::Impl>(Cursor::Impl{LogPieces(source_.contents, source_.path), Pacer(periodMs_)}));
}

const std::vector<NmeaLogEpoch>& NmeaLog::epochs() const {
  if (!all_) {
    all_.emplace();
    Cursor cursor = epochsFromStart();
    for (NmeaLogEpoch e; cursor.next(e);) all_->push_back(std::move(e));
  }
  return *all_;
}

NmeaLog NmeaLog::read(const std::string& path) { return check(Source{nullptr, path}, "NMEA log '" + path + "'"); }

NmeaLog NmeaLog::parse(const std::string& contents, const std::string& name) {
  return check(Source{std::make_shared<const std::string>(contents), ""}, name);
}

// Two passes, neither holding more than an epoch: the RMCs, the tail and
// the period; then the pacing, for its jumps and its end.
NmeaLog NmeaLog::check(Source source, const std::string& name) {
  NmeaLog log;
  log.source_ = std::move(source);
  log.name_ = name;
  LogPieces pieces(log.source_.contents, log.source_.path);
  if (!pieces.opened()) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  std::map<std::int64_t, int> steps;
  std::optional<std::int64_t> before;
  std::size_t cut = 0;
  LogPieces::Piece piece;
  while (pieces.next(piece)) {
    if (piece.cut) ++cut;
    if (piece.preamble) {
      log.preamble_ = std::move(piece.bytes);
      continue;
    }
    ++log.epochCount_;
    const std::optional<std::int64_t> now = msOfDay(timeFieldOf(sentenceAt(piece.bytes, 0)));
    // The period: the commonest step between neighbouring timed epochs.
    if (before && now) {
      const std::int64_t step = forwardMs(*before, *now);
      if (step <= kLongestGapMs) ++steps[step];
    }
    before = now;
  }
  if (pieces.failed()) throw std::runtime_error("cannot read " + name + ": read error");
  if (pieces.noEarlyRmc())
    throw std::runtime_error(name + " holds no RMC sentence in its first " +
                             std::to_string(kMaxBytesBeforeRmc >> 20) + " MiB: not an NMEA log");
  if (log.epochCount_ == 0) throw std::runtime_error(name + " holds no RMC sentence");
  if (pieces.tailBytes() > 0)
    log.warning_ = name + " ends inside a sentence: its last " + std::to_string(pieces.tailBytes()) +
                   " bytes are left out";
  int most = 0;
  for (const auto& [step, count] : steps) {
    if (count > most) {
      most = count;
      log.periodMs_ = step;
    }
  }
  if (cut > 0)
    log.jumps_.push_back(name + ": " + std::to_string(cut) + " epochs longer than " +
                         std::to_string(kMaxEpochBytes / 1024) + " KiB: only that much of each is sent");
  LogPieces again(log.source_.contents, log.source_.path);
  Pacer pacer(log.periodMs_);
  std::size_t jumps = 0;
  while (again.next(piece)) {
    if (piece.preamble) continue;
    NmeaLogEpoch epoch = epochOf(std::move(piece.bytes));
    std::string jump = pacer.pace(epoch, name);
    if (!jump.empty() && ++jumps <= kMaxJumpLines) log.jumps_.push_back(std::move(jump));
    log.lastAtMs_ = epoch.atMs;
  }
  if (jumps > kMaxJumpLines)
    log.jumps_.push_back(name + ": " + std::to_string(jumps - kMaxJumpLines) + " more jumps in time");
  return log;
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
