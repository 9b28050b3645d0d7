// The receive ring and the sentence framer: arrival patterns, the 128-byte
// limit, checksum digits, the wrap of the ring, damaged streams, and the
// heap copy handed to the parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gps/nmea.h"
#include "gps/uart.h"
#include "gps_doubles.h"
#include "nmea_text.h"

namespace {

using gpsdouble::console;
using gpsdouble::dmaReceive;
using gpsdouble::heap;
using gpstest::describe;
using gpstest::withChecksum;

const std::string kGga = "$GNGGA,171926.00,4404.14063,N,12118.85478,W,1,12,0.91,1147.2,M,-21.3,M,,*44";
const std::string kRmc = "$GNRMC,171926.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*76";

// A sentence of exactly `length` characters from '$' to the second
// checksum digit, of a type the parser ignores.
std::string sentenceOfLength(std::size_t length) {
  // The 4 stands for '$', '*' and the two digits. For 128 characters the fill is 128 - 4 - 15 =
  // 109. A length below 19 would wrap the unsigned subtraction.
  std::string body = "GPTXT,01,01,02,";
  body += std::string(length - 4 - body.size(), 'x');
  return withChecksum(body);
}

// The tests see what reached the parser through the heap double: it records the text of each freed
// block, and the framer hands on a heap copy of each sentence it accepts. TearDown checks that no
// copy is left and that suspensions are balanced.
class Framer : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    EXPECT_EQ(heap().outstanding, 0u) << "a sentence copy was not freed";
    EXPECT_EQ(gpsdouble::suspendDepth(), 0);
  }

  // Empty ring, zero record. The framer's own state carries over from
  // earlier calls; a line end brings every state to the same footing.
  static void restart() {
    // The order matters. The line end must pass through the framer to settle its state, which
    // moves the read position, so the ring is reset again. Record, heap and console come last, to
    // remove whatever the flush left there, such as a checksum message.
    gpsdouble::reset();
    dmaReceive("\r\n");
    checkUartRxData();
    gpsdouble::reset();
    gns = GnsData{};
    heap() = gpsdouble::Heap{};
    heap().recordFreed = true;
    console().clear();
  }
  static const std::vector<std::string>& handedOn() { return heap().freed; }
};

TEST_F(Framer, ParsedOnceWhateverTheArrivalPattern) {
  const std::string stream = kGga + "\r\n";
  // The 77 bytes arrive as 77 pieces, as 11, and as one, with a framer call after each piece.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    restart();
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      dmaReceive(stream.substr(at, chunk));
      checkUartRxData();
    }
    EXPECT_EQ(handedOn(), std::vector<std::string>{kGga});
    EXPECT_EQ(gns.numSat, 12);
    EXPECT_EQ(gns.fixQuality, 1);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(Framer, LongestSentenceIs128AndLongerOnesEndTheCall) {
  const std::string longest = sentenceOfLength(128);
  dmaReceive(longest + "\r\n" + kGga + "\r\n");
  checkUartRxData();
  EXPECT_EQ(handedOn(), (std::vector<std::string>{longest, kGga}));

  restart();
  const std::string tooLong = sentenceOfLength(129);
  dmaReceive(tooLong + "\r\n" + kGga + "\r\n");
  checkUartRxData();
  EXPECT_TRUE(handedOn().empty());
  // The call stops at the 129th character, with rd_ptr at 129. The line end and the good sentence,
  // 79 bytes, stay in the ring for the next call.
  EXPECT_EQ(rd_ptr, tooLong.size()) << "the call ends right after the dropped sentence";
  EXPECT_EQ(gns.numSat, 0);
  checkUartRxData();
  EXPECT_EQ(handedOn(), std::vector<std::string>{kGga});
  EXPECT_EQ(gns.numSat, 12);
  EXPECT_EQ(console(), "");
}

