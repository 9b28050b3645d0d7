// What can be seen of the board at one instant: the two displays, the LED,
// and a few health figures. Filled by the board, drawn by the renderers;
// the renderers know nothing of the device models.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace render {

constexpr int kLcdRows = 4;
constexpr int kLcdCols = 20;
constexpr int kLedDigits = 8;

struct BoardView {
  std::uint64_t tMs = 0;

  bool ledPresent = true;
  // Left to right as seen on the board; MAX7219 no-decode bits:
  // bit 7 DP, bit 6 A, 5 B, 4 C, 3 D, 2 E, 1 F, 0 G. Blank when shut down.
  std::array<std::uint8_t, kLedDigits> ledSegments{};

  bool lcdPresent = true;
  bool lcdDisplayOn = false;
  bool lcdBacklight = false;
  // Character codes shown in each cell and their 5x8 pixel rows (bits 4..0,
  // bit 4 leftmost, top row first), taken from the controller's ROM or CGRAM.
  std::array<std::array<std::uint8_t, kLcdCols>, kLcdRows> lcdCodes{};
  std::array<std::array<std::array<std::uint8_t, 8>, kLcdCols>, kLcdRows> lcdGlyphs{};

  int pc13 = 0;
  std::uint64_t violations = 0;
  std::uint64_t heapFree = 0;
};

// The LED digits as text: digits, letters and '-' as characters, a lit
// decimal point as '.' after its digit, unknown patterns as '?'.
std::string ledText(const std::array<std::uint8_t, kLedDigits>& segments);

// One LCD row as UTF-8 text: ASCII as itself, user glyphs and a few ROM
// symbols as the nearest Unicode character.
std::string lcdRowText(const BoardView& view, int row);

// A one-line JSON object (no trailing newline).
std::string snapshotJson(const BoardView& view);

// An SVG picture of both displays, the LCD drawn pixel by pixel.
std::string svgPicture(const BoardView& view);

// A frame for an ANSI terminal: seven-segment figures, the LCD, PC13 and
// the last console lines. Starts by homing the cursor; lines are cleared to
// their end so the frame can be redrawn in place.
std::string terminalFrame(const BoardView& view, const std::vector<std::string>& consoleTail, const std::string& status);

}  // namespace render
