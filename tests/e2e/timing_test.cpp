// The host build's cost model against the chip's own cycles: the default
// scenario runs once on each build with --timing-report, and every figure
// the host build gives must lie within 25 % of the chip image's. The table
// of both is printed either way. Run by the target checks (label timing).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

constexpr double kTolerance = 0.25;
// Tasks below this share in both builds are listed, not compared: a
// fraction of a per cent is a handful of passes.
constexpr double kSmallShare = 1.0;

struct Figure {
  std::string name;
  double host, chip;
};

SimRun timedRun(bool image) {
  std::vector<std::string> args = {"--start", "2019-12-31T14:59:50Z", "--duration", "60s", "--timing-report",
                                   "--oscillators", "datasheet"};
  if (image) args.insert(args.end(), {"--image", GPSCLOCK_TARGET_IMAGE});
  return runSim(args);
}

std::vector<Figure> figures(const nlohmann::json& host, const nlohmann::json& chip) {
  std::vector<Figure> out;
  for (const char* bus : {"lcd_i2c", "bme280_i2c"})
    for (const char* f : {"tlow_us", "thigh_us", "half_bit_us"})
      out.push_back({std::string(bus) + " " + f, host["buses"][bus][f], chip["buses"][bus][f]});
  for (const char* f : {"max7219_frame_us", "pps_to_latch_us", "heaviest_clock_pass_us"})
    out.push_back({f, host[f], chip[f]});
  for (const auto& [task, share] : chip["task_cpu_percent"].items()) {
    const double h = host["task_cpu_percent"].value(task, 0.0);
    const double c = share;
    if (task != "IDLE" && (h >= kSmallShare || c >= kSmallShare)) out.push_back({task + " cpu_percent", h, c});
  }
  return out;
}

TEST(Timing, EveryHostFigureIsWithinAQuarterOfTheChipImages) {
  const SimRun host = timedRun(false);
  const SimRun chip = timedRun(true);
  ASSERT_EQ(host.exitCode, 0) << host.err;
  ASSERT_EQ(chip.exitCode, 0) << chip.err;
  ASSERT_TRUE(host.timing.is_object()) << host.out;
  ASSERT_TRUE(chip.timing.is_object()) << chip.out;
  // Both builds measured the same wires over the same span.
  EXPECT_EQ(host.timing["pps_edges"], chip.timing["pps_edges"]);
  EXPECT_GT(chip.timing["max7219_frames"].get<int>(), 0);
  std::printf("%-28s %12s %12s %8s\n", "figure", "host", "chip", "host/chip");
  for (const Figure& f : figures(host.timing, chip.timing)) {
    const double ratio = f.chip > 0 ? f.host / f.chip : 0;
    std::printf("%-28s %12.2f %12.2f %8.2f\n", f.name.c_str(), f.host, f.chip, ratio);
    EXPECT_GT(f.chip, 0) << f.name << ": the chip image measured nothing";
    EXPECT_LE(std::fabs(f.host - f.chip), kTolerance * f.chip)
        << f.name << ": host " << f.host << ", chip " << f.chip;
  }
}

}  // namespace
}  // namespace e2e
