#include "e2e_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  char dir[] = "/tmp/gpsclock-e2e-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("cannot make a directory under /tmp");
  path_ = dir;
}

TempDir::~TempDir() { std::system(("rm -rf " + shellQuote(path_)).c_str()); }

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  std::string path = file(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

Command runCommand(const std::string& command) {
  Command c;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return c;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) c.out.append(buf, n);
  int status = pclose(pipe);
  c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

std::string simPath() { return GPSCLOCK_SIM_PATH; }

const nlohmann::json* SimRun::at(std::uint64_t tMs) const {
  for (const nlohmann::json& s : snapshots) {
    if (s["t_ms"].get<std::uint64_t>() == tMs) return &s;
  }
  return nullptr;
}

SimRun runSim(const std::vector<std::string>& args) {
  TempDir dir;
  SimRun run;
  // These scenarios' expected timelines have the crystals ready at once,
  // unless a test says otherwise.
  std::string cmd = shellQuote(simPath()) + " --headless --format json --console " + shellQuote(dir.file("console.bin"));
  if (std::find(args.begin(), args.end(), "--oscillators") == args.end()) cmd += " --oscillators instant";
  for (const std::string& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(dir.file("out.txt")) + " 2>" + shellQuote(dir.file("err.txt"));
  int status = std::system(cmd.c_str());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(dir.file("out.txt"));
  run.err = slurp(dir.file("err.txt"));
  run.console = slurp(dir.file("console.bin"));
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;
    if (j.contains("summary")) run.summary = j["summary"];
    else if (j.contains("timing")) run.timing = j["timing"];
    else if (j.contains("t_ms")) run.snapshots.push_back(j);
  }
  return run;
}

Civil civilFromUnix(std::int64_t seconds) {
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t rem = seconds - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  return c;
}

std::int64_t unixFromIso(const std::string& iso) {
  std::tm t{};
  if (!strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) throw std::invalid_argument("not a UTC time: " + iso);
  return static_cast<std::int64_t>(timegm(&t));
}

Civil localOf(std::int64_t utc) { return civilFromUnix(utc + 9 * 3600); }

std::string ledAt(const Civil& t, int ms, bool valid) {
  char buf[32];
  // Digits 0-3 come from the second's start: hours and minutes, the point
  // after the hours in even seconds.
  std::snprintf(buf, sizeof buf, t.second % 2 == 0 ? "%02d.%02d" : "%02d%02d", t.hour, t.minute);
  std::string text = buf;
  int update = ms / 10 * 10;  // the last 10 ms update so far
  int second = t.second;
  if (!valid) {
    std::snprintf(buf, sizeof buf, "%02d.--", t.second);
  } else if (update == 0) {
    std::snprintf(buf, sizeof buf, "%02d.00", t.second);
  } else if (update <= 100) {
    std::snprintf(buf, sizeof buf, "%02d.%02d", second, update / 10);
  } else {
    std::snprintf(buf, sizeof buf, "%02d%02d", second, update / 10);
  }
  return text + buf;
}

std::string lcdDate(const Civil& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%4d/%02d/%02d  ", t.year, t.month, t.day);
  return buf;
}

std::string lcdWeekday(const Civil& t) {
  static const char* const kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return std::string("[") + kNames[t.weekday] + "]";
}

std::string lcdTime(const Civil& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string ledShown(const nlohmann::json& snapshot) {
  // The firmware's text font for these characters, in the MAX7219's
  // no-decode bit order (bit 6 A ... bit 0 G).
  struct Shape {
    std::uint8_t segments;
    char ch;
  };
  static const Shape kShapes[] = {{0x7E, '0'}, {0x30, '1'}, {0x6D, '2'}, {0x79, '3'}, {0x33, '4'}, {0x5B, '5'},
                                  {0x5F, '6'}, {0x72, '7'}, {0x7F, '8'}, {0x7B, '9'}, {0x01, '-'}, {0x00, ' '}};
  std::string text;
  for (const nlohmann::json& byte : snapshot["led_segments"]) {
    unsigned s = byte.get<unsigned>();
    char ch = '?';
    for (const Shape& shape : kShapes) {
      if (shape.segments == (s & 0x7F)) ch = shape.ch;
    }
    text.push_back(ch);
    if (s & 0x80) text.push_back('.');
  }
  return text;
}

std::string lcdRow(const nlohmann::json& snapshot, int row) {
  std::string text;
  for (const nlohmann::json& code : snapshot["lcd_codes"][row]) text.push_back(static_cast<char>(code.get<int>()));
  return text;
}

Screen screenOf(const nlohmann::json& snapshot) {
  std::string r0 = lcdRow(snapshot, 0), r1 = lcdRow(snapshot, 1), r2 = lcdRow(snapshot, 2);
  return Screen{r0.substr(0, 12), r0.substr(12), r1.substr(15), r1.substr(0, 14), r2.substr(0, 10),
                r2.substr(12),    lcdRow(snapshot, 3), r1.substr(14, 1) + r2.substr(10, 2)};
}

bool operator==(const Screen& a, const Screen& b) {
  return a.date == b.date && a.time == b.time && a.weekday == b.weekday && a.climate == b.climate &&
         a.pressure == b.pressure && a.satellites == b.satellites && a.position == b.position &&
         a.unwritten == b.unwritten;
}

void PrintTo(const Screen& s, std::ostream* os) {
  std::string climate = s.climate;
  for (char& c : climate) {
    if (c == '\x08') c = '@';  // the degree glyph
  }
  *os << "{" << s.date << "|" << s.time << "|" << s.weekday << "|" << climate << "|" << s.pressure << "|"
      << s.satellites << "|" << s.position << "|'" << s.unwritten << "'}";
}

Screen defaultScreenAt(std::int64_t startUtc, std::uint64_t tMs) {
  std::int64_t second = startUtc + static_cast<std::int64_t>(tMs / 1000);
  Civil now = localOf(second);
  return Screen{lcdDate(now),             lcdTime(now), lcdWeekday(now), climateLine(23.5, 45.0),
                pressureLine(1013.25), "S08,F1,A",   "35.68539N,139.75000E", "   "};
}

std::string defaultLedAt(std::int64_t startUtc, std::uint64_t tMs) {
  return ledAt(localOf(startUtc + static_cast<std::int64_t>(tMs / 1000)), static_cast<int>(tMs % 1000), true);
}

std::string climateLine(double celsius, double percentRh) {
  long t = std::min(std::lround(celsius * 100), 9999L);
  long h = std::min(std::lround(percentRh * 100), 9999L);
  std::string whole = (t < 0 ? "-" : "") + std::to_string(std::labs(t) / 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3s.%02ld\x08,%2ld.%02ld%%", whole.c_str(), std::labs(t) % 100, h / 100, h % 100);
  return buf;
}

std::string pressureLine(double hPa) {
  long p = std::lround(hPa * 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%4ld.%02ldhPa", p / 100, p % 100);
  return buf;
}

namespace {

bool blankOrOnItsWay(const std::string& shown, const std::string& wanted) {
  const std::size_t written = shown.find_last_not_of(' ') + 1;  // 0 for all blanks
  return shown.size() == wanted.size() && shown.compare(0, written, wanted, 0, written) == 0;
}

std::string without(std::string s, char c) {
  s.erase(std::remove(s.begin(), s.end(), c), s.end());
  return s;
}

}  // namespace

std::size_t afterSplash(const SimRun& run) {
  auto splash = [](const nlohmann::json& s) { return lcdRow(s, 0) == "SC2004+BME280+GPS   "; };
  auto first = std::find_if(run.snapshots.begin(), run.snapshots.end(), splash);
  return static_cast<std::size_t>(std::find_if_not(first, run.snapshots.end(), splash) - run.snapshots.begin());
}

std::vector<std::string> staleScreenFaults(const SimRun& run, std::int64_t startUtc, std::uint64_t fullWithinMs) {
  std::vector<std::string> faults;
  auto tOf = [](const nlohmann::json& s) { return s["t_ms"].get<std::uint64_t>(); };
  const auto cleared = run.snapshots.begin() + static_cast<std::ptrdiff_t>(afterSplash(run));
  if (cleared == run.snapshots.end()) return {"the splash was never cleared"};
  bool full = false;
  for (auto s = cleared; s != run.snapshots.end(); ++s) {
    const std::string at = "t=" + std::to_string(tOf(*s)) + " ms: ";
    const Screen shown = screenOf(*s), wanted = defaultScreenAt(startUtc, tOf(*s));
    const std::pair<const std::string*, const std::string*> fields[] = {
        {&shown.date, &wanted.date},         {&shown.time, &wanted.time},
        {&shown.weekday, &wanted.weekday},   {&shown.climate, &wanted.climate},
        {&shown.pressure, &wanted.pressure}, {&shown.satellites, &wanted.satellites},
        {&shown.position, &wanted.position}, {&shown.unwritten, &wanted.unwritten}};
    for (const auto& f : fields) {
      if (!blankOrOnItsWay(*f.first, *f.second)) faults.push_back(at + "'" + *f.first + "' for '" + *f.second + "'");
    }
    // The LCD time is the LED's, or on its way there (the fields are
    // sent afresh once the LCD task takes texts again).
    const std::string led = without(ledShown(*s), '.');
    const std::string ledTime = led.substr(0, 2) + ":" + led.substr(2, 2) + ":" + led.substr(4, 2);
    if (!blankOrOnItsWay(shown.time, ledTime)) {
      faults.push_back(at + "LCD time " + shown.time + ", LED " + led);
    }
    if (!full && shown == wanted) {
      full = true;
      if (tOf(*s) - tOf(*cleared) > fullWithinMs) faults.push_back(at + "the first full screen");
    }
  }
  if (!full) faults.push_back("no full screen");
  return faults;
}

std::vector<std::string> consoleLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace e2e
