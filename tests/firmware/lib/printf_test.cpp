// The formatted printer into a buffer: conversions, flags, widths and
// precisions, the address forms, and the 1023-character limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/printf_stdarg.h"

namespace {

constexpr char kUntouched = '\x7f';

struct Case {
  const char* call;      // the call as written, for the failure message
  const char* expected;  // '_' stands for a space
  int (*render)(char* buf);
};

#define CASE(expected, ...) \
  Case { #__VA_ARGS__, expected, [](char* buf) { return lib::sprintf(buf, __VA_ARGS__); } }

std::string spaces(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '_') {
      c = ' ';
    }
  }
  return s;
}

// Renders into a buffer pre-filled with a marker, checks the text, the
// returned count and that nothing was written past the terminating NUL.
void expectRendering(const Case& c) {
  SCOPED_TRACE(c.call);
  std::vector<char> buf(2048, kUntouched);
  const std::string expected = spaces(c.expected);
  const int count = c.render(buf.data());
  EXPECT_EQ(std::string(buf.data()), expected);
  EXPECT_EQ(count, static_cast<int>(expected.size()));
  EXPECT_EQ(buf[expected.size() + 1], kUntouched);
}

TEST(Sprintf, ConversionsFlagsWidthsAndPrecisions) {
  const Case cases[] = {
      CASE("0", "%d", 0),
      CASE("____0", "%5d", 0),
      CASE("00000", "%05d", 0),
      CASE("0____", "%-5d", 0),
      CASE("-0042", "%05d", -42),
      CASE("__-42", "%5d", -42),
      CASE("-42__", "%-5d", -42),
      CASE("700", "%-03d", 7),
      CASE("-700", "%-04d", -7),
      CASE("42000", "%-05d", 42),
      CASE("12345", "%3d", 12345),
      CASE("12", "%.2d", 12345),
      CASE("42", "%.5d", 42),
      CASE("00042", "%-.5d", 42),
      CASE("00-42", "%-.5d", -42),
      CASE("_____123", "%10.3d", 12345),
      CASE("-2147483648", "%d", -2147483647 - 1),
      CASE("2147483647", "%d", 2147483647),
      CASE("4294967295", "%u", -1),
      CASE("ffffffff", "%x", -1),
      CASE("0000001A", "%08X", 26),
      CASE("deadbeef DEADBEEF", "%x %X", 0xDEADBEEFu, 0xDEADBEEFu),
      CASE("37777777777", "%o", -1),
      CASE("10", "%o", 8),
      CASE("1a", "%p", reinterpret_cast<void*>(0x1a)),
      CASE("000ab", "%05s", "ab"),
      CASE("he", "%.2s", "hello"),
      CASE("abc", "%.0s", "abc"),
      CASE("abc", "%.s", "abc"),
      CASE("__ab", "%5.2s", "abc"),  // the field is reduced by the whole text
      CASE("(null)", "%s", static_cast<const char*>(nullptr)),
      CASE("A", "%5c", 65),
      CASE("A|", "%-05.1c|", 0x141),  // only the low 8 bits
      CASE("01:02:03", "%02d:%02d:%02d", 1, 2, 3),
      CASE("100%", "100%%"),
  };
  for (const Case& c : cases) {
    expectRendering(c);
  }
}

TEST(Sprintf, SyntaxOutsideTheGrammarPrintsNothingAndTakesNoArgument) {
  const Case cases[] = {
      CASE("ab", "a%5%b"),         // '%' after a width
      CASE("a-b", "a%-%-b"),       // '%' after a flag
      CASE("5", "%i%d", 5),        // %i: nothing, 5 left for %d
      CASE("|5", "%h|%d", 5),
      CASE("5d3", "%0-5d%d", 3),   // '-' after '0' is the conversion
      CASE("d7", "%lld%d", 7),     // the second 'l' is the conversion
      CASE("7 7 7", "%ld %Ld %lLd", 7, 7, 7),
      CASE("ab", "ab%"),           // a lone '%' ends the text
      CASE("ab", "ab%05"),         // so does the end inside a conversion
      CASE("ab", "ab%-0*.*l", 3, 4),
  };
  for (const Case& c : cases) {
    expectRendering(c);
  }
}

TEST(Sprintf, StarTakesWidthAndPrecisionFromTheArguments) {
  const Case cases[] = {
      CASE("___42", "%*d", 5, 42),
      CASE("42___|", "%-*d|", 5, 42),
      CASE("00042", "%0*d", 5, 42),
      CASE("he", "%.*s", 2, "hello"),
      CASE("12345", "%.*d", -1, 12345),  // a negative precision is no limit
      CASE("42", "%*d", -5, 42),         // a negative width is no field
      CASE("__123", "%*.*d", 7, 3, 12345),
  };
  for (const Case& c : cases) {
    expectRendering(c);
  }
}

