// Small text helpers of the GPS intake: digit values and bounded scanning.
// None of them keeps any state.
#pragma once

#include <cstdint>

// Longest text the bounded helpers scan for its NUL.
constexpr int kMaxScanLength = 128;

// Value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'); 0 for any
// other character.
uint8_t c2i(char c);

// Length of text, or -1 (after printing "mstr too long") when its NUL is not
// among the first 128 bytes.
int16_t mStrlen(const char* text);

// Next field of text starting at *index, cut at the first delimiter (which
// becomes a NUL); empty fields are kept. Returns null at the end of the
// text, or when the rest of the text is too long for mStrlen.
char* mStrtok_r(char* text, char delimiter, uint16_t* index);
