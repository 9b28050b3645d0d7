// The firmware's own small formatted printer: one engine behind sprintf
// (into a caller's buffer) and tiny_printf (to the ITM console).
//
// Its rules differ from the C library's printf: a precision truncates
// numbers as well as strings, the '0' flag also fills on the right of a
// left-justified field, unsupported conversions print nothing and take no
// argument, and %xip / %pip print IPv4 and IPv6 addresses. No heap, no
// static buffers, no floating point; every argument is one 32-bit word.
//
// sprintf lives in namespace lib so that it can never replace or clash with
// the C library's sprintf in a host build (the sanitizers and the test
// framework use that one). Firmware sources that format text say
// `using lib::sprintf;` after including this header; they never include
// <cstdio>, so a plain sprintf(...) call there is always this one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace lib {

// Characters a sprintf buffer receives at most, the NUL not counted.
constexpr int kSprintfLimit = 1023;

// Output state of one call, on the calling task's stack.
struct FormatState {
  char* out;  // next character goes here; null means the console
  char* end;  // only the terminating NUL may be stored here
  int32_t count;  // characters produced so far in this call
  // Per conversion, cleared at every '%':
  int32_t base;  // 8, 10 or 16
  int32_t width;  // minimum field width, counted down as fill is emitted
  int32_t precision;  // character budget, -1 for none
  uint8_t padFlags;  // kPadRight | kPadZero
  uint8_t hexLetter;  // 'a' or 'A'
  uint8_t signedConversion : 1;
  uint8_t numericText : 1;
};

constexpr uint8_t kPadRight = 1;  // flag '-': left-justify
constexpr uint8_t kPadZero = 2;   // flag '0': fill with '0'

// Emit text / an unsigned number under the current conversion's flags,
// width and precision. Return 1 when done, 0 when the buffer limit was hit.
int prints(FormatState* state, const char* text);
int printi(FormatState* state, uint32_t value);

// Renders into buf (at most 1023 characters and a NUL); a null buf prints to
// the console. Returns the characters stored, the NUL not counted.
int sprintf(char* buf, const char* format, ...);

// As sprintf, but stores at most size - 1 characters and the NUL: for text
// fields smaller than 1024 bytes. The text is cut at the field's end.
int sprintfBounded(char* buf, size_t size, const char* format, ...);
int vsprintfBounded(char* buf, size_t size, const char* format, va_list args);

}  // namespace lib

// Renders to the ITM console: the message's characters alone, no
// terminating NUL. Returns the characters produced, also when the console
// is disabled and they were dropped.
int tiny_printf(const char* format, ...);
