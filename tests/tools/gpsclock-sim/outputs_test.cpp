/*
 * Runs shownOnTerminal over all 256 byte values and checkOutputPaths over a table of output lists
 * set against one input, with a real file and link in the test's temporary folder.
 */
#include "outputs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using gpsclock_sim::checkOutputPaths;
using gpsclock_sim::NamedPath;

// No byte the firmware sends can reach the terminal as a control code
// (ESC starts the sequences that move the cursor, retitle the window, ...).
TEST(Terminal, ShowsConsoleBytesOnlyAsPrintableText) {
  // An int, since an unsigned char would wrap from 255 to 0 and the loop would never end.
  for (int byte = 0; byte < 256; ++byte) {
    char shown = gpsclock_sim::shownOnTerminal(static_cast<unsigned char>(byte));
    EXPECT_TRUE(shown >= 0x20 && shown < 0x7F) << byte;
    if (byte >= 0x20 && byte < 0x7F) {
      EXPECT_EQ(shown, byte);
    }
  }
}

TEST(OutputPaths, RefuseWhatWouldOverwriteAnInputOrAnotherOutput) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/paths_in.log", link = dir + "/paths_link.log";
  std::ofstream(in) << "x";
  ::unlink(link.c_str());
  // symlink fails if the name exists, so a link left by an earlier run has to go first.
  ASSERT_EQ(::symlink(in.c_str(), link.c_str()), 0);
  struct Case {
    std::vector<NamedPath> outputs;
    const char* named;  // empty: accepted
  } cases[] = {
      {{{"--vcd", link}}, "--nmea"},
      {{{"--vcd", dir + "/paths_a"}, {"--console", dir + "/./paths_a"}}, "--vcd"},
      {{{"--vcd", dir + "/paths_a"}, {"--console", dir + "/paths_b"}}, ""},
      {{{"--vcd", "/dev/null"}, {"--console", "/dev/null"}}, ""},
      {{{"--vcd", dir}}, "is a folder"},
      {{{"--vcd", dir + "/no/such/t.vcd"}}, "no/such"},
  };
  for (const Case& c : cases) {
    std::string error = checkOutputPaths({{"--nmea", in}}, c.outputs);
    // Acceptance needs its own check: find("") matches at 0 in any string, so an error would pass
    // below.
    if (*c.named == 0) {
      EXPECT_EQ(error, "") << c.outputs[0].path;
    } else {
      EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
  }
}

}  // namespace
