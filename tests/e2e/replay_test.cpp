// Real receiver captures replayed into the clock: every epoch's RMC time,
// date and position and its GGA satellite count reach the displays.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

struct LogEpoch {
  bool intact = false;  // its RMC is complete and its checksum right
  std::int64_t utc = 0;
  std::string position;    // as the LCD shows it
  std::string satellites;  // likewise
};

// A whole sentence from '$' to its two checksum digits whose XOR matches.
bool intact(const std::string& text) {
  std::size_t star = text.find('*');
  if (star == std::string::npos || star + 3 > text.size()) return false;
  unsigned sum = 0;
  for (std::size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(text[i]);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", sum);
  return text.compare(star + 1, 2, hex) == 0;
}

std::vector<std::string> fields(const std::string& sentence) {
  std::vector<std::string> out;
  std::string body = sentence.substr(0, sentence.find('*'));
  std::istringstream in(body);
  std::string f;
  while (std::getline(in, f, ',')) out.push_back(f);
  return out;
}

// Degrees and five decimals of a degree from NMEA ddmm.mmmmm, as the LCD
// line puts them: the minutes' fraction truncated to five digits.
std::string degrees(const std::string& field, int degreeDigits, const char* format) {
  int deg = std::stoi(field.substr(0, degreeDigits));
  long minutes = std::stol(field.substr(degreeDigits, 2));
  std::string frac = (field.substr(degreeDigits + 3) + "00000").substr(0, 5);
  char buf[16];
  std::snprintf(buf, sizeof buf, format, deg, (minutes * 100000 + std::stol(frac)) / 60);
  return buf;
}

// Epochs as the replay cuts them: from one RMC to the next, with the
// first GGA in between. A log may end inside its last RMC.
std::vector<LogEpoch> readEpochs(const std::string& path) {
  std::vector<LogEpoch> epochs;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    std::size_t at = line.find("$GNRMC,");
    if (at != std::string::npos) {
      LogEpoch e;
      e.intact = intact(line.substr(at));
      std::vector<std::string> f = fields(line.substr(at));
      if (!e.intact) {
        epochs.push_back(e);
        continue;
      }
      const std::string &t = f[1], &d = f[9];
      char iso[32];
      std::snprintf(iso, sizeof iso, "20%s-%s-%sT%s:%s:%sZ", d.substr(4, 2).c_str(), d.substr(2, 2).c_str(),
                    d.substr(0, 2).c_str(), t.substr(0, 2).c_str(), t.substr(2, 2).c_str(), t.substr(4, 2).c_str());
      e.utc = unixFromIso(iso);
      e.position = degrees(f[3], 2, f[4] == "S" ? "%2d.%05dS" : "%2d.%05dN") +
                   degrees(f[5], 3, f[6] == "W" ? ",%3d.%05dW" : ",%3d.%05dE");
      epochs.push_back(e);
    }
    at = line.find("$GNGGA,");
    if (at != std::string::npos && !epochs.empty() && epochs.back().satellites.empty()) {
      std::vector<std::string> f = fields(line.substr(at));
      epochs.back().satellites = "S" + f[7] + ",F" + f[6] + ",A";
    }
  }
  return epochs;
}

class Replay : public testing::TestWithParam<const char*> {};

TEST_P(Replay, EveryEpochIsShownInTheSecondAfterIt) {
  std::string path = std::string(GPSCLOCK_NMEA_DIR) + "/" + GetParam();
  std::vector<LogEpoch> epochs = readEpochs(path);
  ASSERT_GE(epochs.size(), 20u);
  // The first epoch goes out with the first pulse, one second after the
  // start, and the captures have no gaps: epoch i in second i + 1.
  for (std::size_t i = 1; i < epochs.size(); ++i) {
    if (epochs[i].intact && epochs[i - 1].intact) {
      ASSERT_EQ(epochs[i].utc - epochs[i - 1].utc, 1) << i;
    }
  }
  const std::size_t end = epochs.size() + 3;
  SimRun run = runSim({"--nmea", path, "--duration", std::to_string(end) + "s", "--snapshot-every", "1s",
                       "--snapshot-phase", "505ms"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), end);
  std::size_t shownEpoch = 0;
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    // A broken RMC is rejected: the clock counts that second on its own,
    // and the position of the epoch before it stays.
    if (epochs[i].intact) shownEpoch = i;
    ASSERT_TRUE(epochs[shownEpoch].intact);
    const std::size_t k = i + 2;  // shown from the next pulse on
    const nlohmann::json& s = run.snapshots[k];
    Civil local = localOf(epochs[shownEpoch].utc + static_cast<std::int64_t>(i - shownEpoch) + 1);
    if (k >= 3) {
      EXPECT_EQ(ledShown(s), ledAt(local, 505, true)) << "epoch " << i;
    }
    if (k >= 8) {
      Screen shown = screenOf(s);
      EXPECT_EQ(shown.date + shown.time + shown.weekday, lcdDate(local) + lcdTime(local) + lcdWeekday(local))
          << "epoch " << i;
      EXPECT_EQ(shown.position, epochs[shownEpoch].position) << "epoch " << i;
      EXPECT_EQ(shown.satellites, epochs[shownEpoch].satellites) << "epoch " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, Replay, testing::Values("neo-m8n.log", "max-m8q.log"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string name = std::string(p.param).substr(0, std::string(p.param).find('.'));
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace e2e
