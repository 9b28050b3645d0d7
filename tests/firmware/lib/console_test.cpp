// The printer's console path: every message goes to the ITM sink as its
// characters alone (no terminating NUL, so a saved console is plain text),
// and is counted whether or not the console is enabled.
#include <gtest/gtest.h>

#include <string>

#include "lib/printf_stdarg.h"
#include "mcu/peripherals.h"

namespace {

// Collects what the simulated core's stimulus port 0 sends out.
class Console : public ::testing::Test {
 protected:
  void SetUp() override { reset(true, true); }
  void TearDown() override { mcu::itm() = mcu::Itm{}; }

  void reset(bool itmEnabled, bool port0Enabled) {
    bytes.clear();
    mcu::itm() = mcu::Itm{};
    mcu::itm().enabled = itmEnabled;
    mcu::itm().port0Enabled = port0Enabled;
    mcu::itm().sink = [this](std::uint8_t b) { bytes.push_back(static_cast<char>(b)); };
  }

  std::string bytes;
};

TEST_F(Console, MessagesGoOutWithoutTheirTerminator) {
  EXPECT_EQ(tiny_printf("wait message %02d\n", 2), 16);
  EXPECT_EQ(tiny_printf("x%"), 1);  // a lone '%' ends the message there
  EXPECT_EQ(tiny_printf(""), 0);
  EXPECT_EQ(bytes, "wait message 02\nx");
}

TEST_F(Console, NullBufferSprintfPrintsLikeTinyPrintf) {
  const int count = lib::sprintf(nullptr, "%s=%d\n", "n", -5);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(bytes, "n=-5\n");
}

TEST_F(Console, ConsoleHasNoLengthLimit) {
  const std::string text(1500, 'c');
  EXPECT_EQ(tiny_printf("%s", text.c_str()), 1500);
  EXPECT_EQ(bytes, text);
}

TEST_F(Console, DisabledConsoleDropsEverythingButCountsTheSame) {
  const int enabledCount = tiny_printf("%5d|%s\n", 42, "check sum ng");
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(enabledCount));
  for (bool itmEnabled : {false, true}) {
    SCOPED_TRACE(itmEnabled);
    reset(itmEnabled, !itmEnabled);  // the ITM or its port 0 off
    EXPECT_EQ(tiny_printf("%5d|%s\n", 42, "check sum ng"), enabledCount);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(mcu::itm().dropped, static_cast<std::uint64_t>(enabledCount));
  }
}

}  // namespace
