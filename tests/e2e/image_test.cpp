// gpsclock-sim --image: what the chip's image adds to the runner: a bad
// image file refused with one line before anything is written, a fault on
// the emulated core named with its PC and stacked registers, and runs that
// repeat byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct BadImage {
  const char* name;
  std::string contents;  // written to the file; empty: no file at all
  const char* says;
};

void PrintTo(const BadImage& b, std::ostream* os) { *os << b.name; }

class RefusedImage : public ::testing::TestWithParam<BadImage> {};

TEST_P(RefusedImage, ExitsTwoWithOneLineAndTruncatesNothing) {
  const BadImage& b = GetParam();
  TempDir dir;
  const std::string image = b.contents.empty() ? dir.file("missing.elf") : dir.write("image.elf", b.contents);
  const std::string kept = dir.write("kept.vcd", "earlier trace\n");
  const SimRun run = runSim({"--duration", "1s", "--image", image, "--vcd", kept});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err.find("gpsclock-sim: --image: "), 0u) << run.err;
  EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(slurp(kept), "earlier trace\n");
}

// An ELF header of a 32-bit little-endian file for another machine (x86).
std::string otherMachineElf() {
  std::string h(52, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = 1;
  h[5] = 1;
  h[18] = 3;
  return h;
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedImage,
                         ::testing::Values(BadImage{"Missing", "", "cannot open"},
                                           BadImage{"NotElf", "just text\n", "not an ELF file"},
                                           BadImage{"OtherMachine", otherMachineElf(), "not an ARM executable"}),
                         [](const ::testing::TestParamInfo<BadImage>& info) { return std::string(info.param.name); });

TEST(Image, AFaultOnTheCoreExitsThreeNamingItsPcAndStackedRegisters) {
  TempDir dir;
  const SimRun run = runSim({"--duration", "12s", "--image", GPSCLOCK_TARGET_IMAGE, "--scenario",
                             dir.write("events.txt", "10s fault hard\n")});
  EXPECT_EQ(run.exitCode, 3);
  for (const char* part : {"firmware fault: HardFault (HardFault_Handler)", " at pc 0x08", " r0=0x", " lr=0x",
                           " pc=0x08", " xpsr=0x"})
    EXPECT_NE(run.err.find(part), std::string::npos) << part << " in: " << run.err;
  EXPECT_EQ(run.summary["t_ms"], 10000);
  EXPECT_EQ(run.summary["halted"], true);
}

TEST(Image, TheConsoleFileIsPlainText) {
  const SimRun run = runSim({"--duration", "3s", "--image", GPSCLOCK_TARGET_IMAGE});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string title = "\n\nSC1602 + BME280 STM32F103C8T6 FreeRTOS\n";
  EXPECT_EQ(run.console.substr(0, title.size()), title);
  EXPECT_NE(run.console.find("-- I2C Address scan end --\n"), std::string::npos);
  EXPECT_EQ(run.console.find('\0'), std::string::npos);
}

TEST(Image, TheSameInputsGiveByteIdenticalOutputs) {
  auto once = [] {
    TempDir dir;
    SimRun run = runSim({"--duration", "12s", "--start", "2019-12-31T14:59:50Z", "--image", GPSCLOCK_TARGET_IMAGE,
                         "--snapshot-every", "1s", "--bus-log", dir.file("bus.log")});
    return std::make_pair(run.out + run.console, slurp(dir.file("bus.log")));
  };
  const auto a = once();
  const auto b = once();
  EXPECT_FALSE(a.second.empty());
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace e2e
