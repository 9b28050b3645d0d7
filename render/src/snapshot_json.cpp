/*
 * Turns one BoardView into a single line of JSON. snapshotJson appends the fields to one string in
 * a fixed order, and appendEscaped quotes the text among them. A display that is absent keeps its
 * keys, with empty text and zero codes, so the shape of the object does not depend on which
 * displays are fitted.
 */
#include <string>

#include "render/board_view.h"

namespace render {

namespace {

void appendEscaped(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char* const kHex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string snapshotJson(const BoardView& view) {
  std::string out = "{\"t_ms\":" + std::to_string(view.tMs) + ",\"led\":";
  appendEscaped(out, view.ledPresent ? ledText(view.ledSegments) : std::string());
  out += ",\"led_segments\":[";
  for (int i = 0; i < kLedDigits; ++i) {
    if (i) out.push_back(',');
    out += std::to_string(view.ledPresent ? view.ledSegments[i] : 0);
  }
  out += "],\"lcd\":[";
  for (int r = 0; r < kLcdRows; ++r) {
    if (r) out.push_back(',');
    appendEscaped(out, view.lcdPresent ? lcdRowText(view, r) : std::string());
  }
  out += "],\"lcd_codes\":[";
  for (int r = 0; r < kLcdRows; ++r) {
    if (r) out.push_back(',');
    out.push_back('[');
    for (int c = 0; c < kLcdCols; ++c) {
      if (c) out.push_back(',');
      out += std::to_string(view.lcdPresent ? view.lcdCodes[r][c] : 0);
    }
    out.push_back(']');
  }
  out += "],\"pc13\":" + std::to_string(view.pc13) + ",\"violations\":" + std::to_string(view.violations) +
         ",\"heap_free\":" + std::to_string(view.heapFree) + "}";
  return out;
}

}  // namespace render
