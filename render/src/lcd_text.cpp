#include <string>

#include "render/board_view.h"

namespace render {

namespace {

bool rowsEqual(const std::array<std::uint8_t, 8>& rows, std::initializer_list<std::uint8_t> want) {
  int i = 0;
  for (std::uint8_t w : want) {
    if ((rows[i++] & 0x1F) != w) return false;
  }
  return true;
}

// A user glyph read as the nearest Unicode character, judged from its
// pixels so that any glyph set reads sensibly.
std::string glyphText(const std::array<std::uint8_t, 8>& g) {
  int filledFromBottom = 0;  // full-width rows standing on row 6
  bool barShape = true;
  bool seenFull = false;
  for (int r = 0; r < 7; ++r) {
    std::uint8_t row = g[r] & 0x1F;
    if (row == 0x1F) {
      seenFull = true;
      ++filledFromBottom;
    } else if (row != 0 || seenFull) {
      barShape = false;
    }
  }
  if ((g[7] & 0x1F) != 0) barShape = false;
  if (barShape) {
    static const char* const kBars[] = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇"};
    return kBars[filledFromBottom];
  }
  // A small square top left followed by a C below it: degree Celsius.
  if ((g[0] & 0x18) == 0x18 && (g[1] & 0x18) == 0x18 && (g[0] & 0x07) == 0 && (g[1] & 0x07) == 0 &&
      (g[2] & 0x1F) != 0)
    return "℃";
  if (rowsEqual(g, {0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00})) return "▦";
  bool empty = true;
  for (std::uint8_t row : g) empty &= (row & 0x1F) == 0;
  return empty ? " " : "▒";
}

}  // namespace

std::string lcdRowText(const BoardView& view, int row) {
  std::string text;
  for (int col = 0; col < kLcdCols; ++col) {
    std::uint8_t code = view.lcdCodes[row][col];
    if (code < 0x10) {
      text += glyphText(view.lcdGlyphs[row][col]);
    } else if (code == 0x5C) {
      text += "¥";  // the A00 ROM has a yen sign and arrows where ASCII has \ ~ DEL
    } else if (code == 0x7E) {
      text += "→";
    } else if (code == 0x7F) {
      text += "←";
    } else if (code >= 0x20 && code < 0x7E) {
      text.push_back(static_cast<char>(code));
    } else if (code == 0xDF) {
      text += "°";
    } else {
      text += "▒";
    }
  }
  return text;
}

}  // namespace render
