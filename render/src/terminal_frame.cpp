/*
 * Builds one text frame of the board for an ANSI terminal, meant to be printed over the previous
 * one. The frame starts by sending the cursor home, each line erases what is left of the old line
 * behind it, and the end erases everything below, so no full clear is needed between frames.
 * ledRows supplies the three text rows of the LED digits.
 */
#include <string>

#include "render/board_view.h"

namespace render {

namespace {

constexpr const char* kClearEol = "\x1b[K";
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kDim = "\x1b[2;31m";
constexpr const char* kReset = "\x1b[0m";

// Three text rows per digit:  _     row 0: A
//                            |_|    row 1: F G B
//                            |_|.   row 2: E D C, DP
void ledRows(const BoardView& view, std::string rows[3]) {
  // Appends to rows, so the caller passes them empty.
  for (int i = 0; i < kLedDigits; ++i) {
    std::uint8_t b = view.ledPresent ? view.ledSegments[i] : 0;
    auto seg = [&](std::uint8_t bit, const char* on) {
      // An unlit segment still takes one column, which keeps each digit 4 columns wide in all
      // three rows; the colour codes take none.
      return (b & bit) ? std::string(kRed) + on + kReset : std::string(" ");
    };
    rows[0] += " " + seg(0x40, "_") + "  ";
    rows[1] += seg(0x02, "|") + seg(0x01, "_") + seg(0x20, "|") + " ";
    rows[2] += seg(0x04, "|") + seg(0x08, "_") + seg(0x10, "|") + seg(0x80, ".");
  }
}

}  // namespace

std::string terminalFrame(const BoardView& view, const std::vector<std::string>& consoleTail,
                          const std::string& status) {
  std::string out = "\x1b[H";
  auto line = [&](const std::string& text) { out += text + kClearEol + "\n"; };

  // Tenths are cut off, not rounded: 12345 ms shows as 12.3 s.
  line("gpsclock virtual board   t=" + std::to_string(view.tMs / 1000) + "." +
       std::to_string(view.tMs % 1000 / 100) + " s   " + status);
  line("");
  if (view.ledPresent) {
    std::string rows[3];
    ledRows(view, rows);
    for (const std::string& r : rows) line("  " + r);
  } else {
    line("  (no LED display)");
  }
  line("");
  if (view.lcdPresent) {
    line("  +" + std::string(kLcdCols, '-') + "+");
    for (int r = 0; r < kLcdRows; ++r) {
      // Blanks of full width keep the right border in place while the display is off.
      std::string text = view.lcdDisplayOn ? lcdRowText(view, r) : std::string(kLcdCols, ' ');
      line("  |" + text + "|");
    }
    line("  +" + std::string(kLcdCols, '-') + "+" + (view.lcdBacklight ? "  backlight on" : ""));
  } else {
    line("  (no LCD)");
  }
  line("");
  line(std::string("  PC13 ") + (view.pc13 ? kDim : kRed) + (view.pc13 ? "o" : "●") + kReset +
       (view.pc13 ? " (high: LED off)" : " (low: LED on)") + "   violations " + std::to_string(view.violations) +
       "   heap free " + std::to_string(view.heapFree));
  line("");
  line("  console:");
  for (const std::string& c : consoleTail) line("  " + c);
  // Removes leftover rows when this frame is shorter than the last, for example with fewer console
  // lines.
  out += "\x1b[J";
  return out;
}

}  // namespace render
