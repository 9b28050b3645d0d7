// A trace of some wires over a window of the run is that slice of the trace
// of every wire over the whole run: the same wire codes, times and values,
// starting with each chosen wire's level at the window's start and ending
// at the window's end. Worked out here from the full trace, line by line.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::runSim;
using e2e::SimRun;
using e2e::slurp;
using e2e::TempDir;

struct Change {
  std::uint64_t ns;
  std::string code;
  char value;
};

// A VCD file of the simulator's layout, read back.
struct Trace {
  std::vector<std::string> head;               // up to $scope
  std::vector<std::pair<std::string, std::string>> vars;  // code, name
  std::map<std::string, char> dump;            // the values at the first time line
  std::vector<Change> changes;                 // after it
  std::uint64_t endNs = 0;                     // the last time line
};

Trace readTrace(const std::string& text) {
  Trace t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line) && line != "$scope module board $end") t.head.push_back(line);
  while (std::getline(in, line) && line.rfind("$var", 0) == 0) {
    std::istringstream words(line);
    std::string var, wire, width, code, name;
    words >> var >> wire >> width >> code >> name;
    t.vars.emplace_back(code, name);
  }
  std::getline(in, line);  // $enddefinitions
  bool inDump = false;
  std::uint64_t now = 0;
  int timeLines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      now = std::stoull(line.substr(1));
      inDump = ++timeLines == 1;
      t.endNs = now;
      continue;
    }
    if (inDump)
      t.dump[line.substr(1)] = line[0];
    else
      t.changes.push_back(Change{now, line.substr(1), line[0]});
  }
  return t;
}

// What a trace of the wires `chosen` over [fromNs, untilNs) must hold.
std::string slice(const Trace& full, const std::set<std::string>& chosen, std::uint64_t fromNs, std::uint64_t untilNs) {
  std::string out;
  for (const std::string& l : full.head) out += l + "\n";
  out += "$scope module board $end\n";
  for (const auto& [code, name] : full.vars)
    if (chosen.count(name)) out += "$var wire 1 " + code + " " + name + " $end\n";
  out += "$upscope $end\n$enddefinitions $end\n";
  std::map<std::string, char> level = full.dump;
  for (const Change& c : full.changes)
    if (c.ns < fromNs) level[c.code] = c.value;
  out += "#" + std::to_string(fromNs) + "\n";
  for (const auto& [code, name] : full.vars)
    if (chosen.count(name)) out += std::string(1, level.at(code)) + code + "\n";
  std::uint64_t last = fromNs;
  std::set<std::string> codes;
  for (const auto& [code, name] : full.vars)
    if (chosen.count(name)) codes.insert(code);
  for (const Change& c : full.changes) {
    if (c.ns < fromNs || c.ns >= untilNs || !codes.count(c.code)) continue;
    if (c.ns != last) out += "#" + std::to_string(c.ns) + "\n";
    last = c.ns;
    out += std::string(1, c.value) + c.code + "\n";
  }
  out += "#" + std::to_string(untilNs < full.endNs ? untilNs : full.endNs) + "\n";
  return out;
}

TEST(VcdWindow, AWindowOfSomeWiresIsThatSliceOfTheFullTrace) {
  TempDir dir;
  const std::vector<std::string> run = {"--duration", "8s", "--start", "2019-12-31T14:59:50Z"};
  auto withTrace = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> args = run;
    args.push_back("--vcd");
    args.push_back(dir.file(file));
    args.insert(args.end(), extra.begin(), extra.end());
    SimRun r = runSim(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return slurp(dir.file(file));
  };
  const Trace full = readTrace(withTrace("full.vcd", {}));
  ASSERT_GT(full.changes.size(), 100000u);

  struct Case {
    const char* wires;  // "" for all
    const char* window;  // "" for the whole run
    std::set<std::string> chosen;
    std::uint64_t fromNs, untilNs;
  } cases[] = {
      // One bus and the LCD's enable line, by whole name, pin and role, two
      // seconds in the middle of the run (the LCD busy with its clock).
      {"PB8_LCD_SDA,PB9,LCD_E", "5s+2s", {"PB8_LCD_SDA", "PB9_LCD_SCL", "LCD_E"}, 5'000'000'000, 7'000'000'000},
      // Every wire for a window that starts between two milliseconds.
      {"", "3500ms+1s", {}, 3'500'000'000, 4'500'000'000},
      // One wire for the whole run, and a window running past its end.
      {"LED_CLK", "", {"PB14_LED_CLK"}, 0, ~std::uint64_t{0}},
      {"PPS,PC13", "7500ms+10s", {"PB4_PPS", "PC13_HEARTBEAT"}, 7'500'000'000, 17'500'000'000},
  };
  int n = 0;
  for (Case c : cases) {
    std::vector<std::string> extra;
    if (*c.wires) extra = {"--vcd-wires", c.wires};
    if (*c.window) {
      extra.push_back("--vcd-window");
      extra.push_back(c.window);
    }
    if (c.chosen.empty())
      for (const auto& var : full.vars) c.chosen.insert(var.second);
    const std::string got = withTrace("part" + std::to_string(n++) + ".vcd", extra);
    const std::string want = slice(full, c.chosen, c.fromNs, c.untilNs);
    EXPECT_GT(want.size(), 200u) << c.wires << " " << c.window;
    EXPECT_TRUE(got == want) << c.wires << " " << c.window << ": " << got.size() << " bytes, the slice "
                             << want.size() << "; from the start:\n"
                             << got.substr(0, 600);
  }
}

}  // namespace
