// c2i, mStrlen and mStrtok_r: digit values, the 128-byte scan bound and the
// empty-field tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gps/utils.h"
#include "gps_doubles.h"

namespace {

using gpsdouble::console;

TEST(C2i, DigitValuesAndEverythingElseZero) {
  struct Case {
    char c;
    int value;
  };
  // The letters and the characters just outside each range.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', 0},
                        {'G', 0},  {'/', 0},  {':', 0},  {'@', 0},  {'`', 0},  {'\0', 0}, {'\xff', 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(c2i(k.c), k.value) << "character code " << int(static_cast<unsigned char>(k.c));
  }
}

TEST(MStrlen, LengthUpTo127AndTooLongFrom128) {
  struct Case {
    std::size_t length;
    int result;
    const char* console;
  };
  const Case cases[] = {{0, 0, ""}, {1, 1, ""}, {127, 127, ""}, {128, -1, "mstr too long"}, {300, -1, "mstr too long"}};
  for (const Case& k : cases) {
    console().clear();
    const std::string text(k.length, 'x');
    EXPECT_EQ(mStrlen(text.c_str()), k.result) << "length " << k.length;
    EXPECT_EQ(console(), k.console) << "length " << k.length;
  }
}

// All fields of a text, and the index after each call.
struct Tokens {
  std::vector<std::string> fields;
  std::vector<unsigned> indexes;
};

Tokens tokenize(std::string text) {
  Tokens t;
  uint16_t index = 0;
  while (char* field = mStrtok_r(&text[0], ',', &index)) {
    t.fields.push_back(field);
    t.indexes.push_back(index);
  }
  t.indexes.push_back(index);
  return t;
}

TEST(MStrtokR, KeepsEmptyFieldsAndEndsOnTheNul) {
  struct Case {
    const char* text;
    std::vector<std::string> fields;
    std::vector<unsigned> indexes;  // after each call, the last after the null
  };
  const Case cases[] = {
      {"a,,b,c", {"a", "", "b", "c"}, {2, 3, 5, 6, 6}},
      {"a,b,", {"a", "b"}, {2, 4, 4}},  // no empty field after a trailing delimiter
      {",", {""}, {1, 1}},
      {"", {}, {0}},
      {"$GNRMC", {"$GNRMC"}, {6, 6}},
  };
  for (const Case& k : cases) {
    const Tokens t = tokenize(k.text);
    EXPECT_EQ(t.fields, k.fields) << k.text;
    EXPECT_EQ(t.indexes, k.indexes) << k.text;
  }
}

TEST(MStrtokR, RemainderOf128OrMoreIsReportedAndLeavesTheIndex) {
  // The first field is short but the remainder it starts is too long.
  std::string text = "ab," + std::string(125, 'x');
  ASSERT_EQ(text.size(), 128u);
  console().clear();
  uint16_t index = 0;
  EXPECT_EQ(mStrtok_r(&text[0], ',', &index), nullptr);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(console(), "mstr too long");
  EXPECT_EQ(text[2], ',');  // nothing cut

  // From index 3 the remainder is 125 characters and is returned whole.
  index = 3;
  console().clear();
  char* field = mStrtok_r(&text[0], ',', &index);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(std::string(field), std::string(125, 'x'));
  EXPECT_EQ(index, 128u);
  EXPECT_EQ(console(), "");
}

}  // namespace
