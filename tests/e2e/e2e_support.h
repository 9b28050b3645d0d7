// Running gpsclock-sim as a subprocess and reading what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {

struct SimRun {
  int exitCode = -1;
  std::vector<nlohmann::json> snapshots;  // every JSON line with "t_ms"
  nlohmann::json summary;                 // the line with "summary"
  nlohmann::json timing;                  // the --timing-report line's "timing"
  std::string out;                        // everything on stdout
  std::string err;                        // everything on stderr
  std::string console;                    // the ITM bytes (from --console)

  // The snapshot taken at exactly `tMs`, or nullptr.
  const nlohmann::json* at(std::uint64_t tMs) const;
};

// The summary's "violations" of a run in which no model saw a fault.
inline const nlohmann::json kNoViolations = {{"led", 0}, {"lcd", 0}, {"sensor", 0}, {"mcu", 0}, {"contentions", 0}};

// Runs the simulator headless with JSON output and the given arguments;
// the console bytes are collected through a temporary file.
SimRun runSim(const std::vector<std::string>& args);

// Path of the simulator binary (set by CMake).
std::string simPath();

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `contents` to `name` in the directory and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path);

// Runs a shell command; its standard output, and its exit status.
struct Command {
  int exitCode = -1;
  std::string out;
};
Command runCommand(const std::string& command);
std::string shellQuote(const std::string& s);

// Calendar of a UTC instant, computed here independently of the firmware.
struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
Civil civilFromUnix(std::int64_t seconds);
// Seconds since 1970 of "2019-12-31T14:59:50Z".
std::int64_t unixFromIso(const std::string& iso);
// The clock's local time of a UTC instant (UTC plus nine hours).
Civil localOf(std::int64_t utc);

// What the clock must show for a local time: the LED digits at a count
// of `ms` into the second (between the 10 ms updates, e.g. 505), and the
// LCD texts of the date, weekday and time.
std::string ledAt(const Civil& local, int ms, bool valid);
std::string lcdDate(const Civil& local);     // "2020/01/01  "
std::string lcdWeekday(const Civil& local);  // "[Wed]"
std::string lcdTime(const Civil& local);     // "00:00:00"

// The LED digits of a snapshot decoded from its segment bytes with the
// firmware's text font ('?' for a pattern that is none of 0-9, '-' or
// blank), each lit decimal point as a '.' after its digit.
std::string ledShown(const nlohmann::json& snapshot);
// One LCD row of a snapshot as the controller's character codes.
std::string lcdRow(const nlohmann::json& snapshot, int row);

// The LCD after the splash, field by field, for the screen map's fields.
struct Screen {
  std::string date, time, weekday, climate, pressure, satellites, position;
  std::string unwritten;  // row 1 column 14 and row 2 columns 10-11, never written
};
Screen screenOf(const nlohmann::json& snapshot);
bool operator==(const Screen& a, const Screen& b);
void PrintTo(const Screen& s, std::ostream* os);  // for gtest messages
// The two sensor lines for readings in degrees C, hPa and %RH
// (glyph code 8 after the temperature).
std::string climateLine(double celsius, double percentRh);
std::string pressureLine(double hPa);

// The default board (receiver with a fix at 35.68539 N 139.75 E and 8
// satellites, sensor at 23.5 C, 1013.25 hPa, 45 %RH) started at UTC
// `startUtc`: what the displays show at virtual time `tMs`, once start-up
// is over. PPS edges fall on whole virtual seconds and second k shows the
// UTC start + k. Moments when the LCD is being written (the first few ms
// after counts 0, 405, 555 and 945) are not covered; x25 and x75 ms are
// clear of them.
Screen defaultScreenAt(std::int64_t startUtc, std::uint64_t tMs);
std::string defaultLedAt(std::int64_t startUtc, std::uint64_t tMs);

// Index of the first snapshot after the splash has stood, or the count.
std::size_t afterSplash(const SimRun& run);

// What is wrong on the screen of a default-board run (defaultScreenAt)
// once the splash has been cleared, one line per fault with its time:
// a field that is neither blank, nor its true text, nor being written
// with it (its first characters, blanks after); an LCD time that is not
// the LED's; no full screen within `fullWithinMs` of the first snapshot
// after the splash. The snapshots must be clear of the LCD's writes
// (x275 and x775 ms are, in both builds).
std::vector<std::string> staleScreenFaults(const SimRun& run, std::int64_t startUtc, std::uint64_t fullWithinMs);

// Lines of the console, split at '\n'.
std::vector<std::string> consoleLines(const std::string& bytes);

}  // namespace e2e
