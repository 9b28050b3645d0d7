// Bad input on the command line or in the files it names: exit code 2
// with one line on stderr that names what was wrong, and no run.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST(BadInput, ExitsWithTwoAndOneLineNamingIt) {
  TempDir dir;
  std::string badScenario = dir.write("bad.txt", "5s fix on\n7s pps sideways\n");
  std::string noRmc = dir.write("empty.log", "# only a comment\n$GNGGA,,,,,,0,00,99.99,,,,,,*56\n");
  struct Case {
    std::vector<std::string> args;  // each with a duration, should it run after all
    std::string named;              // must appear in the line
  } cases[] = {
      {{"--duration", "1s", "--bogus"}, "--bogus"},
      {{"--duration", "ten"}, "--duration"},
      {{"--duration", "1s", "--start", "2019-02-29T00:00:00Z"}, "--start"},
      {{"--duration", "1s", "--faults", "corrupt=1.5"}, "corrupt"},
      {{"--duration", "1s", "--nmea", dir.file("missing.log")}, dir.file("missing.log")},
      {{"--duration", "1s", "--nmea", noRmc}, noRmc},
      {{"--duration", "1s", "--scenario", dir.file("missing.txt")}, dir.file("missing.txt")},
      {{"--duration", "1s", "--scenario", badScenario}, badScenario + ":2"},
      {{"--duration", "1s", "--vcd", dir.file("no/such/dir/t.vcd")}, dir.file("no/such/dir/t.vcd")},
      {{"--duration", "1s", "--bus-log", dir.file("no/such/dir/bus.txt")}, dir.file("no/such/dir/bus.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    SimRun run = runSim(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");  // nothing ran
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // exactly one line
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
  }
}

TEST(BadInput, OutputFilesOfARefusedRunKeepTheirContents) {
  TempDir dir;
  std::string vcd = dir.write("trace.vcd", "an earlier trace\n");
  SimRun run = runSim({"--duration", "1s", "--vcd", vcd, "--nmea", dir.file("missing.log")});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(slurp(vcd), "an earlier trace\n");
}

// A fault handler reached stops the run: exit code 3 and a line naming the
// handler, after the snapshots and the summary up to that moment.
TEST(FirmwareFault, ExitsWithThreeNamingTheHandler) {
  TempDir dir;
  std::string scenario = dir.write("fault.txt", "2500ms fault hard\n");
  SimRun run = runSim({"--duration", "10s", "--snapshot-every", "1s", "--scenario", scenario});
  EXPECT_EQ(run.exitCode, 3);
  EXPECT_NE(run.err.find("HardFault_Handler"), std::string::npos) << run.err;
  EXPECT_EQ(run.snapshots.size(), 3u);  // 0 s, 1 s and 2 s: nothing after the fault
  ASSERT_TRUE(run.summary.is_object());
  EXPECT_EQ(run.summary["halted"], true);
  EXPECT_LT(run.summary["t_ms"].get<int>(), 2600);
}

}  // namespace
}  // namespace e2e
