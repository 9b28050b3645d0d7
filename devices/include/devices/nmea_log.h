// A recorded NMEA stream in the GPSD log format, cut into receiver epochs.
//
// Lines that begin with '#' are the log's own comments and are dropped (up
// to and including their line feed); every other byte, binary frames
// included, is receiver output and stays exactly as recorded. An epoch runs
// from one RMC sentence (any talker) to the next; bytes before the first RMC
// are the tail of an epoch the log caught half-way, the preamble. Lines may
// end in LF, CR LF or CR; bytes after the last line end (a log cut while it
// was written) are left out, with a warning.
//
// The log is paced by its own RMC times: each epoch goes out at the offset
// its time has from the first epoch's whole second, so 2 Hz and 5 Hz logs
// keep their rate and a second's fraction (152505.50) its place in the
// second. A step back, a time repeated or a step forward of more than
// kLongestGapMs is a jump: that epoch comes one epoch period after the one
// before it, at its own fraction of a second, with a warning. An epoch
// without a time comes one period after the one before it.
//
// A log from a file is streamed, never held whole: reading it checks it in
// two passes (its RMCs, tail and period; then its pacing) with memory that
// does not grow with its size, and the replay reads its epochs once more,
// one at a time, through a Cursor. An epoch (or the preamble) longer than
// kMaxEpochBytes keeps that much, with a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devices {

struct NmeaLogEpoch {
  std::string bytes;                 // everything sent in this epoch, as recorded
  std::string rmc;                   // its RMC sentence, '$' to the checksum digits
  std::string gga;                   // its first GGA sentence, or empty
  std::optional<int> rmcSecondOfDay; // the RMC time field, if it holds one
  std::optional<std::int64_t> rmcMsOfDay;  // the same in ms with its fraction (23:59:60 from 86 400 000)
  std::int64_t atMs = 0;  // when it goes out: ms after the first epoch's whole second
};

class NmeaLog {
 public:
  static constexpr std::size_t kMaxEpochBytes = 64 * 1024;
  // A log whose first RMC is not in this much is no log (a big file of
  // something else is not read through).
  static constexpr std::size_t kMaxBytesBeforeRmc = 1024 * 1024;
  // Jump lines kept whole; the rest are counted in one more line.
  static constexpr std::size_t kMaxJumpLines = 32;

  // Throws std::runtime_error naming the file when it cannot be read or
  // holds no RMC sentence at all.
  static NmeaLog read(const std::string& path);
  // The same from the log's contents; `name` is used in error messages.
  static NmeaLog parse(const std::string& contents, const std::string& name = "NMEA log");

  // The epochs in order from the first, each paced, read from the log
  // again (a file that is gone or changed meanwhile ends where it ends).
  class Cursor {
   public:
    ~Cursor();
    Cursor(Cursor&&) noexcept;
    Cursor& operator=(Cursor&&) noexcept;
    // The next epoch; false after the last.
    bool next(NmeaLogEpoch& epoch);

   private:
    friend class NmeaLog;
    struct Impl;
    explicit Cursor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
  };
  Cursor epochsFromStart() const;

  const std::string& preamble() const { return preamble_; }
  std::size_t epochCount() const { return epochCount_; }
  // When the last epoch goes out (its atMs).
  std::int64_t lastAtMs() const { return lastAtMs_; }
  // Every epoch at once, read on the first call: for tests and small logs.
  const std::vector<NmeaLogEpoch>& epochs() const;

  // The longest step forward in time paced as recorded: a receiver or a
  // recorder silent for a while. Longer ones are jumps.
  static constexpr std::int64_t kLongestGapMs = 60'000;
  // The log's epoch period: its commonest step between RMC times of at most
  // kLongestGapMs (the shorter of two as common), or 1 s if it has none.
  std::int64_t periodMs() const { return periodMs_; }

  // One line about a tail left out (the log ends inside a sentence), or empty.
  const std::string& warning() const { return warning_; }
  // One line for each jump in time, paced as one epoch.
  const std::vector<std::string>& jumps() const { return jumps_; }

 private:
  // Where the bytes come from: the contents given, or the file, opened
  // again for each pass.
  struct Source {
    std::shared_ptr<const std::string> contents;
    std::string path;
  };
  static NmeaLog check(Source source, const std::string& name);

  Source source_;
  std::string name_;
  std::string preamble_;
  std::string warning_;
  std::vector<std::string> jumps_;
  std::size_t epochCount_ = 0;
  std::int64_t lastAtMs_ = 0;
  std::int64_t periodMs_ = 1000;
  mutable std::optional<std::vector<NmeaLogEpoch>> all_;
};

// "$" + body + "*" + the XOR of the body as two upper-case hex digits.
std::string nmeaSentence(const std::string& body);

}  // namespace devices