TEST_F(Framer, ChecksumDigits) {
  // A body whose checksum is 0x50, so one digit is a zero nibble.
  std::string body = "GPTXT,01,01,02,x";
  const std::string plain = withChecksum(body);
  // The checksum is an XOR, so a last character of sum ^ 0x50 turns any sum into 0x50. The ASSERT
  // below confirms it before the cases rely on it.
  body += static_cast<char>(std::stoi(plain.substr(plain.size() - 2), nullptr, 16) ^ 0x50);
  ASSERT_EQ(withChecksum(body).substr(body.size() + 1), "*50");
  const std::string zeroNibble = "$" + body;

  struct Case {
    std::string sentence;
    bool accepted;
  };
  // 'G' and ':' directly follow 'F' and '9' in ASCII, where a loose range test would slip. Read as
  // 0, "5G" is 0x50 and matches, while "3G" is 0x30 and does not match 0x3F.
  const Case cases[] = {
      {"$GNVTG,,T,,M,0.117,N,0.216,K,A*3F", true},
      {"$GNVTG,,T,,M,0.117,N,0.216,K,A*3f", true},  // lower case
      {zeroNibble + "*50", true},
      {zeroNibble + "*5G", true},  // non-hex counts as 0
      {zeroNibble + "*5:", true},
      {zeroNibble + "*51", false},
      {"$GNVTG,,T,,M,0.117,N,0.216,K,A*3G", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sentence);
    restart();
    dmaReceive(k.sentence + "\r\n");
    checkUartRxData();
    EXPECT_EQ(handedOn().size(), k.accepted ? 1u : 0u);
    EXPECT_EQ(console(), k.accepted ? "" : "check sum ng\n");
  }
}

TEST_F(Framer, SentenceWrappingFromTheRingEndArrivesInOrder) {
  // Line ends move the read position to 250 without starting a sentence. The next 68 bytes then
  // put "$GNRMC" in the last six places and the rest from 0 on, which leaves rd_ptr at 318 - 256 =
  // 62.
  dmaReceive(std::string(250, '\n'));
  checkUartRxData();
  ASSERT_EQ(rd_ptr, 250u);
  dmaReceive(kRmc + "\r\n");
  checkUartRxData();
  EXPECT_EQ(rd_ptr, (250 + kRmc.size() + 2) % 256);
  EXPECT_EQ(handedOn(), std::vector<std::string>{kRmc});
  EXPECT_EQ(gns.hour, 17);
  EXPECT_EQ(gns.lonEW, 3);
  EXPECT_EQ(gns.valid, 1);
}

// A line that has been full for over a second may carry RMCs seconds late:
// the framer tells the parser whether the line paused within the second
// before each sentence. The reads come once a tick, now and then a few
// ticks late, as the UART task gets the processor.
TEST_F(Framer, ARmcIsTimelyOnlyWithinASecondOfAPauseOnTheLine) {
  // What the receiver sends, at 9600 baud: 24 bytes every 25 ms; a '~'
  // stands for a byte's time of silence.
  std::string line;
  std::size_t sent = 0;
  const uint32_t start = gpsdouble::ticks();
  auto runTo = [&](uint32_t ms) {
    for (uint32_t t = gpsdouble::ticks() - start; t < ms; ++t) {
      gpsdouble::ticks() = start + t + 1;
      const std::size_t due = std::min(line.size(), static_cast<std::size_t>((t + 1) * 24 / 25));
      if (due > sent) {
        std::string bytes = line.substr(sent, due - sent);
        bytes.erase(std::remove(bytes.begin(), bytes.end(), '~'), bytes.end());
        dmaReceive(bytes);
        sent = due;
      }
      if (t % 97 < 92) {  // five ticks in every 97 without a read
        checkUartRxData();
      }
    }
  };
  const std::string filler = withChecksum("GPTXT,01,01,02,a receiver that says more than its line carries");
  // Quiet, then an epoch: timely.
  line.assign(300 * 24 / 25, '~');
  line += kRmc + "\r\n";
  runTo(400);
  EXPECT_EQ(gns.rmcCount, 1);
  EXPECT_EQ(gns.timely, 1);
  // Back to back for 1.5 s, an RMC after it: not timely.
  while (line.size() < 1900 * 24 / 25) line += filler + "\r\n";
  line += kRmc + "\r\n";
  runTo(2000);
  EXPECT_EQ(gns.rmcCount, 2);
  EXPECT_EQ(gns.timely, 0);
  // Some 10 ms of silence, then the next: timely again.
  line.append(10, '~');
  line += kRmc + "\r\n";
  runTo(2200);
  EXPECT_EQ(gns.rmcCount, 3);
  EXPECT_EQ(gns.timely, 1);
}

TEST_F(Framer, WrongChecksumIsReportedOnceAndNotParsed) {
  std::string bad = kGga;
  bad.back() = '5';
  dmaReceive(bad + "\r\n");
  checkUartRxData();
  // A further line end with no new sentence must not report the old failure again.
  dmaReceive("\r\n");
  checkUartRxData();
  EXPECT_EQ(console(), "check sum ng\n");
  EXPECT_TRUE(handedOn().empty());
  // The checksum is tested before the copy is made, so a bad sentence costs no heap.
  EXPECT_EQ(heap().allocations, 0u);
  EXPECT_EQ(describe(gns), describe(GnsData{}));
}

