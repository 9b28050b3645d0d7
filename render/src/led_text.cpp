/*
 * Turns the raw segment bytes of the LED digits into text by looking each pattern up in a fixed
 * table, keeping the left-to-right order of the input.
 */
#include <cstdio>
#include <string>

#include "render/board_view.h"

namespace render {

namespace {

// Segment bits A..G as the MAX7219 no-decode format places them.
constexpr std::uint8_t A = 0x40, B = 0x20, C = 0x10, D = 0x08, E = 0x04, F = 0x02, G = 0x01;

struct Shape {
  std::uint8_t segments;
  char ch;
};

// Preferred reading of each pattern: digits first, then the letters a
// seven-segment display can show.
constexpr Shape kShapes[] = {
    {A | B | C | D | E | F, '0'}, {B | C, '1'}, {A | B | D | E | G, '2'}, {A | B | C | D | G, '3'},
    {B | C | F | G, '4'}, {A | C | D | F | G, '5'}, {A | C | D | E | F | G, '6'}, {A | B | C, '7'},
    {A | B | C | F, '7'}, {A | B | C | D | E | F | G, '8'}, {A | B | C | D | F | G, '9'}, {A | B | C | F | G, '9'},
    {0, ' '}, {G, '-'}, {D, '_'},
    {A | B | C | E | F | G, 'A'}, {C | D | E | F | G, 'b'}, {A | D | E | F, 'C'}, {D | E | G, 'c'},
    {B | C | D | E | G, 'd'}, {A | D | E | F | G, 'E'}, {A | E | F | G, 'F'}, {A | C | D | E | F, 'G'},
    {B | C | E | F | G, 'H'}, {C | E | F | G, 'h'}, {B | C | D | E, 'J'}, {D | E | F, 'L'},
    {C | E | G, 'n'}, {C | D | E | G, 'o'}, {A | B | E | F | G, 'P'},
    {E | G, 'r'}, {D | E | F | G, 't'}, {B | C | D | E | F, 'U'}, {C | D | E, 'u'},
    {B | C | D | F | G, 'y'}, {A | B | F | G, 'o'},
};

}  // namespace

std::string ledText(const std::array<std::uint8_t, kLedDigits>& segments) {
  std::string text;
  for (std::uint8_t s : segments) {
    // The decimal point is masked off so that a digit matches with or without it: 0xFE becomes
    // 0x7E, which is '0', and the text gets "0.".
    std::uint8_t shape = s & 0x7F;
    char ch = '?';
    // The first match wins, so a pattern entered twice would read as its earlier entry.
    for (const Shape& candidate : kShapes) {
      if (candidate.segments == shape) {
        ch = candidate.ch;
        break;
      }
    }
    text.push_back(ch);
    // A lit point adds a character, so eight digits give 8 to 16 characters and columns can shift.
    if (s & 0x80) text.push_back('.');
  }
  return text;
}

}  // namespace render
