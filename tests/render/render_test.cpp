/*
 * Checks the text, JSON and SVG renderings of a board view against hand-written expectations. Each
 * test fills in a BoardView, or bare arrays of segment bytes, and compares what one render
 * function returns, so no simulated board has to run. viewWithText() supplies the LCD rows for the
 * tests that read characters; the SVG test sets glyph pixels instead, because it counts dots.
 */
#include <gtest/gtest.h>

#include <string>

#include "render/board_view.h"

namespace {

using render::BoardView;

// Image bytes as the MAX7219 shows them (bit 7 DP, 6 A ... 0 G).
constexpr std::uint8_t k1 = 0x30, k2 = 0x6D, k3 = 0x79, k4 = 0x33, k5 = 0x5B, k6 = 0x5F, kBar = 0x01, kDp = 0x80;

TEST(LedText, ReadsDigitsBarsAndDecimalPoints) {
  struct Case {
    std::array<std::uint8_t, 8> segs;
    const char* text;
  } cases[] = {
      {{k1, k2 | kDp, k3, k4, k5, k6 | kDp, kBar, kBar}, "12.3456.--"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "        "},
      {{kDp, 0x7E, 0x77, 0x7F, 0x67, 0x7B, 0x1F, 0x48}, " .0A8P9b?"},
  };
  // A lit point adds a character after its digit: the first case turns 8 bytes into the 10
  // characters 12.3456.-- and the pattern 0x48 reads as a question mark.
  for (const Case& c : cases) EXPECT_EQ(render::ledText(c.segs), c.text);
}

BoardView viewWithText(const char* rows[4]) {
  BoardView v;
  v.lcdDisplayOn = true;
  for (int r = 0; r < 4; ++r) {
    // The 20 spaces of padding keep text[c] in range for every column, even when the row is empty.
    std::string text = std::string(rows[r]) + std::string(20, ' ');
    for (int c = 0; c < 20; ++c) v.lcdCodes[r][c] = static_cast<std::uint8_t>(text[c]);
  }
  return v;
}

TEST(LcdRowText, AsciiAndUserGlyphsFromTheirPixels) {
  const char* rows[4] = {"2020/01/01 [Wed]    ", "                    ", "", ""};
  BoardView v = viewWithText(rows);
  v.lcdCodes[1][0] = 8;  // user glyph 0 through its alias
  v.lcdGlyphs[1][0] = {0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00};
  // Glyph pixels are stored by cell, not by code: those for code 3 sit at column 1, and they
  // decide the expected character.
  v.lcdCodes[1][1] = 3;
  v.lcdGlyphs[1][1] = {0, 0, 0, 0x1F, 0x1F, 0x1F, 0x1F, 0};
  v.lcdCodes[1][2] = 0xDF;
  v.lcdCodes[1][3] = 0x5C;  // the A00 ROM's yen sign and arrows, not \ ~ DEL
  v.lcdCodes[1][4] = 0x7E;
  v.lcdCodes[1][5] = 0x7F;
  EXPECT_EQ(render::lcdRowText(v, 0), "2020/01/01 [Wed]    ");
  EXPECT_EQ(render::lcdRowText(v, 1), "℃▄°¥→←              ");
}

TEST(SnapshotJson, HasEveryFieldInOrder) {
  const char* rows[4] = {"a\"b", "", "", ""};
  BoardView v = viewWithText(rows);
  v.tMs = 1500;
  // 0x6D with the point bit 0x80 is 0xED, hence 237 in led_segments.
  v.ledSegments = {k1, k2 | kDp, 0, 0, 0, 0, 0, 0};
  v.pc13 = 1;
  v.violations = 2;
  v.heapFree = 812;
  std::string j = render::snapshotJson(v);
  const std::string head =
      "{\"t_ms\":1500,\"led\":\"12.      \",\"led_segments\":[48,237,0,0,0,0,0,0],\"lcd\":[\"a\\\"b";
  EXPECT_EQ(j.compare(0, head.size(), head), 0) << j;
  EXPECT_NE(j.find("\"lcd_codes\":[[97,34,98,32"), std::string::npos);
  const std::string tail = ",32,32]],\"pc13\":1,\"violations\":2,\"heap_free\":812}";
  EXPECT_EQ(j.substr(j.size() - tail.size()), tail);
  EXPECT_EQ(j.find('\n'), std::string::npos);
}

TEST(SvgPicture, DrawsLitLcdDotsFromTheGlyphRows) {
  BoardView v;
  v.lcdDisplayOn = true;
  v.lcdBacklight = true;
  v.lcdGlyphs[0][0] = {0x1F, 0x11, 0, 0, 0, 0, 0, 0x01};  // 5 + 2 + 1 dots lit
  std::string svg = render::svgPicture(v);
  std::size_t lit = 0;
  for (std::size_t p = svg.find("#f0f4ff"); p != std::string::npos; p = svg.find("#f0f4ff", p + 1)) ++lit;
  EXPECT_EQ(lit, 8u);
  v.lcdDisplayOn = false;  // a display switched off shows no dots
  svg = render::svgPicture(v);
  EXPECT_EQ(svg.find("#f0f4ff"), std::string::npos);
  // rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
}

}  // namespace
