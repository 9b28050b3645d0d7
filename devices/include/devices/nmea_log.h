// A recorded NMEA stream in the GPSD log format, cut into receiver epochs.
//
// Lines that begin with '#' are the log's own comments and are dropped (up
// to and including their line feed); every other byte, binary frames
// included, is receiver output and stays exactly as recorded. An epoch runs
// from one RMC sentence (any talker) to the next; bytes before the first RMC
// are the tail of an epoch the log caught half-way, the preamble. Lines may
// end in LF, CR LF or CR; bytes after the last line end (a log cut while it
// was written) are left out, with a warning.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devices {

struct NmeaLogEpoch {
  std::string bytes;                 // everything sent in this epoch, as recorded
  std::string rmc;                   // its RMC sentence, '$' to the checksum digits
  std::string gga;                   // its first GGA sentence, or empty
  std::optional<int> rmcSecondOfDay; // the RMC time field, if it holds one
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

  // Whole seconds between an epoch and the one before it, from their RMC
  // times (across midnight and a leap second too); 1 when either has no time
  // or they are equal.
  int secondsBefore(std::size_t epoch) const;

  // One line about a tail left out (the log ends inside a sentence), or empty.
  const std::string& warning() const { return warning_; }

 private:
  std::string preamble_;
  std::string warning_;
  std::vector<NmeaLogEpoch> epochs_;
};

// "$" + body + "*" + the XOR of the body as two upper-case hex digits.
std::string nmeaSentence(const std::string& body);

}  // namespace devices
