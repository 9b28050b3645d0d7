/*
 * Draws one BoardView as a standalone SVG picture, the LED display above the LCD. svgPicture first
 * derives the size of both panels from the geometry constants, then streams the shapes in paint
 * order, background, panel, then segments or dots, because later SVG elements cover earlier ones.
 * Unlit segments and dots are drawn too, in a dim colour, so the number of shapes does not depend
 * on what the displays show.
 */
#include <sstream>
#include <string>

#include "render/board_view.h"

namespace render {

namespace {

constexpr int kMargin = 20;
// LED digit geometry.
constexpr int kDigitW = 44, kDigitH = 76, kDigitGap = 14, kSegT = 8;
// LCD geometry: 5x8 dots per cell, one dot gap between cells.
constexpr int kDot = 4, kDotGap = 1, kCellGapX = 4, kCellGapY = 6;
// Pitch of a cell, its trailing gap included: 5 * (4 + 1) + 4 = 29 wide and, below, 8 * (4 + 1) +
// 6 = 46 high.
constexpr int kCellW = 5 * (kDot + kDotGap) + kCellGapX;
constexpr int kCellH = 8 * (kDot + kDotGap) + kCellGapY;

void segment(std::ostringstream& s, bool on, int x, int y, int w, int h) {
  s << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h << "\" rx=\"3\" fill=\""
    << (on ? "#ff2a1a" : "#3a0d08") << "\"/>\n";
}

// The digit's top left corner is x, y. With h = 76 and t = 8, half is 38: going down, A covers 0
// to 8, B 8 to 34, G 34 to 42, C 42 to 68 and D 68 to 76, so the segments meet without
// overlapping.
void drawDigit(std::ostringstream& s, std::uint8_t bits, int x, int y) {
  const int w = kDigitW, h = kDigitH, t = kSegT, half = h / 2;
  segment(s, bits & 0x40, x + t, y, w - 2 * t, t);                    // A
  segment(s, bits & 0x20, x + w - t, y + t, t, half - t - t / 2);     // B
  segment(s, bits & 0x10, x + w - t, y + half + t / 2, t, half - t - t / 2);  // C
  segment(s, bits & 0x08, x + t, y + h - t, w - 2 * t, t);            // D
  segment(s, bits & 0x04, x, y + half + t / 2, t, half - t - t / 2);  // E
  segment(s, bits & 0x02, x, y + t, t, half - t - t / 2);             // F
  segment(s, bits & 0x01, x + t, y + half - t / 2, w - 2 * t, t);     // G
  // The decimal point, radius 5, spans 1 to 11 of the 14 units between digits.
  s << "<circle cx=\"" << x + w + 6 << "\" cy=\"" << y + h - t / 2 << "\" r=\"" << t / 2 + 1 << "\" fill=\""
    << ((bits & 0x80) ? "#ff2a1a" : "#3a0d08") << "\"/>\n";
}

}  // namespace

std::string svgPicture(const BoardView& view) {
  const int ledW = kLedDigits * (kDigitW + kDigitGap) + kDigitGap;
  const int ledH = kDigitH + 2 * kDigitGap;
  const int lcdW = kLcdCols * kCellW + 2 * kDigitGap;
  const int lcdH = kLcdRows * kCellH + 2 * kDigitGap;
  const int width = 2 * kMargin + (ledW > lcdW ? ledW : lcdW);
  // Three margins: above the LED panel, between the panels and below the LCD.
  const int height = 3 * kMargin + ledH + lcdH;

  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
    << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
  s << "<title>gpsclock at " << view.tMs << " ms</title>\n";
  s << "<rect width=\"100%\" height=\"100%\" fill=\"#202020\"/>\n";

  // LED display.
  s << "<g id=\"led\">\n<rect x=\"" << kMargin << "\" y=\"" << kMargin << "\" width=\"" << ledW << "\" height=\""
    << ledH << "\" fill=\"#100404\"/>\n";
  for (int i = 0; i < kLedDigits; ++i) {
    std::uint8_t bits = view.ledPresent ? view.ledSegments[i] : 0;
    drawDigit(s, bits, kMargin + kDigitGap + i * (kDigitW + kDigitGap), kMargin + kDigitGap);
  }
  s << "</g>\n";

  // LCD, pixel by pixel.
  const int lcdX = kMargin, lcdY = 2 * kMargin + ledH;
  // The backlight only picks the colours; a display switched off still shows its lit panel, with
  // every dot off.
  const bool lit = view.lcdPresent && view.lcdBacklight;
  const char* panel = lit ? "#2f6fdf" : "#1a2a4a";
  const char* dotOn = "#f0f4ff";
  const char* dotOff = lit ? "#3a7cf0" : "#1e3050";
  s << "<g id=\"lcd\">\n<rect x=\"" << lcdX << "\" y=\"" << lcdY << "\" width=\"" << lcdW << "\" height=\"" << lcdH
    << "\" fill=\"" << panel << "\"/>\n";
  for (int r = 0; r < kLcdRows; ++r) {
    for (int c = 0; c < kLcdCols; ++c) {
      const int cx = lcdX + kDigitGap + c * kCellW, cy = lcdY + kDigitGap + r * kCellH;
      for (int py = 0; py < 8; ++py) {
        std::uint8_t rowBits = (view.lcdPresent && view.lcdDisplayOn) ? view.lcdGlyphs[r][c][py] : 0;
        for (int px = 0; px < 5; ++px) {
          // Bit 4 is the leftmost dot, so a row of 0x11 lights the first and last columns.
          bool on = rowBits & (0x10 >> px);
          s << "<rect x=\"" << cx + px * (kDot + kDotGap) << "\" y=\"" << cy + py * (kDot + kDotGap)
            << "\" width=\"" << kDot << "\" height=\"" << kDot << "\" fill=\"" << (on ? dotOn : dotOff) << "\"/>\n";
        }
      }
    }
  }
  s << "</g>\n</svg>\n";
  return s.str();
}

}  // namespace render
