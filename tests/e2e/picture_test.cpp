// --picture: an SVG of both displays at each snapshot and at the end.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Picture, DrawsTheDisplaysAtEachSnapshotAndAtTheEnd) {
  TempDir dir;
  const std::string picture = dir.file("clock.svg");
  SimRun run = runSim({"--duration", "8s", "--start", "2019-12-31T14:59:50Z", "--snapshot-at", "2s,7500ms",
                       "--picture", picture});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 2u);

  const std::string splash = slurp(dir.file("clock-2000ms.svg"));
  const std::string running = slurp(dir.file("clock-7500ms.svg"));
  const std::string end = slurp(picture);
  for (const std::string* svg : {&splash, &running, &end}) {
    ASSERT_EQ(svg->rfind("<svg", 0), 0u);
    EXPECT_NE(svg->find("</svg>"), std::string::npos);
  }
  // Lit LCD dots: the splash text at 2 s, the clock screen later; the two
  // screens differ, and a full screen lights more dots than nothing.
  const std::string lit = "fill=\"#f0f4ff\"";
  EXPECT_GT(count(splash, lit), 100u);
  EXPECT_GT(count(running, lit), 100u);
  EXPECT_NE(count(splash, lit), count(running, lit));
}

}  // namespace
}  // namespace e2e
