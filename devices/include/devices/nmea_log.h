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
#pragma once

#include <cstdint>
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
  // Throws std::runtime_error naming the file when it cannot be read or
  // holds no RMC sentence at all.
  static NmeaLog read(const std::string& path);
  // The same from the log's contents; `name` is used in error messages.
  static NmeaLog parse(const std::string& contents, const std::string& name = "NMEA log");

  const std::string& preamble() const { return preamble_; }
  const std::vector<NmeaLogEpoch>& epochs() const { return epochs_; }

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
  void pace(const std::string& name);

  std::string preamble_;
  std::string warning_;
  std::vector<std::string> jumps_;
  std::vector<NmeaLogEpoch> epochs_;
  std::int64_t periodMs_ = 1000;
};

// "$" + body + "*" + the XOR of the body as two upper-case hex digits.
std::string nmeaSentence(const std::string& body);

}  // namespace devices