TEST(Sprintf, Ipv4FormActsOnTheDottedTextAsAWhole) {
  const Case cases[] = {
      CASE("192.168.0.1", "%xip", 0xC0A80001u),
      CASE("255.255.255.255", "%xip", 0xFFFFFFFFu),
      CASE("_____192.168.0.1", "%16xip", 0xC0A80001u),
      CASE("000010.0.0.1", "%-.12xip", 0x0A000001u),
      CASE("192.168", "%.7xip", 0xC0A80001u),
      CASE("FFip", "%Xip", 255),  // only the lower-case x starts the form
      CASE("1ai", "%pi", reinterpret_cast<void*>(0x1a)),
      CASE("0.0.0.0 7", "%xip %d", 0u, 7),
  };
  for (const Case& c : cases) {
    expectRendering(c);
  }
}

struct Ipv6Case {
  uint16_t groups[8];
  const char* format;
  const char* expected;
};

TEST(Sprintf, Ipv6FormCompressesTheFirstLongestRunOfZeroGroups) {
  const Ipv6Case cases[] = {
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "%pip", "2001:db8::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "%pip", "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "%pip", "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "%pip", "1::"},
      {{0xfe80, 0, 0, 0, 1, 2, 3, 4}, "%pip", "fe80::1:2:3:4"},
      {{1, 0, 3, 4, 5, 6, 7, 8}, "%pip", "1::3:4:5:6:7:8"},  // a single zero group too
      {{1, 0, 0, 2, 0, 0, 3, 4}, "%pip", "1::2:0:0:3:4"},    // the first of equal runs
      {{1, 0, 0, 2, 0, 0, 0, 4}, "%pip", "1:0:0:2::4"},      // the longer run wins
      {{1, 2, 3, 4, 5, 6, 7, 0xABCD}, "%pip", "1:2:3:4:5:6:7:abcd"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "%6pip", "__2001:db8::1"},  // width used by the first group
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "%.6pip", "2001:db::"},     // one precision budget
  };
  for (const Ipv6Case& c : cases) {
    SCOPED_TRACE(c.expected);
    uint8_t address[16];
    for (int i = 0; i < 8; ++i) {  // network order
      address[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
      address[2 * i + 1] = static_cast<uint8_t>(c.groups[i] & 0xFF);
    }
    char buf[64];
    const int count = lib::sprintf(buf, c.format, address);
    EXPECT_EQ(std::string(buf), spaces(c.expected));
    EXPECT_EQ(count, static_cast<int>(std::strlen(c.expected)));
  }
}

class SprintfLimit : public ::testing::Test {
 protected:
  std::vector<char> buf = std::vector<char>(1100, kUntouched);

  // The text is cut at 1023 characters with a NUL in position 1023, and
  // nothing is written past it.
  void expectCut(int count, const std::string& full) {
    const size_t kept = full.size() < 1023 ? full.size() : 1023;
    EXPECT_EQ(count, static_cast<int>(kept));
    EXPECT_EQ(std::string(buf.data(), kept), full.substr(0, kept));
    EXPECT_EQ(buf[kept], '\0');
    EXPECT_EQ(buf[kept + 1], kUntouched);
  }
};

TEST_F(SprintfLimit, PlainTextAroundTheLimit) {
  for (size_t length : {1022u, 1023u, 1024u, 1030u}) {
    SCOPED_TRACE(length);
    std::fill(buf.begin(), buf.end(), kUntouched);
    std::string format;
    for (size_t i = 0; i < length; ++i) {
      format += static_cast<char>('a' + i % 26);
    }
    expectCut(lib::sprintf(buf.data(), format.c_str()), format);
  }
}

TEST_F(SprintfLimit, InsideAConversionTheRestOfTheFormatIsIgnored) {
  const std::string head(1000, 'h');
  const std::string text(30, 't');
  expectCut(lib::sprintf(buf.data(), "%s%s%d tail", head.c_str(), text.c_str(), 12345), head + text + "12345 tail");

  std::fill(buf.begin(), buf.end(), kUntouched);
  const std::string prefix(1020, 'p');
  expectCut(lib::sprintf(buf.data(), "%s%d", prefix.c_str(), -123456), prefix + "-123456");

  std::fill(buf.begin(), buf.end(), kUntouched);
  expectCut(lib::sprintf(buf.data(), "%s%08d", prefix.c_str(), 5), prefix + "00000005");
}

TEST(SprintfBounded, CutsTheTextAtTheFieldEnd) {
  struct {
    size_t size;
    const char* expected;
  } const cases[] = {{6, "12345"}, {8, "1234567"}, {20, "1234567"}, {1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[32];
    std::memset(buf, kUntouched, sizeof buf);
    const int count = lib::sprintfBounded(buf, c.size, "%d", 1234567);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(count, static_cast<int>(std::strlen(c.expected)));
    EXPECT_EQ(buf[std::strlen(c.expected) + 1], kUntouched);
  }
  char untouched = kUntouched;
  EXPECT_EQ(lib::sprintfBounded(&untouched, 0, "%d", 1), 0);
  EXPECT_EQ(untouched, kUntouched);
}

}  // namespace
