// Running gpsclock-sim as a subprocess and reading what it printed.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct SimRun {
  int exitCode = -1;
  std::vector<nlohmann::json> snapshots;  // every JSON line with "t_ms"
  nlohmann::json summary;                 // the line with "summary"
  std::string out;                        // everything on stdout
  std::string err;                        // everything on stderr
  std::string console;                    // the ITM bytes (from --console)
};

// Runs the simulator headless with JSON output and the given arguments;
// the console bytes are collected through a temporary file.
SimRun runSim(const std::vector<std::string>& args);

// Path of the simulator binary (set by CMake).
std::string simPath();

// Calendar of a UTC instant, computed here independently of the firmware.
struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
Civil civilFromUnix(std::int64_t seconds);

// What the clock must show for a local time: the LED digits at a count
// of `ms` into the second (500 for the middle of a second), and the LCD
// texts of the date, weekday and time.
std::string ledAt(const Civil& local, int ms, bool valid);
std::string lcdDate(const Civil& local);     // "2020/01/01  "
std::string lcdWeekday(const Civil& local);  // "[Wed]"
std::string lcdTime(const Civil& local);     // "00:00:00"

// Lines of the console, split at '\n' with the 0x00 separators removed.
std::vector<std::string> consoleLines(const std::string& bytes);

}  // namespace e2e
