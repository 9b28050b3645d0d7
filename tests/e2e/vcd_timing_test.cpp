// Both I2C buses, measured in the pin trace of a whole run by a reader of
// the VCD file alone: every phase is at least its slave's data-sheet
// minimum (standard mode on the LCD's expander, fast mode on the sensor),
// with room for the slowest rise time where a phase starts at a rising
// edge, and the clock stays under the mode's top rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct Edge {
  std::uint64_t ns;
  bool clock;  // SCL, else SDA
  bool level;
};

// The changes of two signals of a VCD file, in time order. A device that
// answers a clock edge in the same nanosecond does so after it, so at one
// time the clock comes first.
std::vector<Edge> readBus(const std::string& path, const std::string& scl, const std::string& sda) {
  std::ifstream in(path);
  std::map<std::string, std::string> names;  // id -> signal name
  std::vector<Edge> edges;
  std::uint64_t t = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "$var") == 0) {
      std::istringstream words(line);
      std::string var, type, width, id, name;
      words >> var >> type >> width >> id >> name;
      names[id] = name;
    } else if (!line.empty() && line[0] == '#') {
      t = std::stoull(line.substr(1));
    } else if (line.size() > 1 && (line[0] == '0' || line[0] == '1')) {
      auto it = names.find(line.substr(1));
      if (it == names.end() || (it->second != scl && it->second != sda)) continue;
      edges.push_back(Edge{t, it->second == scl, line[0] == '1'});
    }
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return a.ns != b.ns ? a.ns < b.ns : a.clock && !b.clock;
  });
  return edges;
}

struct Minima {
  std::uint64_t low = ~0ull, high = ~0ull, startSetup = ~0ull, startHold = ~0ull, stopSetup = ~0ull,
                busFree = ~0ull, dataSetup = ~0ull, period = ~0ull;
  unsigned starts = 0, stops = 0;
};

void keep(std::uint64_t& field, std::uint64_t value) { field = std::min(field, value); }

// From the first START on (before it the pins are still being set up).
Minima measure(const std::vector<Edge>& edges) {
  Minima m;
  bool scl = true, sda = true, begun = false;
  bool haveRise = false, haveFall = false, haveStart = false, haveStop = false, haveData = false;
  std::uint64_t rose = 0, fell = 0, started = 0, stopped = 0, dataAt = 0;
  for (const Edge& e : edges) {
    bool& line = e.clock ? scl : sda;
    if (line == e.level) continue;
    line = e.level;
    if (!begun) {
      begun = !e.clock && !e.level && scl;
      if (!begun) continue;
    }
    if (e.clock && e.level) {
      if (haveFall) keep(m.low, e.ns - fell);
      if (haveRise && haveFall && fell > rose) keep(m.period, e.ns - rose);
      if (haveData && haveFall && dataAt >= fell) keep(m.dataSetup, e.ns - dataAt);
      rose = e.ns;
      haveRise = true;
    } else if (e.clock) {
      if (haveRise) keep(m.high, e.ns - rose);
      if (haveStart && (!haveRise || started >= rose)) keep(m.startHold, e.ns - started);
      fell = e.ns;
      haveFall = true;
    } else {
      dataAt = e.ns;
      haveData = true;
      if (!scl) continue;
      if (!e.level) {
        ++m.starts;
        if (haveRise) keep(m.startSetup, e.ns - rose);
        if (haveStop) keep(m.busFree, e.ns - stopped);
        started = e.ns;
        haveStart = true;
      } else {
        ++m.stops;
        if (haveRise) keep(m.stopSetup, e.ns - rose);
        stopped = e.ns;
        haveStop = true;
      }
    }
  }
  return m;
}

struct BusCase {
  const char* name;
  const char* scl;
  const char* sda;
  Minima least;  // ns: the data-sheet minimum, plus 1.5 maximum rise times after a rising edge
};

TEST(VcdTiming, BothBusesKeepTheirSlavesMinimaThroughStartUpAndRunning) {
  TempDir dir;
  const std::string vcd = dir.file("run.vcd");
  SimRun run = runSim({"--duration", "7s", "--start", "2019-12-31T14:59:50Z", "--vcd", vcd});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Standard mode: tLOW 4.7 us, tHIGH 4.0, tSU;STA 4.7, tHD;STA 4.0, tSU;STO
  // 4.0, tBUF 4.7, tSU;DAT 0.25, 100 kHz, rise time 1000 ns. Fast mode:
  // 1.3, 0.6, 0.6, 0.6, 0.6, 1.3, 0.1, 400 kHz, rise time 300 ns.
  const BusCase cases[] = {
      {"LCD expander, standard mode", "PB9_LCD_SCL", "PB8_LCD_SDA",
       {4700, 5500, 6200, 4000, 5500, 6200, 1750, 10000, 0, 0}},
      {"sensor, fast mode", "PB7_BME_SCL", "PB6_BME_SDA", {1300, 1050, 1050, 600, 1050, 1750, 550, 2500, 0, 0}},
  };
  for (const BusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Minima got = measure(readBus(vcd, c.scl, c.sda));
    // Start-up alone brings the scan and the LCD set-up, or the sensor's
    // calibration and first readings: enough traffic to mean something.
    EXPECT_GT(got.starts, 20u);
    EXPECT_GT(got.stops, 20u);
    EXPECT_GE(got.low, c.least.low);
    EXPECT_GE(got.high, c.least.high);
    EXPECT_GE(got.startSetup, c.least.startSetup);
    EXPECT_GE(got.startHold, c.least.startHold);
    EXPECT_GE(got.stopSetup, c.least.stopSetup);
    EXPECT_GE(got.busFree, c.least.busFree);
    EXPECT_GE(got.dataSetup, c.least.dataSetup);
    EXPECT_GE(got.period, c.least.period);
  }
}

}  // namespace
}  // namespace e2e