TEST_F(Framer, EveryTalkerAndTypePassesOnlyRmcAndGgaChangeTheRecord) {
  const std::vector<std::string> others = {
      "$GNVTG,,T,,M,0.117,N,0.216,K,A*3F",
      "$GNGSA,A,3,67,83,76,82,68,,,,,,,,1.56,0.91,1.27*1D",
      "$GLGSV,3,3,10,83,27,309,29,84,01,353,*63",
      "$GNGLL,4404.14066,N,12118.85481,W,171925.00,A,A*66",
      withChecksum("PUBX,00,171926.00"),
      withChecksum("PGRMC,A,,,,,,,,A,8,,,,"),  // a maker's own, though it reads "RMC"
  };
  for (const std::string& s : others) {
    dmaReceive(s + "\r\n");
    checkUartRxData();
  }
  EXPECT_EQ(handedOn(), others);
  EXPECT_EQ(describe(gns), describe(GnsData{}));

  // A GPS-only receiver's pair.
  dmaReceive("$GPRMC,171926.00,A,4404.14063,N,12118.85478,W,0.117,,180315,,,A*68\r\n" +
             withChecksum("GPGGA,171926.00,4404.14063,N,12118.85478,W,1,12,0.91,1147.2,M,-21.3,M,,") + "\r\n");
  checkUartRxData();
  EXPECT_EQ(gns.day, 18);
  EXPECT_EQ(gns.numSat, 12);
}

TEST_F(Framer, DamagedStreams) {
  const std::string gga = kGga.substr(0, kGga.size() - 3);  // up to, not including, the '*'
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> handed;
    const char* console;
  };
  // In the NUL case the expected copy still has 75 characters: three commas stand where the NULs
  // were, and the closing "*44" is not in it. The sum leaves the NULs out, so the old digits still
  // match. In the line-end case the sum stops after 20 characters and does not.
  const std::vector<Case> cases = {
      {"a second '$' restarts the sentence", "$GNG" + kGga + "\r\n", {kGga}, ""},
      {"a line end inside the body ends the summing", gga.substr(0, 20) + "\r" + kGga.substr(20) + "\r\n", {},
       "check sum ng\n"},
      {"NUL bytes are skipped and left out of the sum",
       gga.substr(0, 20) + std::string(3, '\0') + kGga.substr(20) + "\r\n",
       {gga.substr(0, 20) + std::string(3, ',') + kGga.substr(20, kGga.size() - 23)}, ""},
      {"a NUL between the digits and the line end is skipped", kGga + std::string(1, '\0') + "\r\n", {kGga}, ""},
      {"no line end: the sentence waits", kGga, {}, ""},
      // A sentence ends at its checksum: anything else before the line end
      // refuses it, and nothing of it reaches the parser.
      {"a byte between the digits and the line end", kGga + "Z\r\n", {}, ""},
      {"a field after the checksum", kGga + ",1,12\r\n", {}, ""},
      {"a second sentence straight after the digits", kGga + kRmc + "\r\n", {kRmc}, ""},
      {"a '*' after a line end matching the last sum hands nothing on", kGga + "\r\n*44\r\n", {kGga}, ""},
      {"bytes before the first '$' and an unfinished capture are only counted", "garbage*\r\n" + kGga + "\r\n", {kGga},
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    restart();
    dmaReceive(k.stream);
    checkUartRxData();
    EXPECT_EQ(handedOn(), k.handed);
    EXPECT_EQ(console(), k.console);
    EXPECT_EQ(heap().outstanding, 0u);
  }
}

TEST_F(Framer, SentenceIsLostWhenTheHeapIsShort) {
  // Makes the next allocation fail. The one for the second sentence succeeds without a reset, so
  // the test shows that the framer recovers by itself.
  heap().failAfter = 0;
  dmaReceive(kGga + "\r\n");
  checkUartRxData();
  EXPECT_TRUE(handedOn().empty());
  EXPECT_EQ(gns.numSat, 0);
  EXPECT_EQ(console(), "");

  dmaReceive(kGga + "\r\n");
  checkUartRxData();
  EXPECT_EQ(handedOn(), std::vector<std::string>{kGga});
  EXPECT_EQ(gns.numSat, 12);
}

}  // namespace
