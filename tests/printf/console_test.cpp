// The printer's console path: every message goes to the ITM sink followed
// by one 0x00 byte, and is counted whether or not the console is enabled.
#include <gtest/gtest.h>

#include <string>

#include "lib/printf_stdarg.h"
#include "stm32f1xx_hal.h"

namespace {

// Stand-in for the core's stimulus port 0: collects bytes while enabled and
// drops them at once otherwise, as the sink does without a debugger.
struct ItmPort {
  bool enabled = true;
  std::string bytes;
} itmPort;

}  // namespace

extern "C" uint32_t ITM_SendChar(uint32_t ch) {
  if (itmPort.enabled) {
    itmPort.bytes.push_back(static_cast<char>(ch));
  }
  return ch;
}

namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override { itmPort = ItmPort{}; }
};

TEST_F(Console, MessageIsFollowedByOneNulByte) {
  EXPECT_EQ(tiny_printf("wait message %02d\n", 2), 16);
  EXPECT_EQ(itmPort.bytes, std::string("wait message 02\n\0", 17));

  itmPort.bytes.clear();
  EXPECT_EQ(tiny_printf("x%"), 1);  // a lone '%' ends the message there
  EXPECT_EQ(itmPort.bytes, std::string("x\0", 2));
}

TEST_F(Console, NullBufferSprintfPrintsLikeTinyPrintf) {
  const int count = lib::sprintf(nullptr, "%s=%d\n", "n", -5);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(itmPort.bytes, std::string("n=-5\n\0", 6));
}

TEST_F(Console, ConsoleHasNoLengthLimit) {
  const std::string text(1500, 'c');
  EXPECT_EQ(tiny_printf("%s", text.c_str()), 1500);
  EXPECT_EQ(itmPort.bytes, text + std::string(1, '\0'));
}

TEST_F(Console, DisabledConsoleDropsEverythingButCountsTheSame) {
  const int enabledCount = tiny_printf("%5d|%s\n", 42, "check sum ng");
  itmPort = ItmPort{};
  itmPort.enabled = false;
  EXPECT_EQ(tiny_printf("%5d|%s\n", 42, "check sum ng"), enabledCount);
  EXPECT_TRUE(itmPort.bytes.empty());
}

}  // namespace
