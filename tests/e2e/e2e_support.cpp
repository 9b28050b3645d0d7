#include "e2e_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string simPath() { return GPSCLOCK_SIM_PATH; }

SimRun runSim(const std::vector<std::string>& args) {
  char dir[] = "/tmp/gpsclock-e2e-XXXXXX";
  SimRun run;
  if (!mkdtemp(dir)) return run;
  std::string base = dir;
  std::string cmd = quote(simPath()) + " --headless --format json --console " + quote(base + "/console.bin");
  for (const std::string& a : args) cmd += " " + quote(a);
  cmd += " >" + quote(base + "/out.txt") + " 2>" + quote(base + "/err.txt");
  int status = std::system(cmd.c_str());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(base + "/out.txt");
  run.err = slurp(base + "/err.txt");
  run.console = slurp(base + "/console.bin");
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;
    if (j.contains("summary")) run.summary = j["summary"];
    else if (j.contains("t_ms")) run.snapshots.push_back(j);
  }
  std::system(("rm -rf " + quote(base)).c_str());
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

std::string ledAt(const Civil& t, int ms, bool valid) {
  char buf[32];
  bool evenSecond = t.second % 2 == 0;
  // Digits 0-3: hours and minutes, the point after the hours in even seconds.
  std::snprintf(buf, sizeof buf, evenSecond ? "%02d.%02d" : "%02d%02d", t.hour, t.minute);
  std::string text = buf;
  int hundredths = ms / 10;
  if (!valid) {
    std::snprintf(buf, sizeof buf, "%02d.--", t.second);
  } else if (ms < 10) {
    std::snprintf(buf, sizeof buf, "%02d.00", t.second);
  } else if (hundredths <= 10) {
    std::snprintf(buf, sizeof buf, "%02d.%02d", t.second, hundredths);
  } else {
    std::snprintf(buf, sizeof buf, "%02d%02d", t.second, hundredths);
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

std::vector<std::string> consoleLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    if (c == '\0') continue;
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
