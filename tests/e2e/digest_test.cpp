// Every output of one fixed run, folded into one digest and compared with
// the digest recorded for it: a change anywhere in the firmware, the
// platform, the models or the writers that alters a single byte of the
// snapshots, the trace, the bus log or the console shows up here, and a
// change meant to alter none (a speed-up) is checked to alter none.
//
// When a change is meant to alter the outputs (firmware or model
// behaviour), check the new outputs by their own tests first, then take
// the digest this test prints on failure as the new kRecorded, saying why
// in the commit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "e2e_support.h"

namespace {

// FNV-1a, 64 bits.
struct Fnv1a64 {
  std::uint64_t state = 0xcbf29ce484222325ull;
  void add(const std::string& bytes) {
    for (unsigned char c : bytes) {
      state ^= c;
      state *= 0x100000001b3ull;
    }
  }
  // Each part with its length first, so bytes cannot move between parts
  // unnoticed.
  void addPart(const std::string& bytes) {
    add(std::to_string(bytes.size()) + ":");
    add(bytes);
  }
};

// Recorded from the virtual board once the clock counted its own seconds
// and refused broken sentences, with the cost model calibrated against the
// chip image (slower pin writes, DWT delays and kernel calls, mkTime and the
// printer charged as that image's figures give them), which moves every bus
// transfer in time; and once LCD texts were sent only while the LCD task
// takes them as they come (none queued behind the splash or the clear);
// once the console no longer got a NUL after each message; once the
// MAX7219 was configured and blanked before it left shutdown; once the
// clock kept its own LCD texts through the LCD task's waits (sending them
// afresh after, other items waiting in the queue) and a new date came only
// after its second had begun; and once the UART task read the tick count
// at each call to see whether the line pauses (bus times move by its
// cycles; the displays and the console are as before); and once the
// sensor's chip id was read at set-up; and once the I2C slaves changed SDA
// their output delay after the clock fall, not in the same instant.
constexpr std::uint64_t kRecorded = 0xb63757c82e47f3d7ull;

TEST(OutputDigest, AFixedRunGivesTheRecordedBytes) {
  e2e::TempDir dir;
  // A new year with receiver faults (seeded), snapshots every second and
  // at the half seconds, the full-pin trace and the bus log.
  e2e::SimRun run = e2e::runSim({"--duration", "20s", "--start", "2019-12-31T14:59:50Z", "--snapshot-every", "1s",
                                 "--snapshot-phase", "500ms", "--faults", "corrupt=0.01,drop=0.01", "--seed", "3",
                                 "--vcd", dir.file("run.vcd"), "--bus-log", dir.file("run.bus")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.snapshots.size(), 20u) << run.out;
  std::string vcd = e2e::slurp(dir.file("run.vcd"));
  std::string bus = e2e::slurp(dir.file("run.bus"));
  ASSERT_FALSE(vcd.empty());
  ASSERT_FALSE(bus.empty());
  ASSERT_FALSE(run.console.empty());

  Fnv1a64 digest;
  for (const std::string* part : {&run.out, &vcd, &bus, &run.console}) digest.addPart(*part);
  char printed[19];
  std::snprintf(printed, sizeof printed, "0x%016" PRIx64, digest.state);
  EXPECT_EQ(digest.state, kRecorded) << "the outputs of the fixed run changed: their digest is now " << printed
                                     << "ull (stdout " << run.out.size() << " bytes, trace " << vcd.size()
                                     << ", bus log " << bus.size() << ", console " << run.console.size() << ")";
}

}  // namespace
